// The log's delivery: a sink sees each entry before Log returns (standard
// error is log_stream_test.cpp's). And what an entry's text
// may hold: no byte that drives a terminal or is not text.
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log_escape.h"
#include "internal/base/log_format.h"
#include "internal/handler/line_reader.h"
#include "internal/wire/request.h"

namespace varnel {
namespace {

// Sizes are checked straight after each Log with no waiting, so a sink fed later from another
// thread would fail here. The sink holds a reference to the local vector, which is why it is
// removed before the test returns.
TEST(Log, SinkReceivesEachEntryBeforeLogReturns) {
  std::vector<std::string> entries;
  SetLogSink([&entries](std::string_view entry) { entries.emplace_back(entry); });
  Log("first", "/src/internal/handler/session.cpp", 7);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], "session.cpp:7: first\n");
  // A line feed that ends the text is kept and Log still adds its own, so the entry ends in two.
  // The path's directories are dropped from the prefix, as the first entry shows.
  Log("line\n", "plain.cpp", 12);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], "plain.cpp:12: line\n\n");
  SetLogSink(nullptr);
}

// The entry Log makes of `text` at session.cpp:7.
std::string EntryOf(std::string_view text) {
  // Filled by the time Log returns, because a sink runs within the call. Each call installs its
  // own sink and removes it again, since the lambda refers to this local.
  std::string entry;
  SetLogSink([&entry](std::string_view made) { entry = made; });
  Log(text, "session.cpp", 7);
  SetLogSink(nullptr);
  return entry;
}

// Each case goes through Log itself, so the prefix and the closing line feed are checked along
// with the escaping. Backslashes and well-formed UTF-8 outside the C1 range pass unchanged.
TEST(Log, DeviceTextIsWrittenWithItsControlBytesEscaped) {
  const std::string head = R"({"id":9,"method":"mining.submit","params":[")";
  const std::string tail = "\"]}\n";
  // The 1 leaves room for the ESC put between fill and tail, so head, fill, ESC and tail come to
  // exactly kMaxLineBytes.
  const std::string fill(handler::kMaxLineBytes - head.size() - tail.size() - 1, 'f');
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 2.
  const std::string authorize =
      "{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"rig\xc2\x9b"
      "2J\xff\",\t\"s3cret\"]}\r\n";
  const std::optional<std::string> masked = wire::MaskPassword(authorize);
  // Must hold before the table below dereferences the optional.
  ASSERT_TRUE(masked);
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // the entry's text, after "session.cpp:7: "
  };
  // Only a final "\n" or "\r\n" stays raw. For "{\"id\":1}\r\r\n" the first carriage return
  // becomes \x0D, the last two bytes are kept, and Log's line feed follows.
  const Case cases[] = {
      {"plain request",
       R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.11.1"]})"
       "\n",
       R"({"id":1,"method":"mining.subscribe","params":["cgminer/4.11.1"]})"
       "\n\n"},
      {"our own text", "tick send notify", "tick send notify\n"},
      {"JSON escapes as written",
       R"({"id":1,"method":"mining.\u0073ubmit","params":["\"\\\u001b"]})",
       R"({"id":1,"method":"mining.\u0073ubmit","params":["\"\\\u001b"]})"
       "\n"},
      {"NUL", std::string("{\"id\":1}\0x\n", 11), "{\"id\":1}\\x00x\n\n"},
      {"terminal title", "{\"id\":1,\"method\":\"\x1b]0;pwned\x07\"}\n",
       "{\"id\":1,\"method\":\"\\x1B]0;pwned\\x07\"}\n\n"},
      {"clear screen", "\x1b[2J{\"id\":1}\n", "\\x1B[2J{\"id\":1}\n\n"},
      {"carriage return inside", "{\"id\":2,\"method\":\"x\"}\rmain.cpp:1: forged entry\n",
       "{\"id\":2,\"method\":\"x\"}\\x0Dmain.cpp:1: forged entry\n\n"},
      {"line feed inside", "x\nmain.cpp:1: forged entry", "x\\x0Amain.cpp:1: forged entry\n"},
      {"carriage return and line feed ending a line", "{\"id\":1}\r\n", "{\"id\":1}\r\n\n"},
      {"carriage return before the final one", "{\"id\":1}\r\r\n", "{\"id\":1}\\x0D\r\n\n"},
      {"only the last line feed kept", "\n\n", "\\x0A\n\n"},
      {"tab, unit separator, DEL", "\t\x1f\x7f~ \n", "\\x09\\x1F\\x7F~ \n\n"},
      {"C1 controls",
       "\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\xC2\\x80\\xC2\\x9B2J\\xC2\\x9F\n"},
      {"multi-byte UTF-8", "Grüße \xc2\xa0 矿工 ⛏ \xf0\x9f\xaa\x99 \xf4\x8f\xbf\xbf\n",
       "Grüße \xc2\xa0 矿工 ⛏ \xf0\x9f\xaa\x99 \xf4\x8f\xbf\xbf\n\n"},
      {"lone invalid bytes",
       "a\xff"
       "b\x80"
       "c\xfe\n",
       "a\\xFFb\\x80c\\xFE\n\n"},
      {"overlong forms", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
       "\\xC0\\xAF \\xC1\\xBF \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF\n"},
      {"surrogate, past U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80 \xf5\x80\x80\x80",
       "\\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xF5\\x80\\x80\\x80\n"},
      {"cut short",
       "\xe2\x82"
       "A \xf0\x9f\xaa \xc3",
       "\\xE2\\x82A \\xF0\\x9F\\xAA \\xC3\n"},
      {"line at the bound", head + fill + "\x1b" + tail, head + fill + "\\x1B" + tail + "\n"},
      {"line at the bound, all ESC", std::string(handler::kMaxLineBytes - 1, '\x1b') + "\n",
       [] {
         // The loop runs kMaxLineBytes - 1 times, once per ESC in the input, and each one grows
         // from one byte to four.
         std::string all;
         for (std::size_t i = 0; i + 1 < handler::kMaxLineBytes; ++i) all += "\\x1B";
         return all + "\n\n";
       }()},
      {"authorize, password masked", *masked,
       "{\"id\":3,\"method\":\"mining.authorize\",\"params\":[\"rig\\xC2\\x9B2J\\xFF\",\\x09"
       "\"***\"]}\r\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryOf(c.text), "session.cpp:7: " + c.written) << c.name;
  }
}

// Every byte value at each of the first seventeen places: every place within
// the two runs of eight bytes tested at once, and the first byte after them.
TEST(Log, EveryByteValueIsKeptOrEscapedWherever) {
  for (int value = 0; value < 256; ++value) {
    const auto c = static_cast<char>(value);
    const bool plain = value >= 0x20 && value < 0x7F;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string escaped =
        plain ? std::string(1, c) : std::string("\\x") + kDigits[value >> 4] + kDigits[value & 0xF];
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(19, 'a');
      text[at] = c;
      std::string written;
      AppendEscaped(written, text);
      EXPECT_EQ(written, std::string(at, 'a') + escaped + std::string(18 - at, 'a'))
          << "byte " << value << " at " << at;
    }
  }
}
// A stream that failed part-way through a batch: what is owed to finish the
// entry it was cut within, and how many entries are lost. The batch is the
// rest of an entry owed from before ("ed\n"), the note of 4 lost entries,
// then three entries, the second a received line with its own line feed.
TEST(Log, RefusedBatchOwesTheCutEntryAndCountsTheRest) {
  const std::string owed = "ed\n";
  const std::string note = "log.cpp:9: 4 log entries dropped: standard error did not keep up\n";
  const std::string first = "a.cpp:1: one\n", line = "a.cpp:2: {}\n\n", last = "a.cpp:3: three\n";
  const std::string batch = owed + note + first + line + last;
  const std::size_t noteEnd = owed.size() + note.size();
  const std::size_t lineAt = noteEnd + first.size();
  struct Case {
    const char* name;
    std::size_t taken;
    std::string owed;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"nothing taken", 0, owed, 4 + 3},
      {"cut within the owed part", 1, "d\n", 4 + 3},
      {"cut before the note", owed.size(), "", 4 + 3},
      {"cut within the note", owed.size() + 5, note.substr(5), 3},
      {"cut between two entries", lineAt, "", 2},
      {"cut within an entry", lineAt + 4, line.substr(4), 1},
      {"cut between a line's line feed and the entry's", lineAt + line.size() - 1, "\n", 1},
      {"all but the last byte", batch.size() - 1, "\n", 0},
  };
  for (const Case& c : cases) {
    Refusal r = Refused(batch, c.taken, owed.size(), noteEnd, 4);
    EXPECT_EQ(r.owed, c.owed) << c.name;
    EXPECT_EQ(r.lost, c.lost) << c.name;
  }
}
}  // namespace
}  // namespace varnel
