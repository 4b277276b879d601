#include "pkg/server/session_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::server {

SessionLoop::SessionLoop(asio::any_io_executor executor)
    : executor_(executor), waiting_(std::move(executor), kStartsWaiting) {}

asio::awaitable<Status> SessionLoop::Run(asio::awaitable<Status> session) {
  co_await waiting_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return co_await asio::co_spawn(executor_, begin(std::move(session)), asio::use_awaitable);
}

asio::awaitable<Status> SessionLoop::begin(asio::awaitable<Status> session) {
  // This start has left the queue: make room for the next one.
  waiting_.try_receive([](boost::system::error_code) {});
  co_return co_await std::move(session);
}

}  // namespace varnel::server
