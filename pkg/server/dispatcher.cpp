#include "pkg/server/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varnel::server {

dispatcher::dispatcher(asio::any_io_executor executor, int64_t maxWorkers, Queue<Job>& jobs,
                       Spreader& spread)
    : executor_(std::move(executor)),
      workerPool(static_cast<size_t>(maxWorkers > 0 ? maxWorkers : 0)),
      workerNum(maxWorkers > 0 ? maxWorkers : 0),
      jobQueue(jobs),
      spreader(spread) {}

std::unique_ptr<dispatcher> NewDispatcher(asio::any_io_executor executor, int64_t maxWorkers,
                                          Queue<Job>& jobQueue, Spreader& spreader) {
  return std::make_unique<dispatcher>(std::move(executor), maxWorkers, jobQueue, spreader);
}

void dispatcher::Run() {
  workersQueue.clear();
  workersQueue.resize(static_cast<size_t>(workerNum));
  for (auto& place : workersQueue) {
    auto w = NewWorker(executor_, workerPool, spreader);
    w->Start();
    place = std::move(w);
  }
  asio::co_spawn(executor_, dispatch(), asio::detached);
}

asio::awaitable<void> dispatcher::Stop() { co_await stopChan.Put(Signal{}); }

asio::awaitable<void> dispatcher::dispatch() {
  while (std::optional<Job> job = co_await TakeOrStop(jobQueue, stopChan)) {
    asio::co_spawn(executor_, handOff(std::move(*job)), asio::detached);
  }
  for (auto& w : workersQueue) w->Stop();
  // Jobs still waiting for a worker will never get one: wake their hand-off
  // tasks so that they drop them. Idle workers' entries stay takeable.
  workerPool.Close();
  stopChan.Close();  // a later Stop returns at once
}

asio::awaitable<void> dispatcher::handOff(Job job) {
  auto channel = co_await workerPool.Take();
  if (!channel) co_return;  // no worker left: dropping the job closes its connection
  co_await (*channel)->Put(std::move(job));
}

}  // namespace varnel::server
