// Service: everything that serves the devices, built in one place for the
// program, the benchmark's headless server and the tests: two event loops,
// the job server with its workers and one listener per endpoint on the
// first, and the sessions on both in turn (server.h), so that a burst of
// devices is set up by two processors rather than one.
//
// NewService builds the job server, makes every listener, starts the
// forwarding loop and then starts the listeners in the given order. A
// listener that cannot open its port leaves the others serving; its error is
// in started() for the caller to log. The loops run once Run or Start is
// called.
//
// The tasks of a running service point into each other (workers into the
// pool, listeners into the server, every waiting task into a queue), so the
// program never destroys its service: the end of the process closes every
// listening socket and connection. Destroying one stops its loops first and
// then releases the listeners, the job server and the loops, in that order.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/server/server.h"
#include "pkg/server/stratum.h"

namespace varnel::server {

// One listener to build: its port (0: any free one) and its coin's maker.
struct Endpoint {
  int64_t port;
  HandleMaker maker;
};

class Service {
 public:
  explicit Service(int64_t workers);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The job server's loop.
  asio::io_context& loop() { return io_; }
  server::Server& jobServer() { return *server_; }
  // The listeners, in the order of their endpoints.
  const std::vector<std::unique_ptr<StratumServer>>& listeners() const { return listeners_; }
  // What each listener's Run returned, in the same order.
  const std::vector<Status>& started() const { return started_; }

  // Makes a listener for `endpoint` and starts it; what its Run returned.
  // Before Run or Start, or on the loop.
  Status Listen(const Endpoint& endpoint);

  // Runs the job server's loop on the calling thread until it is stopped,
  // and the sessions' loop on a thread of its own.
  void Run();
  // Runs each loop on a thread of its own until Stop.
  void Start();
  void Stop();

 private:
  // Keeps both loops running until Stop, and runs the sessions' loop on a
  // thread of its own.
  void KeepLoopsRunning();

  friend std::pair<std::unique_ptr<Service>, Status> NewService(int64_t workers,
                                                                std::vector<Endpoint> endpoints);

  // Declared first, destroyed last: the sessions, and the tasks that wait
  // for them, end with it.
  asio::io_context sessions_{1};
  asio::io_context io_{1};
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<StratumServer>> listeners_;
  std::vector<Status> started_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> sessionWork_;
  std::thread thread_;
  std::thread sessionThread_;
};

// Builds the service with `workers` workers and a listener for each endpoint
// (see above). Empty, with the error, when a listener cannot be made; then
// nothing has been started.
std::pair<std::unique_ptr<Service>, Status> NewService(int64_t workers,
                                                       std::vector<Endpoint> endpoints);

}  // namespace varnel::server
