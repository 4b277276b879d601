// Server: the one job server of the process, shared by every listener. Jobs
// enter through Deal, pass the forwarding loop and reach the dispatcher, which
// runs each on a worker of the pool. The Server owns its queues and the
// dispatcher; listeners only refer to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/server/dispatcher.h"

namespace varnel::server {

class Server {
 public:
  // `executor` runs the job server, its workers and the listeners. Sessions
  // run on it and on each of `moreLoops` (event_loops.h), in turns of one new
  // connection each; `executor`, which also does all the accepting, takes
  // half as many turns as each of the others.
  Server(asio::any_io_executor executor, int64_t maxWorker,
         std::vector<SessionLoop> moreLoops = {});

  // Starts the forwarding loop as a task of its own and returns at once.
  void Run();
  // Hands a job to the forwarding loop; returns once the loop has taken it.
  // False when the job server has stopped: the job is then dropped, which
  // closes its connection.
  asio::awaitable<bool> Deal(Job job);
  // Gives the forwarding loop its stop signal; returns once the loop has
  // taken it, or at once when the job server has already stopped.
  asio::awaitable<void> Stop();

  asio::any_io_executor executor() const { return executor_; }
  // The loop whose turn it is to take the next connection's session, and
  // passing the turn on. A listener that waits for a connection takes the
  // turn as it begins to wait (NextSessionLoop: the connection it waits for
  // is as good as taken); one that tries a connection that may not be there
  // passes the turn on only once it has one. Called on the job server's own
  // loop only.
  const SessionLoop& CurrentSessionLoop() const { return sessionLoops_[nextSessionLoop_]; }
  void PassSessionTurn() { nextSessionLoop_ = (nextSessionLoop_ + 1) % sessionLoops_.size(); }
  SessionLoop NextSessionLoop();

 private:
  asio::awaitable<void> forward();

  asio::any_io_executor executor_;
  std::vector<SessionLoop> sessionLoops_;  // one round of turns
  std::size_t nextSessionLoop_ = 0;
  Queue<Job> receiveJobQue{0};
  Queue<Job> toDoQueue{0};
  Queue<Signal> quitChan{0};
  std::unique_ptr<server::dispatcher> dispatcher;
};

// Builds the job server and starts its dispatcher and all its workers.
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, int64_t maxWorker,
                                  std::vector<SessionLoop> moreLoops = {});

}  // namespace varnel::server
