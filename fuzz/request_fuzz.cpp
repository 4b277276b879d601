// One received line, as any device or stranger may send it, through the
// request decoder and the password masking of the log.
//
// Besides not crashing, the two must agree: masking a line that decodes gives
// a line that still decodes, to the same id and method and the same
// parameters, except that a second parameter is now "***". So the log never
// shows a device's password, and never shows a line other than the one that
// came in.
//
// And the entry the log makes of the line, masked or not, holds no control
// byte but its final line feeds (and a line's own carriage return before
// its line feed), no C1 control and nothing but UTF-8 text,
// and a line of printable ASCII is logged as it came.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/wire/request.h"

namespace {

using varnel::wire::Request;

// `made`: the masked line, or the entry logged.
[[noreturn]] void Fail(const char* what, std::string_view line, const std::string& made) {
  std::fprintf(stderr, "%s\n  line:   %.*s\n  made:   %s\n", what, static_cast<int>(line.size()),
               line.data(), made.c_str());
  std::abort();
}

// The text of the entry the log makes of `text`, its final line feed left out.
std::string Logged(std::string_view text) {
  std::string entry;
  varnel::SetLogSink([&entry](std::string_view made) { entry = made; });
  varnel::Log(text, "f.cpp", 1);
  varnel::SetLogSink(nullptr);
  entry.erase(0, std::string_view("f.cpp:1: ").size());
  entry.pop_back();
  return entry;
}

void CheckLogged(std::string_view line) {
  // The line's own ending, a line feed or a carriage return and line feed,
  // is kept as it came.
  std::string_view kept = line;
  std::string_view ending = kept.ends_with("\r\n") ? "\r\n" : kept.ends_with('\n') ? "\n" : "";
  kept.remove_suffix(ending.size());
  std::string entry = Logged(line);
  if (!std::string_view(entry).ends_with(ending)) Fail("line ending", line, entry);
  entry.resize(entry.size() - ending.size());
  bool plain = true;
  for (unsigned char c : kept) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain && entry != kept) Fail("printable ASCII not logged as it came", line, entry);
  // With no control byte left, the entry made a JSON text, which the parser
  // takes only when it is well-formed UTF-8.
  std::string quoted = "\"";
  for (std::size_t i = 0; i < entry.size(); ++i) {
    auto c = static_cast<unsigned char>(entry[i]);
    if (c < 0x20 || c == 0x7F) Fail("control byte logged", line, entry);
    if (c == 0xC2 && i + 1 < entry.size() && static_cast<unsigned char>(entry[i + 1]) < 0xA0)
      Fail("C1 control logged", line, entry);
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += entry[i];
  }
  boost::system::error_code ec;
  boost::json::parse(quoted + "\"", ec);
  if (ec) Fail("logged text is not UTF-8", line, entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Request request;
  varnel::Status decoded = varnel::wire::DecodeRequest(line, request);
  std::string masked = varnel::wire::MaskPassword(line);
  CheckLogged(line);
  if (!decoded.ok()) return 0;
  CheckLogged(masked);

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
