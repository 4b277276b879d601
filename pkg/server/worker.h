// worker: one place of the job server's pool. Its loop announces the worker
// idle by putting its own job channel on the pool, waits for a job or its stop
// signal, runs the job's handler to the end on its connection's loop and
// starts over. The dispatcher owns every worker; the loop refers to it for the life
// of the process.
#pragma once

#include <memory>

#include "pkg/server/job.h"
#include "internal/base/queue.h"
#include "pkg/server/session_loop.h"

namespace varnel::server {

using JobChannel = Queue<Job>;
using WorkerPool = Queue<JobChannel*>;

class worker {
 public:
  worker(asio::any_io_executor executor, WorkerPool& workerPool, SessionLoop& sessions);

  // Starts the worker loop as a task of its own and returns.
  void Start();
  // Starts a short task that gives the loop its stop signal; returns at once.
  void Stop();

 private:
  asio::awaitable<void> loop();

  asio::any_io_executor executor_;
  WorkerPool& workerPool;
  SessionLoop& sessions;
  std::unique_ptr<JobChannel> jobChannel;
  std::unique_ptr<Queue<Signal>> quit;
};

std::unique_ptr<worker> NewWorker(asio::any_io_executor executor, WorkerPool& workerPool,
                                  SessionLoop& sessions);

}  // namespace varnel::server
