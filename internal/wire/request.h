// Request: one decoded input line of the stratum protocol. A device sends one
// JSON object per line; only its "id" and "method" matter to the session.
// "params" is decoded with the rest of the line, so a line whose params are
// not JSON fails, but it is not kept: nothing would read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace varnel::wire {

// Containers nested deeper than this in one line make it fail to decode.
inline constexpr std::size_t kMaxJsonDepth = 1024;

struct Request {
  int64_t ID = 0;
  // Set when the device numbered the request with a text instead of an
  // integer: the text with its escapes decoded. Replies carry it back in
  // place of ID.
  std::optional<std::string> TextID;
  std::string Method;
};

// Decodes one line into `request`, which must be fresh. Keys match without
// regard to case and unknown keys are ignored; a missing or null "id" leaves
// ID at 0 and a missing or null "method" leaves Method empty, as does a line
// that holds only null. The line fails to decode when it is not one JSON value
// surrounded by white space, when that value is neither an object nor null,
// when "id" is neither an integer in the signed 64-bit range nor a text of
// well-formed UTF-8, or when "method" is neither a text nor null. Invalid
// UTF-8 inside other texts is accepted.
Status DecodeRequest(std::string_view line, Request& request);

// The request's id as every reply to it writes it: ID in decimal, or TextID
// as a JSON text, quoted and escaped.
std::string IDJson(const Request& request);

// A received line as the log may show it, when it names the authorize method
// ("mining.authorize" in any case, as sent or with its escapes decoded): each
// password in it is replaced by "***". A password is the second element of a
// "params" list, or, in a "params" object, the value of each of its own keys
// whose name holds "pass" in any case; every "params" in the line counts.
// Where the line stops being JSON before its end (a fault, or text after the
// object), everything from there to its line ending is replaced by *** as
// well, and from the start of a password the fault cut short. The masking
// reads the text as received, so it holds for lines that do not decode.
// Empty for a line that does not name the method: it is logged as it came.
std::optional<std::string> MaskPassword(std::string_view line);

}  // namespace varnel::wire
