#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "internal/port/log_stream.h"

namespace varnel::port {

void WriteLogStream(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace varnel::port
