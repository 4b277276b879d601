// Service: everything that serves the devices, built in one place for the
// program, the benchmark's headless server and the tests: the job server's
// event loop, with the job server, its workers and one listener per endpoint
// on it, and the sessions spread over that loop and a second one of the
// Spreader's (spreader.h).
//
// NewService builds the job server, makes every listener, starts the
// forwarding task and then starts the listeners in the given order. A
// listener that cannot open its port leaves the others serving; its error is
// in started() for the caller to log. The job server's loop runs once Run or
// Start is called.
//
// The tasks of a running service point into each other (workers into the
// pool, listeners into the server, every waiting task into a queue), so the
// program never destroys its service: the end of the process closes every
// listening socket and connection. Destroying one stops its event loops
// first and then releases the listeners, the job server and the job
// server's loop, in that order.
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
  // Before Run or Start, or on the job server's loop.
  Status Listen(const Endpoint& endpoint);

  // Runs the job server's loop on the calling thread until Stop.
  void Run();
  // Runs the job server's loop on a thread of its own until Stop.
  void Start();
  // Stops both event loops.
  void Stop();

 private:
  friend std::pair<std::unique_ptr<Service>, Status> NewService(int64_t workers,
                                                                std::vector<Endpoint> endpoints);

  // Declared first, destroyed last (made once io_ is there): the sessions on
  // its second loop, and the workers that wait for them, end with it.
  std::unique_ptr<Spreader> spreader_;
  // The job server's loop, with the sessions on it.
  asio::io_context io_{1};
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<StratumServer>> listeners_;
  std::vector<Status> started_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Builds the service with `workers` workers and a listener for each endpoint
// (see above). Empty, with the error, when a listener cannot be made; then
// nothing has been started.
std::pair<std::unique_ptr<Service>, Status> NewService(int64_t workers,
                                                       std::vector<Endpoint> endpoints);

}  // namespace varnel::server
