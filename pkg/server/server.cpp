#include "pkg/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varnel::server {

Server::Server(asio::any_io_executor executor, int64_t maxWorker,
               std::vector<SessionLoop> moreLoops)
    : executor_(std::move(executor)), dispatcher(NewDispatcher(executor_, maxWorker, toDoQueue)) {
  // The job server's own loop also accepts and hands off every connection,
  // about a third of a session's set-up: it takes one turn in the round for
  // every two of each further loop, placed between them.
  for (const auto& loop : moreLoops) sessionLoops_.push_back(loop);
  sessionLoops_.push_back({executor_, nullptr});
  for (const auto& loop : moreLoops) sessionLoops_.push_back(loop);
  dispatcher->Run();
}

std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker,
                                  std::vector<SessionLoop> moreLoops) {
  return std::make_unique<Server>(std::move(executor), maxWorker, std::move(moreLoops));
}

SessionLoop Server::NextSessionLoop() {
  SessionLoop loop = CurrentSessionLoop();
  PassSessionTurn();
  return loop;
}

void Server::Run() { asio::co_spawn(executor_, forward(), asio::detached); }

asio::awaitable<bool> Server::Deal(Job job) {
  co_return co_await receiveJobQue.Put(std::move(job));
}

asio::awaitable<void> Server::Stop() { co_await quitChan.Put(Signal{}); }

asio::awaitable<void> Server::forward() {
  std::shared_ptr<Waiter> waiting;  // reused on every pass
  for (;;) {
    auto next = co_await TakeEither(receiveJobQue, quitChan, &waiting);
    if (next.index == 0) {
      if (next.first) co_await toDoQueue.Put(std::move(*next.first));
      continue;
    }
    co_await dispatcher->Stop();
    toDoQueue.Close();
    break;
  }
  // Nothing is taken from the intake any more: refuse further jobs at once
  // and let a second Stop return at once.
  receiveJobQue.Close();
  quitChan.Close();
}

}  // namespace varnel::server
