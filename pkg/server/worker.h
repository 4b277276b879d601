// worker: one place of the job server's pool. Its task announces the worker
// idle by putting its own job channel on the pool, waits for a job or its stop
// signal, runs the job's handler to the end through the Spreader and starts
// over. The dispatcher owns every worker; the task refers to it for the life
// of the process.
#pragma once

#include <memory>

#include "internal/base/queue.h"
#include "pkg/server/job.h"
#include "pkg/server/spreader.h"

namespace varnel::server {

using JobChannel = Queue<Job>;
using WorkerPool = Queue<JobChannel*>;

class worker {
 public:
  worker(asio::any_io_executor executor, WorkerPool& workerPool, Spreader& spreader);

  // Starts the worker's task and returns.
  void Start();
  // Starts a short task that gives the worker's task its stop signal;
  // returns at once.
  void Stop();

 private:
  asio::awaitable<void> run();

  asio::any_io_executor executor_;
  WorkerPool& workerPool;
  Spreader& spreader;
  std::unique_ptr<JobChannel> jobChannel;
  std::unique_ptr<Queue<Signal>> quit;
};

std::unique_ptr<worker> NewWorker(asio::any_io_executor executor, WorkerPool& workerPool,
                                  Spreader& spreader);

}  // namespace varnel::server
