#include "pkg/server/session_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::server {

asio::awaitable<Status> SessionLoop::Run(Handler& handler) {
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::any_io_executor loop = handler.Loop();
  if (loop == caller) co_return co_await handler.Do();
  co_await waiting_.Put(Signal{});  // never closed: waits only for room
  co_return co_await asio::co_spawn(loop, begin(handler.Do(), std::move(caller)),
                                    asio::use_awaitable);
}

asio::awaitable<Status> SessionLoop::begin(asio::awaitable<Status> session,
                                           asio::any_io_executor caller) {
  // This start has left the queue: its place is given back on the loop that
  // took it, where a worker may be waiting for it.
  asio::post(caller, [this] { waiting_.TryTake(); });
  co_return co_await std::move(session);
}

}  // namespace varnel::server
