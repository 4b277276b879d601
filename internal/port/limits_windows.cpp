#include "internal/port/limits.h"

namespace varnel::port {

// Windows has no per-process limit on open sockets to raise: the devices are
// bounded by the system's memory alone.
std::string RaiseOpenFileLimit(int64_t) { return {}; }

}  // namespace varnel::port
