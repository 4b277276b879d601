// Where the log's bytes go: the process's standard error. Which stream that
// is, and whether there is one at all, is the platform's matter: a program
// started from a terminal or with its standard error sent to a file writes
// there; a Windows program started from the desktop has none and its log goes
// nowhere.
#pragma once

#include <string_view>

namespace varnel::port {

// Writes all of `data` to standard error, retrying short and interrupted
// writes. A failure is dropped: there is nowhere left to report it.
void WriteLogStream(std::string_view data);

}  // namespace varnel::port
