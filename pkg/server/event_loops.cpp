/*
 * Builds event loops paired by index with their intakes, runs each on its own thread from Start,
 * and joins those threads in Stop.
 */
#include "pkg/server/event_loops.h"

#include <algorithm>

#include "internal/port/processors.h"

namespace varnel::server {

int SessionLoopCount() {
  int processors = port::UsableProcessors();
  if (processors <= 0) return kSessionLoopsFallback;
  // With the limit at 2, one processor gives 1 loop and eight give 2.
  return std::clamp(processors, 1, kSessionLoopsMost);
}

EventLoops::EventLoops(int count) {
  for (int i = 0; i < count; ++i) {
    // Each loop is run by exactly one thread.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    intakes_.push_back(std::make_unique<Intake>(loops_.back()->get_executor()));
  }
}

EventLoops::~EventLoops() { Stop(); }

std::vector<SessionLoop> EventLoops::loops() const {
  std::vector<SessionLoop> loops;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    loops.push_back({loops_[i]->get_executor(), intakes_[i].get()});
  }
  return loops;
}

void EventLoops::Start() {
  for (auto& loop : loops_) {
    // Without this guard, run() would return at once on a loop that has no work yet.
    work_.push_back(asio::make_work_guard(*loop));
    asio::io_context* io = loop.get();
    threads_.emplace_back([io] { io->run(); });
  }
}

void EventLoops::Stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  // Emptied so that the destructor's Stop, after an explicit one, joins no thread twice.
  threads_.clear();
}

}  // namespace varnel::server
