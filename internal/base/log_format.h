// What one log entry looks like, and what a stream that took only part of
// the entries leaves to do. Pure functions: no state, no stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

// The file part of a source path: "session.cpp" of ".../handler/session.cpp".
std::string_view ShortName(std::string_view file);

// Appends the entry "name:line: text\n" to `out`. The text goes in escaped
// (log_escape.h): much of it comes from devices, and none of it may drive the
// terminal or start an entry of its own. Only the text's own ending, a line
// feed or the carriage return and line feed some devices end lines with, is
// kept as it is, so that a received line shows an empty line after it.
void AppendEntry(std::string& out, std::string_view text, std::string_view name, int line);

// Where the entry that starts at `from` ends, just past its last line feed.
// Every control byte inside an entry is escaped, and a logged line keeps its
// own line feed before the entry's, so an entry ends at the first line feed
// that no other line feed follows (no entry starts with one). Gives
// data.size() when the entry is not complete in `data`. Inline: the
// platform's stream, which writes whole entries, uses it too.
inline std::size_t EntryEnd(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at + 1 == data.size() || data[at + 1] != '\n') return at + 1;
  }
  return data.size();
}

// A batch the stream took only the first `taken` bytes of (it failed). The
// batch holds, in order: `owedBytes` finishing an entry begun in an earlier
// batch, then up to `noteEnd` the note of `noteCount` lost entries (none when
// noteEnd == owedBytes), then whole entries.
struct Refusal {
  // The rest of the entry the stream was cut within: written first once the
  // stream works again, so that it never holds half an entry.
  std::string_view owed;
  // Entries lost, the note's count included unless the stream began it.
  std::uint64_t lost = 0;
};
Refusal Refused(std::string_view batch, std::size_t taken, std::size_t owedBytes,
                std::size_t noteEnd, std::uint64_t noteCount);

}  // namespace varnel
