// SessionLoop: the event loop every session runs on, and the one way a worker
// starts a session there from the job server's loop.
//
// The job server accepts connections and hands them to workers faster than
// the sessions' loop can set the sessions up. Every start is a handler in
// that loop's queue, and the replies to the devices already served line up
// behind whatever is queued: in a connect storm, starts without a limit would
// hold those replies back until the loop had begun every start queued ahead
// of them. So at most kStartsWaiting started sessions wait to begin; a worker
// that would start one more waits, on its own loop, until one has begun.
//
// The Server owns its SessionLoop; workers refer to it. It may be the job
// server's own loop, and then the limit is merely never reached for long.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "internal/base/status.h"
#include "pkg/server/queue.h"

namespace varnel::server {

namespace asio = boost::asio;

// Enough starts in the sessions' loop's queue to keep it busy while the job
// server's loop makes more, and few enough that a reply queued behind them
// waits a few milliseconds at most.
inline constexpr std::size_t kStartsWaiting = 64;

class SessionLoop {
 public:
  explicit SessionLoop(asio::any_io_executor executor);

  // Runs `session` on this loop to its end and returns its status on the
  // caller's loop. Called from the job server's loop only; first waits there
  // while kStartsWaiting sessions wait to begin.
  asio::awaitable<Status> Run(asio::awaitable<Status> session);

 private:
  asio::awaitable<Status> begin(asio::awaitable<Status> session, asio::any_io_executor caller);

  asio::any_io_executor executor_;
  // One item for each session started and not yet begun. Items are put and
  // taken on the job server's loop only, so the queue needs no lock.
  Queue<Signal> waiting_{kStartsWaiting};
};

}  // namespace varnel::server
