// The job server of hostile_fd_test, in a process of its own with a low
// descriptor limit:
//
//   hostile_fd_child CONTROL STATUS CLOCK
//
// It serves the four coins on free ports, stamping their jobs with CLOCK, and
// reports the ports on STATUS, then obeys the commands on CONTROL: 'F' fills
// every free descriptor (answer 'f'), 'R' frees them again (answer 'r'); the
// end of CONTROL ends it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handler/coins.h"
#include "internal/handler/session.h"
#include "pkg/server/service.h"

namespace {

namespace asio = boost::asio;
using namespace varnel;

constexpr rlim_t kFiles = 128;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int control = std::atoi(argv[1]), status = std::atoi(argv[2]);
  const int64_t clock = std::atoll(argv[3]);
  rlimit files{kFiles, kFiles};
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  files.rlim_max = now.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 3;

  std::vector<server::Endpoint> endpoints;
  for (const auto& coin : handler::kCoins) {
    handler::SessionClock sessionClock{std::chrono::milliseconds(200), [clock] { return clock; }};
    endpoints.push_back({0, handler::MakeHandleMaker(coin.profile(), sessionClock)});
  }
  auto [service, made] = server::NewService(64, std::move(endpoints));
  if (!made.ok()) return 4;
  std::string ports;
  for (size_t i = 0; i < service->listeners().size(); ++i) {
    if (!service->started()[i].ok()) return 4;
    ports += std::to_string(service->listeners()[i]->boundPort()) + " ";
  }
  WriteAll(status, ports + "\n");
  asio::io_context& io = service->loop();

  asio::posix::stream_descriptor commands(io, control);
  std::vector<int> filler;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          char command = 0;
          boost::system::error_code ec;
          co_await commands.async_read_some(asio::buffer(&command, 1),
                                            asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          if (command == 'F') {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
            WriteAll(status, "f");
          } else if (command == 'R') {
            for (int fd : filler) ::close(fd);
            filler.clear();
            WriteAll(status, "r");
          }
        }
        io.stop();
      },
      asio::detached);
  service->Run();
  _exit(0);
}
