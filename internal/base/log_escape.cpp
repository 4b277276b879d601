#include "internal/base/log_escape.h"

#include <cstdint>
#include <cstring>

namespace varnel {
namespace {

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The length of the leading run of printable ASCII (0x20 to 0x7E): every line
// a device sends is all of it, so this is where the time goes. Eight bytes are
// tested at once. Within each byte, with its top bit cleared (`low`), adding
// 0x60 sets the top bit when the byte is 0x20 or more, and adding 0x01 sets it
// when the byte is 0x7F; neither sum carries into the next byte. A byte is
// plain when its own top bit is clear, the first sum's is set and the
// second's is clear.
std::size_t PlainRun(const char* data, std::size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    uint64_t low = word & ~kTops;
    uint64_t notPlain = (word | ~(low + 0x60 * kOnes) | (low + kOnes)) & kTops;
    if (notPlain != 0) break;
  }
  while (i < size && IsPlain(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `at`, or 0 when none does: overlong forms, surrogates, code points
// past U+10FFFF and sequences cut short are not well-formed.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  auto follows = [](unsigned b, unsigned lowest = 0x80, unsigned highest = 0xBF) {
    return b >= lowest && b <= highest;
  };
  unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned lowest = lead == 0xE0 ? 0xA0 : 0x80;   // shorter forms are overlong
    unsigned highest = lead == 0xED ? 0x9F : 0xBF;  // ED A0 and on are surrogates
    return follows(byte(1), lowest, highest) && follows(byte(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned lowest = lead == 0xF0 ? 0x90 : 0x80;   // shorter forms are overlong
    unsigned highest = lead == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF otherwise
    return follows(byte(1), lowest, highest) && follows(byte(2)) && follows(byte(3)) ? 4 : 0;
  }
  return 0;
}

void AppendByte(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const char escaped[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = PlainRun(text.data() + i, text.size() - i);
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) return;
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c >= 0x80 ? SequenceLength(text, i) : 0;
    // U+0080 to U+009F: C2 is written escaped, and the byte after it, on
    // the next pass, no longer follows a lead byte and is escaped too.
    bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length > 0 && !c1) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      AppendByte(out, c);
      ++i;
    }
  }
}

}  // namespace varnel
