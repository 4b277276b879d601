// The process's one diagnostic log. Every entry is "file:line: text\n", where
// file is the short name of the source file that made the call and line the
// line of that call; there are no dates and no levels. Each entry reaches the
// sink in one piece, so entries of the GUI thread and the I/O thread never
// interleave. The sink is standard error unless a test replaces it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnel {

// Writes one entry. A text that is a received line keeps its own line feed and
// gets another one, so the log shows an empty line after it. Every other
// control byte of the text, and every byte that is not UTF-8 text, is written
// as \xHH (log_escape.h): a device's bytes can neither drive the terminal that
// shows the log nor make up entries of their own.
void Log(std::string_view text, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Receives every whole entry, line feed included. Empty restores standard error.
using LogSink = std::function<void(std::string_view entry)>;
void SetLogSink(LogSink sink);

}  // namespace varnel
