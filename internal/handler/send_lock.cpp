#include "internal/handler/send_lock.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::handler {

bool SendLock::TryLock() {
  if (held_) return false;
  held_ = true;
  return true;
}

asio::awaitable<void> SendLock::Lock() {
  if (TryLock()) co_return;
  asio::steady_timer handedOver(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
  waiters_.push_back(&handedOver);
  boost::system::error_code cancelled;  // how Unlock ends the wait
  co_await handedOver.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  // The lock was handed over: it is held, now by this task.
}

void SendLock::Unlock() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  waiters_.front()->cancel();
  waiters_.pop_front();
}

}  // namespace varnel::handler
