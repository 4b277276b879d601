// SessionLoop: the one way a worker runs its job's session, on the event loop
// the session's connection belongs to (Handler::Loop, Server::NextLoop).
//
// A session of the worker's own loop runs right there. A session of the other
// loop is started there: the job server accepts connections and hands them to
// workers faster than that loop can set the sessions up, every start is a
// handler in that loop's queue, and the replies to the devices already served
// there line up behind whatever is queued. In a connect storm, starts without
// a limit would hold those replies back until the loop had begun every start
// queued ahead of them. So at most kStartsWaiting started sessions wait to
// begin; a worker that would start one more waits, on its own loop, until
// one has begun.
//
// The Server owns its SessionLoop; workers refer to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "internal/base/status.h"
#include "pkg/server/job.h"
#include "internal/base/queue.h"

namespace varnel::server {

namespace asio = boost::asio;

// Enough starts in the other loop's queue to keep it busy while the job
// server's loop makes more, and few enough that a reply queued behind them
// waits a few milliseconds at most.
inline constexpr std::size_t kStartsWaiting = 64;

class SessionLoop {
 public:
  // Runs `handler`'s Do on `handler.Loop()` to its end and returns its
  // status on the caller's loop. Called from the job server's loop only; a
  // start on another loop first waits there while kStartsWaiting sessions
  // wait to begin.
  asio::awaitable<Status> Run(Handler& handler);

 private:
  asio::awaitable<Status> begin(asio::awaitable<Status> session, asio::any_io_executor caller);

  // One item for each session started on another loop and not yet begun.
  // Items are put and taken on the job server's loop only, so the queue
  // needs no lock.
  Queue<Signal> waiting_{kStartsWaiting};
};

}  // namespace varnel::server
