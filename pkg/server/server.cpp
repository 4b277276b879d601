#include "pkg/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varnel::server {

Server::Server(asio::any_io_executor executor, int64_t maxWorker, int loops)
    : executor_(std::move(executor)),
      spreader_(executor_, loops),
      dispatcher(NewDispatcher(executor_, maxWorker, toDoQueue, spreader_)) {
  dispatcher->Run();
}

std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker, int loops) {
  return std::make_unique<Server>(std::move(executor), maxWorker, loops);
}

void Server::Run() { asio::co_spawn(executor_, forward(), asio::detached); }

asio::awaitable<bool> Server::Deal(Job job) {
  co_return co_await receiveJobQue.Put(std::move(job));
}

asio::awaitable<void> Server::Stop() { co_await quitChan.Put(Signal{}); }

asio::awaitable<void> Server::forward() {
  while (std::optional<Job> job = co_await TakeOrStop(receiveJobQue, quitChan)) {
    co_await toDoQueue.Put(std::move(*job));
  }
  co_await dispatcher->Stop();
  toDoQueue.Close();
  // Nothing is taken from the intake any more: refuse further jobs at once
  // and let a second Stop return at once.
  receiveJobQue.Close();
  quitChan.Close();
}

}  // namespace varnel::server
