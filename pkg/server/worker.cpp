#include "pkg/server/worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varnel::server {

worker::worker(asio::any_io_executor executor, WorkerPool& pool, Spreader& spread)
    : executor_(std::move(executor)),
      workerPool(pool),
      spreader(spread),
      jobChannel(std::make_unique<JobChannel>(0)),
      quit(std::make_unique<Queue<Signal>>(0)) {}

std::unique_ptr<worker> NewWorker(asio::any_io_executor executor, WorkerPool& workerPool,
                                  Spreader& spreader) {
  return std::make_unique<worker>(std::move(executor), workerPool, spreader);
}

void worker::Start() { asio::co_spawn(executor_, run(), asio::detached); }

void worker::Stop() {
  asio::co_spawn(
      executor_, [q = quit.get()]() -> asio::awaitable<void> { co_await q->Put(Signal{}); },
      asio::detached);
}

asio::awaitable<void> worker::run() {
  for (;;) {
    // The pool has room for every worker and holds each at most once, so
    // announcing never waits; it fails only once the pool has been closed.
    JobChannel* self = jobChannel.get();
    if (!workerPool.TryPut(self)) break;
    std::optional<Job> job = co_await TakeOrStop(*jobChannel, *quit);
    if (!job) break;
    if (job->Handler) {
      Status ignored = co_await spreader.Run(*job->Handler);
      (void)ignored;  // a session's end is no fault of the pool
    }
  }
  // From now on a job handed to this channel is refused (the hand-off that
  // holds it drops it, closing its connection) and a late stop signal returns
  // at once. This runs only when the task ends, never when the event loop
  // discards the suspended task at exit.
  jobChannel->Close();
  quit->Close();
}

}  // namespace varnel::server
