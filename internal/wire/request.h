// Request: one decoded input line of the stratum protocol. A device sends one
// JSON object per line; only its "id" and "method" matter to the session,
// "params" is decoded and kept but never looked at.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace varnel::wire {

// Containers nested deeper than this in one line make it fail to decode.
inline constexpr std::size_t kMaxJsonDepth = 1024;

struct Request {
  boost::json::value Params;
  int64_t ID = 0;
  std::string Method;
};

// Decodes one line into `request`, which must be fresh. Keys match without
// regard to case and unknown keys are ignored; a missing or null "id" leaves
// ID at 0 and a missing or null "method" leaves Method empty, as does a line
// that holds only null. The line fails to decode when it is not one JSON value
// surrounded by white space, when that value is neither an object nor null,
// when "id" is not an integer in the signed 64-bit range, or when "method" is
// neither a text nor null. Invalid UTF-8 inside texts is accepted.
Status DecodeRequest(std::string_view line, Request& request);

// The line as received, with the second parameter of a top-level "params"
// list replaced by "***": the password of a "mining.authorize" request, which
// must never reach the log. Any other line is returned unchanged.
std::string MaskPassword(std::string_view line);

}  // namespace varnel::wire
