// Where the log's bytes go: the process's standard error. Which stream that
// is, and whether there is one at all, is the platform's matter: a program
// started from a terminal or with its standard error sent to a file or a pipe
// writes there; a Windows program started from the desktop has none and
// writes each entry to the debugger's output instead.
//
// Only the log's own writer thread writes here, so a stream that stalls (a
// pipe nobody reads, a terminal stopped with Ctrl-S, a console with text
// selected) holds up that thread alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel::port {

// Makes a stream that fails harmless to the process: on POSIX, writing to a
// pipe whose reader has gone gives an error instead of ending the process
// with SIGPIPE. Called once, before anything writes to standard error.
void PrepareLogStream();

// Writes `data`, whole log entries, to standard error, retrying short and
// interrupted writes and waiting while the stream takes nothing. Returns how
// many bytes the stream took: all of them, or fewer when it failed (a closed
// pipe, a full disk, a console that has gone).
std::size_t WriteLogStream(std::string_view data);

}  // namespace varnel::port
