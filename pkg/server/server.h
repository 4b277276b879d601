// Server: the one job server of the process, shared by every listener. Jobs
// enter through Deal, pass the forwarding task and reach the dispatcher, which
// runs each on a worker of the pool. The Server owns its queues and the
// dispatcher; it refers to the Spreader, which outlives it, and listeners
// refer to the Server.
//
// Where things run: the job server (the listeners' accept tasks, the
// forwarding task, the dispatcher, the workers) runs on the Spreader's
// first event loop, its home; every queue between them is touched by that loop's thread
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
  // Runs on `spreader`'s home loop and spreads the sessions with it.
  Server(server::Spreader& spreader, int64_t maxWorker);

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
  asio::any_io_executor executor() const { return spreader_.home(); }
  server::Spreader& spreader() { return spreader_; }

 private:
  asio::awaitable<void> forward();

  server::Spreader& spreader_;
  Queue<Job> receiveJobQue{0};
  Queue<Job> toDoQueue{0};
  Queue<Signal> quitChan{0};
  std::unique_ptr<server::dispatcher> dispatcher;
};

// Builds the job server on `spreader`'s home loop and starts its dispatcher
// and all its workers.
std::unique_ptr<Server> NewServer(server::Spreader& spreader, int64_t maxWorker);

}  // namespace varnel::server
