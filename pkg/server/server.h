// Server: the one job server of the process, shared by every listener. Jobs
// enter through Deal, pass the forwarding loop and reach the dispatcher, which
// runs each on a worker of the pool. The Server owns its queues and the
// dispatcher; listeners only refer to it.
//
// Where things run, the one rule: the job server (the listeners' accept
// loops, the forwarding loop, the dispatcher, the workers) runs on the event
// loop of `executor`; the listeners accept connections onto that loop and the
// loop of `sessions` in turn (NextLoop), and a session runs on its
// connection's loop, from its first read to its last reply. A worker whose
// session belongs to the other loop starts it there (session_loop.h); only
// the session calls on the connection. So the queues are touched by one
// thread only, and so is a session's state; the two loops may be one.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/server/dispatcher.h"

namespace varnel::server {

class Server {
 public:
  Server(asio::any_io_executor executor, int64_t maxWorker, asio::any_io_executor sessions);

  // Starts the forwarding loop as a task of its own and returns at once.
  void Run();
  // Hands a job to the forwarding loop; returns once the loop has taken it.
  // False when the job server has stopped: the job is then dropped, which
  // closes its connection.
  asio::awaitable<bool> Deal(Job job);
  // Gives the forwarding loop its stop signal; returns once the loop has
  // taken it, or at once when the job server has already stopped.
  asio::awaitable<void> Stop();

  // The event loop that runs the job server.
  asio::any_io_executor executor() const { return executor_; }
  // The loop the next accepted connection is to belong to: the job server's
  // and the sessions' in turn, so that both threads serve sessions and a
  // session's I/O and replies stay on the thread that waits for them.
  asio::any_io_executor NextLoop();

 private:
  asio::awaitable<void> forward();

  asio::any_io_executor executor_;
  asio::any_io_executor sessionsLoop_;
  bool nextOnSessions_ = true;
  SessionLoop sessions_;
  Queue<Job> receiveJobQue{0};
  Queue<Job> toDoQueue{0};
  Queue<Signal> quitChan{0};
  std::unique_ptr<server::dispatcher> dispatcher;
};

// Builds the job server and starts its dispatcher and all its workers. Its
// sessions run on `executor` alone unless `sessions` names another loop.
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker,
                                  asio::any_io_executor sessions = {});

}  // namespace varnel::server
