// The least an Asio server can do for a device: one event loop, one accept
// loop per port, and per connection one coroutine that answers the first line
// with one write and then reads until the device goes. No worker pool, no
// JSON, no timers, no log. Built with the program's toolchain (Asio from the
// same headers, mingw-w64 for Windows), it shows what the platform itself
// costs per connection: under Wine, what wineserver allows.
//
// With --answer-lines it answers every line as the bare baseline does
// (answers.h: the answers to one read in one write, sent without delay), so
// that the bench can run it in the program's place: what Asio's event loop
// and coroutines cost beyond a bare epoll server, for the same work.
//
//   varnel_minimal_accept [--port-base P] [--accepts K] [--answer-lines]
//
// Listens on P..P+3 (default 9000); --accepts K keeps K accepts outstanding
// on each listener (default 1, as the program's accept loop). Prints
// "listening <p0> <p1> <p2> <p3>" on standard output, then serves until
// killed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "answers.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kReply =
    R"({"id":1,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})"
    "\n";

asio::awaitable<void> Serve(tcp::socket socket) {
  char buffer[4096];
  bool answered = false;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!answered && std::memchr(buffer, '\n', n) != nullptr) {
      answered = true;
      co_await asio::async_write(socket, asio::buffer(kReply),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Every line answered, the answers to one read in one write; a short write
// ends the connection, as in the baseline.
asio::awaitable<void> ServeLines(tcp::socket socket, int coin) {
  char buffer[4096];
  std::string in, answers;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    in.append(buffer, n);
    answers.clear();
    bench::AnswerLines(coin, in, answers);
    if (!answers.empty() && socket.write_some(asio::buffer(answers), ec) != answers.size()) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, int coin, bool answerLines) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
      continue;
    }
    if (answerLines) {
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(acceptor.get_executor(), ServeLines(std::move(socket), coin), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int portBase = 9000, accepts = 1;
  bool answerLines = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--answer-lines") == 0) {
      answerLines = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--port-base") == 0) {
      portBase = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--accepts") == 0) {
      accepts = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port-base P] [--accepts K] [--answer-lines]\n", argv[0]);
      return 2;
    }
  }
  asio::io_context io(1);
  std::unique_ptr<tcp::acceptor> acceptors[4];
  for (int i = 0; i < 4; ++i) {
    auto port = static_cast<unsigned short>(portBase + i);
    acceptors[i] = std::make_unique<tcp::acceptor>(io, tcp::v6());
    acceptors[i]->set_option(asio::ip::v6_only(false));
    acceptors[i]->bind(tcp::endpoint(tcp::v6(), port));
    acceptors[i]->listen(asio::socket_base::max_listen_connections);
    for (int k = 0; k < accepts; ++k) {
      asio::co_spawn(io, AcceptLoop(*acceptors[i], i, answerLines), asio::detached);
    }
  }
  std::printf("listening %d %d %d %d\n", portBase, portBase + 1, portBase + 2, portBase + 3);
  std::fflush(stdout);
  std::fprintf(stderr, "%d accepts outstanding on each listener%s\n", accepts,
               answerLines ? ", every line answered" : "");
  io.run();
}
