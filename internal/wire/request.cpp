#include "internal/wire/request.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <optional>
#include <vector>

namespace varnel::wire {
namespace json = boost::json;
namespace {

// Room for a typical request's parse tree before the resource allocates.
constexpr std::size_t kParseScratchBytes = 4096;

bool SameLetter(char a, char b) {
  unsigned char x = static_cast<unsigned char>(a);
  unsigned char y = static_cast<unsigned char>(b);
  if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
  if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
  return x == y;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLetter);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), SameLetter) != text.end();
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
  if (id != nullptr && id->is_string()) {
    // Written back into every reply, so it must make valid JSON there. The
    // serializer escapes what needs it but passes other bytes on as they
    // are, so the text must be well-formed UTF-8 (what escapes decode to
    // always is; a lone surrogate has already failed the parse).
    const json::string& text = id->get_string();
    json::parse(json::serialize(text), ec);
    if (ec) return Failure("\"id\" must be a text of UTF-8");
    request.TextID.emplace(text.data(), text.size());
  } else if (id != nullptr && !id->is_null()) {
    if (!id->is_int64()) {
      return Failure("\"id\" must be an integer in the signed 64-bit range or a text");
    }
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

std::string IDJson(const Request& request) {
  if (!request.TextID) return std::to_string(request.ID);
  return json::serialize(json::string_view(request.TextID->data(), request.TextID->size()));
}

namespace {

constexpr std::string_view kAuthorize = "mining.authorize";

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Follows the parse of one line event by event to find where the second
// element of each "params" list starts and ends in the raw text, and whether
// a "method" names the authorize method once its escapes are decoded. The
// line is fed one byte at a time, so every event is known to belong to the
// byte just fed.
struct PasswordFinder {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // A "params" list being read.
  struct List {
    int depth;                // of its elements
    int index = 0;            // elements completed so far
    std::size_t previousEnd;  // where the last one ended (or the list began)
  };

  std::string_view line;
  std::size_t pos = 0;  // index of the byte being fed
  int depth = 0;        // open containers
  std::string key;      // the key being read, as far as read
  // What the key just read announces for the value that follows it.
  bool nextIsParams = false;
  bool nextIsMethod = false;
  bool inMethod = false;  // reading the text of a "method"
  std::string method;     // that text, as far as read (and not past kAuthorize)
  bool namesAuthorize = false;
  std::vector<List> lists;                                 // open "params" lists, innermost last
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of the passwords found

  // The value just completed ends before the current byte when that byte
  // only terminated it (a number), at the current byte otherwise.
  std::size_t EndHere() const {
    char c = line[pos];
    return c == ']' || c == '}' || IsSeparator(c) ? pos : pos + 1;
  }

  // Where the list's next element starts, or would: past the separators.
  std::size_t NextStart(const List& list, std::size_t limit) const {
    std::size_t start = list.previousEnd;
    while (start < limit && IsSeparator(line[start])) ++start;
    return start;
  }

  // Every value that starts uses up what its key announced.
  void ValueBegins() { nextIsParams = nextIsMethod = false; }

  // `closed`: the current byte is the value's last one (a quote or a bracket).
  void ValueDone(bool closed) {
    if (lists.empty() || depth != lists.back().depth) return;
    List& list = lists.back();
    std::size_t end = closed ? pos + 1 : EndHere();
    if (list.index == 1) spans.emplace_back(NextStart(list, end), end);
    list.previousEnd = end;
    ++list.index;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    bool params = nextIsParams;
    ValueBegins();
    ++depth;
    if (params) lists.push_back({depth, 0, pos + 1});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (!lists.empty() && lists.back().depth == depth) lists.pop_back();
    --depth;
    ValueDone(true);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    ValueBegins();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth;
    ValueDone(true);
    return true;
  }
  void MethodPart(boost::json::string_view s) {
    if (nextIsMethod) {
      inMethod = true;
      method.clear();
    }
    ValueBegins();
    if (inMethod && method.size() <= kAuthorize.size()) method.append(s.data(), s.size());
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    MethodPart(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    MethodPart(s);
    if (inMethod && EqualsIgnoringCase(method, kAuthorize)) namesAuthorize = true;
    inMethod = false;
    ValueDone(true);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    nextIsParams = EqualsIgnoringCase(key, "params");
    nextIsMethod = EqualsIgnoringCase(key, "method");
    key.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) {
    ValueBegins();
    return true;
  }
  bool Scalar() {
    ValueBegins();
    ValueDone(false);
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return Scalar(); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    return Scalar();
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return Scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return Scalar(); }
  bool on_null(boost::system::error_code&) { return Scalar(); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

std::optional<std::string> MaskPassword(std::string_view line) {
  // A line can name the method only by holding it as written or through an
  // escape; most lines hold neither and are not walked at all.
  bool written = ContainsIgnoringCase(line, kAuthorize);
  if (!written && line.find('\\') == std::string_view::npos) return std::nullopt;

  json::basic_parser<PasswordFinder> parser(Options());
  PasswordFinder& finder = parser.handler();
  finder.line = line;
  // Where the walk met a byte that is not JSON, or that follows the value.
  std::size_t stop = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    finder.pos = i;
    boost::system::error_code ec;
    if (parser.write_some(true, line.data() + i, 1, ec) == 0 || ec) {
      stop = i;
      break;
    }
  }
  if (!written && !finder.namesAuthorize) return std::nullopt;

  // A fault leaves the rest unread: it may hold a password, so it goes too,
  // from the start of a password cut short by the fault or by the line's end.
  std::size_t ending = line.ends_with("\r\n") ? 2 : line.ends_with('\n') ? 1 : 0;
  std::size_t body = line.size() - ending;
  std::size_t cut = stop;
  for (const PasswordFinder::List& list : finder.lists) {
    if (list.index == 1) cut = std::min(cut, finder.NextStart(list, cut));
  }
  std::string masked;
  std::size_t copied = 0;
  for (const auto& [start, end] : finder.spans) {
    if (start >= cut) break;
    masked.append(line.substr(copied, start - copied)).append("\"***\"");
    copied = end;
  }
  if (cut < body) {
    masked.append(line.substr(copied, cut - copied)).append("***").append(line.substr(body));
  } else {
    masked.append(line.substr(copied));
  }
  return masked;
}

}  // namespace varnel::wire
