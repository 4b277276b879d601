// A headless varnel: the job server and the four coin listeners started
// exactly as the program starts them, without the window. The worker count
// and the first port are arguments, so a small pool can be measured and the
// bench can run beside a program that already holds 9000..9003.
//
//   varnel_bench_server [--workers N] [--port-base P] [--session-loops L]
//
// L is the number of loops that serve sessions, the job server's included
// (default: one per processor, as in the program); 1 serves them all on the
// job server's own loop.
//
// Prints "listening <p0> <p1> <p2> <p3>" on standard output once every
// listener accepts, then serves until killed. The log goes to standard error.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/log.h"
#include "internal/handler/coins.h"
#include "internal/port/limits.h"
#include "pkg/server/event_loops.h"
#include "pkg/server/server.h"
#include "pkg/server/stratum.h"

int main(int argc, char** argv) {
  int64_t workers = 30000;
  int64_t portBase = 9000;
  int64_t sessionLoops = varnel::server::SessionLoopCount();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) {
      workers = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--port-base") == 0) {
      portBase = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--session-loops") == 0) {
      sessionLoops = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--workers N] [--port-base P] [--session-loops L]\n",
                   argv[0]);
      return 2;
    }
  }
  // One descriptor per device: take all the process may have.
  varnel::port::RaiseOpenFileLimit(workers);

  boost::asio::io_context io(1);
  // Never destroyed: sessions may still hold sockets of these loops at exit.
  auto* loops = new varnel::server::EventLoops(static_cast<int>(sessionLoops) - 1);
  auto server = varnel::server::NewServer(io.get_executor(), workers, loops->loops());
  std::vector<std::unique_ptr<varnel::server::StratumServer>> listeners;
  int64_t port = portBase;
  for (const varnel::handler::Coin& coin : varnel::handler::kCoins) {
    auto [listener, made] =
        varnel::server::NewStratumServer(server.get(), port++, coin.HandleMaker);
    if (!made.ok()) {
      varnel::Log(made.message());
      return 1;
    }
    listeners.push_back(std::move(listener));
  }
  server->Run();
  for (auto& listener : listeners) {
    varnel::Status started = listener->Run();
    if (!started.ok()) {
      varnel::Log(started.message());
      return 1;
    }
  }
  std::printf("listening %lld %lld %lld %lld\n", static_cast<long long>(portBase),
              static_cast<long long>(portBase + 1), static_cast<long long>(portBase + 2),
              static_cast<long long>(portBase + 3));
  std::fflush(stdout);
  loops->Start();
  io.run();
  return 0;
}
