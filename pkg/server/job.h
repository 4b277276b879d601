// Handler, Job and HandleMaker: the work of one accepted connection, the
// record that carries it through the job server, and the per-coin function
// that makes it. A Job owns its handler; whoever holds the Job owns the
// connection behind it, so a Job that is dropped closes its connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "internal/base/status.h"

namespace varnel::server {

namespace asio = boost::asio;

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves the connection until it ends; returns the error that ended it.
  // Runs on Loop().
  virtual asio::awaitable<Status> Do() = 0;
  // The event loop the connection belongs to: the one that waits for its I/O.
  virtual asio::any_io_executor Loop() const = 0;
};

struct Job {
  std::unique_ptr<server::Handler> Handler;
};

// Makes the handler of one accepted connection. It only records the
// connection; it reads and writes nothing.
using HandleMaker = std::function<std::unique_ptr<Handler>(asio::ip::tcp::socket conn)>;

}  // namespace varnel::server
