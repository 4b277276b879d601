// SendLock: lets one task at a time send on a session's connection, so that
// a job and a reply never interleave when a write has to wait for the kernel.
// A session's tasks all run on one event loop, so the lock is a flag: a free
// lock is taken and let go without waiting. A task that finds it held puts
// itself on the list of waiters and waits; the holder, as it lets go, hands
// the lock to the first of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

namespace varnel::handler {

namespace asio = boost::asio;

class SendLock {
 public:
  // Takes the lock, waiting while another task holds it.
  asio::awaitable<void> Lock();
  // Takes the lock when it is free; false otherwise.
  bool TryLock();
  // Hands the lock to the longest waiting task, or lets it go.
  void Unlock();

 private:
  bool held_ = false;
  // Each waiter waits on its own timer, which never expires: a handover
  // cancels the wait.
  std::list<asio::steady_timer*> waiters_;
};

}  // namespace varnel::handler
