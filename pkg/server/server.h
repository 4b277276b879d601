// Server: the one job server of the process, shared by every listener. Jobs
// enter through Deal, pass the forwarding loop and reach the dispatcher, which
// runs each on a worker of the pool. The Server owns its queues and the
// dispatcher; listeners only refer to it.
//
// Everything of the job server runs on the one event loop of `executor`: the
// listeners' accept loops, the forwarding loop, the dispatcher, the workers
// and so every session a worker runs, from its first read to its last reply.
// That is the one rule of where a session runs, and it is why the queues and
// a session's state need no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/server/dispatcher.h"

namespace varnel::server {

class Server {
 public:
  Server(asio::any_io_executor executor, int64_t maxWorker);

  // Starts the forwarding loop as a task of its own and returns at once.
  void Run();
  // Hands a job to the forwarding loop; returns once the loop has taken it.
  // False when the job server has stopped: the job is then dropped, which
  // closes its connection.
  asio::awaitable<bool> Deal(Job job);
  // Gives the forwarding loop its stop signal; returns once the loop has
  // taken it, or at once when the job server has already stopped.
  asio::awaitable<void> Stop();

  // The event loop that runs the job server and all its sessions.
  asio::any_io_executor executor() const { return executor_; }

 private:
  asio::awaitable<void> forward();

  asio::any_io_executor executor_;
  Queue<Job> receiveJobQue{0};
  Queue<Job> toDoQueue{0};
  Queue<Signal> quitChan{0};
  std::unique_ptr<server::dispatcher> dispatcher;
};

// Builds the job server and starts its dispatcher and all its workers.
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker);

}  // namespace varnel::server
