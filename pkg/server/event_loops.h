// EventLoops: further event loops for the devices' sessions, each on a
// thread of its own, so that sessions are spread over the processors. The job
// server, its workers and the listeners run on a loop of their own, which
// serves sessions too; each accepted connection belongs to one of the loops,
// taken in turn (Server::NextSessionLoop), and its session runs there from
// start to end, so a session's messages never interleave and its replies keep
// their order. Each loop has the intake (intake.h) through which the
// sessions handed to it begin. The owner keeps the loops for as long as any
// socket made on them exists.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/server/intake.h"

namespace varnel::server {

namespace asio = boost::asio;

// Loops that serve sessions, the job server's included, when the system does
// not say how many processors the process may use; and the most ever used.
// Two loops serve 30,000 devices with room to spare (over 600,000 replies a
// second here). Each further loop gets a smaller share of every burst, so it
// sleeps between events and must be woken for each; on eight processors
// 19,500 devices were ready in 0.52-0.60 s with two loops, 0.64-0.77 s with
// four and 0.80-0.81 s with eight (bench/README.md).
inline constexpr int kSessionLoopsFallback = 2;
inline constexpr int kSessionLoopsMost = 2;

// Loops that serve sessions, the job server's included: one per processor
// the process may run on, within 1..kSessionLoopsMost.
int SessionLoopCount();

class EventLoops {
 public:
  // `count` loops; none when it is 0 or less.
  explicit EventLoops(int count);
  // Stops and joins the threads; the loops themselves go with the object.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Each loop with its intake, for the job server (NewServer).
  std::vector<SessionLoop> loops() const;
  // Starts each loop on its own thread; it runs until Stop, waiting for work
  // when it has none.
  void Start();
  // Stops every loop and waits for its thread. Pending work stays in place.
  void Stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::unique_ptr<Intake>> intakes_;  // one per loop, in order
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

}  // namespace varnel::server
