// StratumServer: the TCP listener of one coin. Run opens the coin's port on
// all local addresses and starts an accept task that wraps each accepted
// connection in the coin's handler and deals it to the shared Server. The
// listener refers to the Server (owned by the program's entry) and owns its
// listening socket.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/server/server.h"

namespace varnel::server {

// The accept task's pause after a failure for lack of descriptors or memory:
// it starts short, doubles on every further such failure up to the limit, and
// is reset by the next accepted connection.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffLimit{1000};

// Values of isRun.
inline constexpr int32_t kStop = 0;
inline constexpr int32_t kRun = 1;

class StratumServer {
 public:
  StratumServer(server::Server* server, int64_t port, server::HandleMaker handlerMaker);

  // Opens the listener and starts the accept task; the listen error otherwise.
  Status Run();

  int32_t running() const { return isRun.load(); }
  // The port actually bound (differs from Port only when Port is 0).
  uint16_t boundPort() const;

  server::Server* Server;
  int64_t Port;
  server::HandleMaker HandlerMaker;

 private:
  asio::awaitable<void> acceptConnections();
  // Wraps an accepted connection in the coin's handler and deals it.
  asio::awaitable<void> serve(asio::ip::tcp::socket conn);

  std::optional<asio::ip::tcp::acceptor> listener;
  std::atomic<int32_t> isRun{kStop};
};

std::pair<std::unique_ptr<StratumServer>, Status> NewStratumServer(Server* s, int64_t port,
                                                                   HandleMaker handlerMaker);

}  // namespace varnel::server
