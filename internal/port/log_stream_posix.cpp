#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include "internal/port/log_stream.h"

namespace varnel::port {

void PrepareLogStream() {
  // A write to a pipe without a reader then fails with EPIPE, which the log
  // counts like any other failure; the sockets never raise it (Asio sends
  // with MSG_NOSIGNAL).
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

std::size_t WriteLogStream(std::string_view data) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    ssize_t n = ::write(STDERR_FILENO, data.data() + taken, data.size() - taken);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor that another program made non-blocking (a shared
      // terminal): wait here, on the writer's thread, until it takes more.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd writable{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
      }
      break;
    }
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

}  // namespace varnel::port
