// Spreader: spreads the sessions over two event loops, so that a burst of
// devices is set up and served by two processors rather than one. It owns
// everything of that scheme: the second event loop and its thread, the rule
// that deals the accepted connections to the loops, and the limit on the
// sessions started on the second loop that have not yet begun there.
//
// The listener asks it which loop the next connection is to belong to
// (NextLoop), and the worker runs its job's session through it (Run). Built
// with one loop, it deals every connection to the job server's loop and Run
// is a plain call of Do: the job server's tests and tools use that.
//
// Why the limit: the job server accepts connections and hands them to
// workers faster than the second loop can set the sessions up. Every start
// is a handler in that loop's queue, and the replies to the devices already
// served there line up behind whatever is queued, so in a connect storm
// starts without a limit would hold those replies back until the loop had
// begun every start queued ahead of them.
//
// The Service owns the Spreader; the Server, its workers and the listeners
// refer to it. It outlives the job server's loop: a listener's pending
// accept on that loop holds a connection of the second loop until the job
// server's loop goes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/queue.h"
#include "internal/base/status.h"
#include "pkg/server/job.h"

namespace varnel::server {

// Of every kDealRound connections the job server's loop takes the first and
// the second loop the rest. The job server's thread also accepts every
// connection and carries it along the route to its worker, work of about the
// size of a short session's, so dealing in plain turns leaves it the busier
// of the two: the second thread then runs out of work and sleeps between
// sessions, and the job server's thread sets the pace of a burst.
inline constexpr int kDealRound = 3;

// Enough starts in the second loop's queue to keep it busy while the job
// server's loop makes more, and few enough that a reply queued behind them
// waits a few milliseconds at most.
inline constexpr int kStartsWaiting = 64;

// StartLimiter: at most `most` sessions started on another loop and not yet
// begun there. A worker takes a place before it starts one (Acquire, on the
// job server's loop) and the session gives it back as it begins (Release, on
// its own loop). A worker that finds every place taken waits, in line, on
// the job server's loop; only a Release that has such a worker to wake
// posts to that loop.
class StartLimiter {
 public:
  StartLimiter(asio::any_io_executor home, int most);

  // On the job server's loop: returns once a place is the caller's.
  asio::awaitable<void> Acquire();
  // From any thread: gives a place back, to the longest-waiting worker if
  // one waits.
  void Release();

 private:
  asio::any_io_executor home_;
  const int most_;
  // Places held, plus the workers waiting for one.
  std::atomic<int> taken_{0};
  // One item for each place handed to a waiting worker; on home_ only.
  Queue<Signal> handed_;
};

class Spreader {
 public:
  // `home`: the job server's loop, where the listeners and the workers run.
  // With `loops` 2 a second loop runs on a thread of its own until Stop;
  // with 1 every session runs on `home`.
  Spreader(asio::any_io_executor home, int loops);
  ~Spreader();
  Spreader(const Spreader&) = delete;
  Spreader& operator=(const Spreader&) = delete;

  // The job server's loop.
  asio::any_io_executor home() const { return home_; }

  // The loop the next accepted connection is to belong to: one of every
  // kDealRound to the job server's, the others to the second, so that both
  // threads serve sessions and a session's I/O and replies stay on the
  // thread that waits for them.
  asio::any_io_executor NextLoop();

  // Runs `handler`'s Do on its connection's loop (Handler::Loop) to its end
  // and returns its status on the job server's loop. Called there only.
  asio::awaitable<Status> Run(Handler& handler);

  // Stops the second loop and joins its thread; the sessions there stay
  // suspended until the Spreader goes.
  void Stop();

 private:
  asio::awaitable<Status> begin(asio::awaitable<Status> session);

  asio::any_io_executor home_;
  std::unique_ptr<asio::io_context> second_;  // absent with one loop
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  int dealt_ = 0;  // connections dealt in the current round
  StartLimiter starts_;
};

}  // namespace varnel::server
