// The miner session shared by every coin: the handle that serves one device
// connection for its whole life. Do reads the device's lines and answers them
// from the coin's profile while a notifier task pushes the canned job every
// period. The Job that carries the handle owns it, and the handle owns the
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/handler/profile.h"
#include "internal/wire/request.h"
#include "pkg/server/job.h"

namespace varnel::handler {

namespace asio = boost::asio;

// The period between jobs and the clock that stamps them. Tests shorten the
// period and fix the clock; the program always uses the defaults.
struct SessionClock {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::function<int64_t()> now = WallClockSeconds;

  static int64_t WallClockSeconds();
};

// Notifies are due on a grid of this step (or a hundredth of the period when
// that is shorter), so that the jobs of sessions that began within one step
// of each other go out on one wake-up of the event loop instead of one each.
inline constexpr std::chrono::milliseconds kNotifyStep{10};

// When a job is due: `period` after `from`, rounded up to the notify grid.
std::chrono::steady_clock::time_point NotifyDeadline(std::chrono::steady_clock::time_point from,
                                                     std::chrono::nanoseconds period);

// The lines the coin `profile` answers `request` with, each ending in its
// line feed: none (empty) for a method that goes unanswered, one reply, or
// for an authorize the granted reply and then the message that follows it.
// It depends on these two alone: a session has no state that changes what
// it says.
std::string AnswerTo(const Profile& profile, const wire::Request& request);

// A new session of the coin `profile` for one accepted connection.
std::unique_ptr<server::Handler> NewHandle(const Profile& profile, asio::ip::tcp::socket conn,
                                           SessionClock clock = {});

// Makes the coin's handler for each accepted connection (for tests and tools
// that need another clock; each coin's own HandleMaker uses NewHandle).
server::HandleMaker MakeHandleMaker(const Profile& profile, SessionClock clock = {});

}  // namespace varnel::handler
