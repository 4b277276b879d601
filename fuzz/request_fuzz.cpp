// One received line, as any device or stranger may send it, through the
// request decoder and the password masking of the log.
//
// Besides not crashing, the two must agree: masking a line that decodes gives
// a line that still decodes, to the same id and method and the same
// parameters, except that a second parameter is now "***". So the log never
// shows a device's password, and never shows a line other than the one that
// came in.
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/wire/request.h"

namespace {

using varnel::wire::Request;

[[noreturn]] void Fail(const char* what, std::string_view line, const std::string& masked) {
  std::fprintf(stderr, "%s\n  line:   %.*s\n  masked: %s\n", what, static_cast<int>(line.size()),
               line.data(), masked.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Request request;
  varnel::Status decoded = varnel::wire::DecodeRequest(line, request);
  std::string masked = varnel::wire::MaskPassword(line);
  if (!decoded.ok()) return 0;

  Request again;
  if (!varnel::wire::DecodeRequest(masked, again).ok())
    Fail("masked line does not decode", line, masked);
  if (again.ID != request.ID || again.Method != request.Method) {
    Fail("masking changed the id or the method", line, masked);
  }
  const auto* params = request.Params.if_array();
  if (params == nullptr || params->size() < 2) return 0;
  const auto* maskedParams = again.Params.if_array();
  if (maskedParams == nullptr || maskedParams->size() != params->size()) {
    Fail("masking changed the parameter list", line, masked);
  }
  for (size_t i = 0; i < params->size(); ++i) {
    if (i == 1) {
      if ((*maskedParams)[1] != "***") Fail("the second parameter is not masked", line, masked);
    } else if (boost::json::serialize((*maskedParams)[i]) != boost::json::serialize((*params)[i])) {
      // Compared as text: the decoder reads some numbers (0e400) as NaN.
      Fail("masking changed another parameter", line, masked);
    }
  }
  return 0;
}
