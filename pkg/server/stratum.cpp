#include "pkg/server/stratum.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "internal/base/log.h"
#include "internal/port/socket.h"

namespace varnel::server {
namespace {

using asio::ip::tcp;

// Opens a listening socket on every local address: a dual-stack socket on
// [::] where the system has IPv6, 0.0.0.0 otherwise.
std::optional<tcp::acceptor> Listen(const asio::any_io_executor& executor, uint16_t port,
                                    boost::system::error_code& ec) {
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    bool v6 = protocol == tcp::v6();
    tcp::acceptor acceptor(executor);
    ec = {};
    acceptor.open(protocol, ec);
    if (ec && v6) continue;  // no IPv6 here
    if (ec) return std::nullopt;
    if (v6) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) continue;  // no dual-stack sockets: IPv4 alone
    }
    port::PrepareListener(acceptor, ec);
    if (ec) return std::nullopt;
    tcp::endpoint endpoint = protocol == tcp::v6()
                                 ? tcp::endpoint(asio::ip::address_v6::any(), port)
                                 : tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.bind(endpoint, ec);
    // IPv6 switched off in the kernel: sockets open but [::] cannot be bound.
    if (v6 && (ec == boost::system::errc::address_not_available ||
               ec == boost::system::errc::address_family_not_supported)) {
      continue;
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
  }
  return std::nullopt;
}

}  // namespace

StratumServer::StratumServer(server::Server* server, int64_t port, server::HandleMaker handlerMaker)
    : Server(server), Port(port), HandlerMaker(std::move(handlerMaker)) {}

std::pair<std::unique_ptr<StratumServer>, Status> NewStratumServer(Server* s, int64_t port,
                                                                   HandleMaker handlerMaker) {
  if (s == nullptr || !handlerMaker) {
    return {nullptr, Status::Error("params error, can't make stratum server")};
  }
  return {std::make_unique<StratumServer>(s, port, std::move(handlerMaker)), Status::OK()};
}

uint16_t StratumServer::boundPort() const {
  boost::system::error_code ec;
  if (!listener) return 0;
  return listener->local_endpoint(ec).port();
}

Status StratumServer::Run() {
  if (Server == nullptr) return Status::Error("server is nil");
  if (Port < 0 || Port > 65535) {
    return Status::Error("listen tcp 0.0.0.0:" + std::to_string(Port) + ": invalid port");
  }
  boost::system::error_code ec;
  listener = Listen(Server->executor(), static_cast<uint16_t>(Port), ec);
  if (!listener) {
    char address[32];
    std::snprintf(address, sizeof address, "0.0.0.0:%lld", static_cast<long long>(Port));
    return Status::Error(std::string("listen tcp ") + address + ": " + ec.message());
  }
  isRun.store(kRun);
  asio::co_spawn(Server->executor(), acceptConnections(), asio::detached);
  return Status::OK();
}

asio::awaitable<void> StratumServer::acceptConnections() {
  asio::steady_timer pause(Server->executor());
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  while (isRun.load() == kRun) {
    boost::system::error_code ec;
    tcp::socket conn = co_await listener->async_accept(
        Server->spreader().NextLoop(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      Log("do accept connect failed, err " + ec.message());
      if (port::IsResourceShortage(ec)) {
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min(backoff * 2, kAcceptBackoffLimit);
      }
      continue;
    }
    backoff = kAcceptBackoffFirst;
    co_await serve(std::move(conn));
  }
}

asio::awaitable<void> StratumServer::serve(tcp::socket conn) {
  // Every message goes out at once instead of a reply that follows another
  // (authorize, then difficulty) waiting for the device's ACK of the first.
  // A connection that cannot take it is still served.
  boost::system::error_code ignored;
  conn.set_option(tcp::no_delay(true), ignored);
  Job job{HandlerMaker(std::move(conn))};
  bool taken = co_await Server->Deal(std::move(job));
  (void)taken;  // refused once the job server has stopped: the job's drop closed it
}

}  // namespace varnel::server
