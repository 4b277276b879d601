#include <limits>

#include "internal/port/limits.h"

namespace varnel::port {

// Windows has no per-process limit on open sockets to raise: the devices are
// bounded by the system's memory alone.
std::string RaiseOpenFileLimit(int64_t) { return {}; }

int64_t OpenFileLimit() { return std::numeric_limits<int64_t>::max(); }

}  // namespace varnel::port
