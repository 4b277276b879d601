#include "pkg/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varnel::server {

Server::Server(server::Spreader& spreader, int64_t maxWorker)
    : spreader_(spreader),
      dispatcher(NewDispatcher(spreader.home(), maxWorker, toDoQueue, spreader)) {
  dispatcher->Run();
}

std::unique_ptr<Server> NewServer(server::Spreader& spreader, int64_t maxWorker) {
  return std::make_unique<Server>(spreader, maxWorker);
}

void Server::Run() { asio::co_spawn(spreader_.home(), forward(), asio::detached); }

asio::awaitable<bool> Server::Deal(Job job) {
  co_return co_await receiveJobQue.Put(std::move(job));
}

asio::awaitable<void> Server::Stop() { co_await quitChan.Put(Signal{}); }

asio::awaitable<void> Server::forward() {
  // receiveJobQue is checked first, so jobs already waiting in Deal go ahead of a waiting stop
  // signal.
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
