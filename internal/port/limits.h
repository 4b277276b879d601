// The system's limit on the connections one process may hold. On POSIX every
// device connection is an open file, and a desktop session's default limit
// (often 1024) would cap the devices far below the pool's size; Windows has
// no such limit.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::port {

// Descriptors the process holds beside its devices' connections: the standard
// streams, the four listeners, the event loops', the display connection and
// the few more the window toolkit opens.
inline constexpr int64_t kSpareDescriptors = 64;

// Raises the process's own limit as far as the system allows, for `devices`
// connections and the spares. When that is still too few, returns the log
// entry that says how many devices fit; otherwise (and always where there is
// no such limit) returns empty.
std::string RaiseOpenFileLimit(int64_t devices);

// How many descriptors the process may hold now; INT64_MAX where there is no
// such limit.
int64_t OpenFileLimit();

}  // namespace varnel::port
