// dispatcher: gives every incoming job to the worker that has been idle the
// longest. Its task never waits for a worker: each job gets a short hand-off
// task of its own that waits in line for the next idle worker, so jobs and
// idle workers are both matched first come, first served. The dispatcher owns
// the pool's workers; the job queue belongs to the Server.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/server/worker.h"

namespace varnel::server {

class dispatcher {
 public:
  dispatcher(asio::any_io_executor executor, int64_t maxWorkers, Queue<Job>& jobQueue,
             Spreader& spreader);

  // Makes and starts every worker in order, then starts the dispatcher task.
  void Run();
  // Gives the task its stop signal; returns once the task has taken it.
  asio::awaitable<void> Stop();

 private:
  asio::awaitable<void> dispatch();
  // Takes the longest-idle worker, waiting for one, and gives it `job`.
  asio::awaitable<void> handOff(Job job);

  asio::any_io_executor executor_;
  WorkerPool workerPool;
  int64_t workerNum;
  Queue<Signal> stopChan{0};
  std::vector<std::unique_ptr<worker>> workersQueue;
  Queue<Job>& jobQueue;
  Spreader& spreader;
};

std::unique_ptr<dispatcher> NewDispatcher(asio::any_io_executor executor, int64_t maxWorkers,
                                          Queue<Job>& jobQueue, Spreader& spreader);

}  // namespace varnel::server
