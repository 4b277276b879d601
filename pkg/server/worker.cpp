#include "pkg/server/worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::server {

worker::worker(asio::any_io_executor executor, WorkerPool& pool)
    : executor_(std::move(executor)),
      workerPool(pool),
      jobChannel(std::make_unique<JobChannel>(0)),
      quit(std::make_unique<Queue<Signal>>(0)) {}

std::unique_ptr<worker> NewWorker(asio::any_io_executor executor, WorkerPool& workerPool) {
  return std::make_unique<worker>(std::move(executor), workerPool);
}

void worker::Start() { asio::co_spawn(executor_, loop(), asio::detached); }

void worker::Stop() {
  asio::co_spawn(
      executor_, [q = quit.get()]() -> asio::awaitable<void> { co_await q->Put(Signal{}); },
      asio::detached);
}

namespace {

// The session on its own loop: it begins when the loop's intake lets it.
asio::awaitable<Status> Admitted(Handler* handler, Intake* intake) {
  if (intake != nullptr) co_await intake->Admit();
  co_return co_await handler->Do();
}

}  // namespace

asio::awaitable<Status> worker::Run(Job& job) {
  const SessionLoop& loop = job.Loop;
  if (!loop.executor || loop.executor == executor_) co_return co_await job.Handler->Do();
  // The session runs on its connection's loop; the worker waits here, on its
  // own, and is resumed on its own loop once the session has ended.
  co_return co_await asio::co_spawn(loop.executor, Admitted(job.Handler.get(), loop.intake),
                                    asio::use_awaitable);
}

asio::awaitable<void> worker::loop() {
  for (;;) {
    // The pool has room for every worker and holds each at most once, so
    // announcing never waits; it fails only once the pool has been closed.
    JobChannel* self = jobChannel.get();
    if (!workerPool.TryPut(self)) break;
    auto next = co_await TakeEither(*jobChannel, *quit, &waiting);
    if (next.index != 0 || !next.first) break;
    Job job = std::move(*next.first);
    if (job.Handler) {
      Status ignored = co_await Run(job);
      (void)ignored;  // a session's end is no fault of the pool
    }
  }
  // From now on a job handed to this channel is refused (the hand-off that
  // holds it drops it, closing its connection) and a late stop signal returns
  // at once. This runs only when the loop ends, never when the event loop
  // discards the suspended task at exit.
  jobChannel->Close();
  quit->Close();
}

}  // namespace varnel::server
