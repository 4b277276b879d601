// Server: the one job server of the process, shared by every listener. Jobs
// enter through Deal, pass the forwarding task and reach the dispatcher, which
// runs each on a worker of the pool. The Server owns its queues, the
// dispatcher and the Spreader; listeners only refer to it.
//
// Where things run: the job server (the listeners' accept tasks, the
// forwarding task, the dispatcher, the workers) runs on the event loop of
// `executor`; every queue between them is touched by that loop's thread
// only. A session runs on its connection's loop, from its first read to its
// last reply, and only the session calls on the connection; which loop that
// is, and how a worker starts a session there, is the Spreader's
// (spreader.h).
//
// Every hand-off resumes the woken task through its own executor
// (internal/base/waiter.h): no stage of the route runs inside another's call.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/server/dispatcher.h"
#include "pkg/server/spreader.h"

namespace varnel::server {

class Server {
 public:
  // `loops`: the event loops the sessions are spread over (spreader.h).
  Server(asio::any_io_executor executor, int64_t maxWorker, int loops);

  // Starts the forwarding task and returns at once.
  void Run();
  // Hands a job to the forwarding task; returns once the task has taken it.
  // False when the job server has stopped: the job is then dropped, which
  // closes its connection.
  asio::awaitable<bool> Deal(Job job);
  // Gives the forwarding task its stop signal; returns once the task has
  // taken it, or at once when the job server has already stopped.
  asio::awaitable<void> Stop();

  // The event loop that runs the job server.
  asio::any_io_executor executor() const { return executor_; }
  server::Spreader& spreader() { return spreader_; }

 private:
  asio::awaitable<void> forward();

  asio::any_io_executor executor_;
  // Declared first, destroyed last: the sessions on its second loop, and the
  // workers that wait for them, end with it.
  server::Spreader spreader_;
  Queue<Job> receiveJobQue{0};
  Queue<Job> toDoQueue{0};
  Queue<Signal> quitChan{0};
  std::unique_ptr<server::dispatcher> dispatcher;
};

// Builds the job server and starts its dispatcher and all its workers. Its
// sessions run on `executor` alone unless `loops` asks for a second loop.
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker, int loops = 1);

}  // namespace varnel::server
