// A headless varnel: the service that the program builds (NewService), with
// the four coin listeners, without the window. The worker count and the
// first port are arguments, so a small pool can be measured and the bench can
// run beside a program that already holds 9000..9003.
//
//   varnel_bench_server [--workers N] [--port-base P]
//
// Prints "listening <p0> <p1> <p2> <p3>" on standard output once every
// listener accepts, then serves until killed. The log goes to standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/log.h"
#include "internal/handler/coins.h"
#include "internal/port/limits.h"
#include "pkg/server/service.h"

int main(int argc, char** argv) {
  int64_t workers = 30000;
  int64_t portBase = 9000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) {
      workers = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--port-base") == 0) {
      portBase = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--workers N] [--port-base P]\n", argv[0]);
      return 2;
    }
  }
  // One descriptor per device: take all the process may have.
  varnel::port::RaiseOpenFileLimit(workers);

  std::vector<varnel::server::Endpoint> endpoints;
  int64_t port = portBase;
  for (const varnel::handler::Coin& coin : varnel::handler::kCoins) {
    endpoints.push_back({port++, coin.HandleMaker});
  }
  // Never destroyed, as in the program.
  auto [service, made] = varnel::server::NewService(workers, std::move(endpoints));
  if (!made.ok()) {
    varnel::Log(made.message());
    return 1;
  }
  for (const varnel::Status& started : service->started()) {
    if (!started.ok()) {
      varnel::Log(started.message());
      return 1;
    }
  }
  std::printf("listening %lld %lld %lld %lld\n", static_cast<long long>(portBase),
              static_cast<long long>(portBase + 1), static_cast<long long>(portBase + 2),
              static_cast<long long>(portBase + 3));
  std::fflush(stdout);
  static varnel::server::Service* const running = service.release();
  running->Run();
  return 0;
}
