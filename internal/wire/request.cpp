#include "internal/wire/request.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <optional>
#include <vector>

namespace varnel::wire {
namespace json = boost::json;
namespace {

// Room for a typical request's parse tree before the resource allocates.
constexpr std::size_t kParseScratchBytes = 4096;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

json::parse_options Options() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxJsonDepth;
  return options;
}

const char* KindName(json::kind kind) {
  switch (kind) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Status Failure(std::string_view what) {
  return Status::Error("decode request: " + std::string(what));
}

}  // namespace

Status DecodeRequest(std::string_view line, Request& request) {
  unsigned char scratch[kParseScratchBytes];
  json::monotonic_resource resource(scratch, sizeof scratch);
  boost::system::error_code ec;
  json::value document = json::parse(json::string_view(line.data(), line.size()), ec,
                                     json::storage_ptr(&resource), Options());
  if (ec) return Failure(ec.message());

  if (document.is_null()) return Status::OK();
  if (!document.is_object()) {
    return Failure(std::string("cannot take a JSON ") + KindName(document.kind()) +
                   " as a request");
  }
  const json::value* id = nullptr;
  const json::value* method = nullptr;
  const json::value* params = nullptr;
  for (const auto& member : document.get_object()) {
    if (EqualsIgnoringCase(member.key(), "id")) id = &member.value();
    if (EqualsIgnoringCase(member.key(), "method")) method = &member.value();
    if (EqualsIgnoringCase(member.key(), "params")) params = &member.value();
  }
  if (id != nullptr && !id->is_null()) {
    if (!id->is_int64()) return Failure("\"id\" must be an integer in the signed 64-bit range");
    request.ID = id->get_int64();
  }
  if (method != nullptr && !method->is_null()) {
    if (!method->is_string()) return Failure("\"method\" must be a text");
    const json::string& text = method->get_string();
    request.Method.assign(text.data(), text.size());
  }
  if (params != nullptr) request.Params = json::value(*params, json::storage_ptr());
  return Status::OK();
}

namespace {

// Follows the parse of one line event by event to find where the second
// element of a top-level "params" list starts and ends in the raw text.
// The line is fed one byte at a time, so every event is known to belong to
// the byte just fed.
struct PasswordFinder {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::string_view line;
  std::size_t pos = 0;        // index of the byte being fed
  int depth = 0;              // open containers
  std::string key;            // current top-level key, as far as read
  bool nextIsParams = false;  // the top-level value about to start belongs to "params"
  int paramsDepth = 0;        // depth inside the params list, 0 when outside
  int index = 0;              // elements of the params list completed so far
  std::size_t previousEnd = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of the secrets found

  // The value just completed ends before the current byte when that byte
  // only terminated it (a number), at the current byte otherwise.
  std::size_t EndHere() const {
    char c = line[pos];
    bool terminator =
        c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    return terminator ? pos : pos + 1;
  }

  // `closed`: the current byte is the value's last one (a quote or a bracket).
  void ValueDone(bool closed) {
    if (depth == 1) nextIsParams = false;
    if (paramsDepth == 0 || depth != paramsDepth) return;
    std::size_t end = closed ? pos + 1 : EndHere();
    if (index == 1) {
      std::size_t start = previousEnd;
      while (start < end && (line[start] == ',' || line[start] == ' ' || line[start] == '\t' ||
                             line[start] == '\r' || line[start] == '\n')) {
        ++start;
      }
      spans.emplace_back(start, end);
    }
    previousEnd = end;
    ++index;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    ++depth;
    if (depth == 2 && nextIsParams) {
      paramsDepth = 2;
      index = 0;
      previousEnd = pos + 1;
    }
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (depth == paramsDepth) paramsDepth = 0;
    --depth;
    ValueDone(true);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth;
    ValueDone(true);
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) {
    ValueDone(true);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      nextIsParams = EqualsIgnoringCase(key, "params");
      key.clear();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) {
    ValueDone(false);
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    ValueDone(false);
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    ValueDone(false);
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) {
    ValueDone(false);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    ValueDone(false);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

std::string MaskPassword(std::string_view line) {
  json::basic_parser<PasswordFinder> parser(Options());
  parser.handler().line = line;
  boost::system::error_code ec;
  for (std::size_t i = 0; i < line.size() && !ec; ++i) {
    parser.handler().pos = i;
    parser.write_some(true, line.data() + i, 1, ec);
  }
  const auto& spans = parser.handler().spans;
  if (spans.empty()) return std::string(line);
  std::string masked;
  std::size_t copied = 0;
  for (const auto& [start, end] : spans) {
    masked.append(line.substr(copied, start - copied)).append("\"***\"");
    copied = end;
  }
  masked.append(line.substr(copied));
  return masked;
}

}  // namespace varnel::wire
