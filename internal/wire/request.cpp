#include "internal/wire/request.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::wire {
namespace json = boost::json;
namespace {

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

// The sizes a parser's handler lets through: any; a line is bounded before it
// is parsed, and the nesting by kMaxJsonDepth.
struct NoSizeLimits {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
};

// Follows the parse of one line event by event and keeps what a Request
// holds: the last value of each of the top-level "id" and "method" keys (in
// any case), as the kind it has and its integer or text. Nothing else of the
// line is kept, so decoding a request builds no tree; the parse still checks
// that the whole line is JSON, "params" included.
struct RequestFields : NoSizeLimits {
  // One top-level member of interest, as the line last gave it; a member
  // the line lacks reads as null, which the rules treat alike.
  struct Member {
    json::kind kind = json::kind::null;
    int64_t integer = 0;
    std::string text;
  };

  int depth = 0;                       // open containers
  std::optional<json::kind> document;  // the kind of the line's value
  std::string key;                     // a top-level key, as far as read
  Member* next = nullptr;              // the member the value being read sets
  Member id;
  Member method;

  // A value begins at the current depth.
  void Begins(json::kind kind) {
    if (depth == 0) document = kind;
    if (depth == 1 && next != nullptr) {
      next->kind = kind;
      next->text.clear();
    }
  }
  // The value being read is complete; at the top level it was a member's.
  void Done() {
    if (depth == 1) next = nullptr;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return Open(json::kind::object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_array_begin(boost::system::error_code&) { return Open(json::kind::array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth == 1) key.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth != 1) return true;
    key.append(part.data(), part.size());
    next = EqualsIgnoringCase(key, "id")       ? &id
           : EqualsIgnoringCase(key, "method") ? &method
                                               : nullptr;
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    Text(part);
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    Text(part);
    inString = false;
    Done();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t value, json::string_view, boost::system::error_code&) {
    Begins(json::kind::int64);
    if (depth == 1 && next != nullptr) next->integer = value;
    Done();
    return true;
  }
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code&) {
    return Scalar(json::kind::uint64);
  }
  bool on_double(double, json::string_view, boost::system::error_code&) {
    return Scalar(json::kind::double_);
  }
  bool on_bool(bool, boost::system::error_code&) { return Scalar(json::kind::bool_); }
  bool on_null(boost::system::error_code&) { return Scalar(json::kind::null); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Open(json::kind kind) {
    Begins(kind);
    ++depth;
    return true;
  }
  bool Close() {
    --depth;
    Done();
    return true;
  }
  bool Scalar(json::kind kind) {
    Begins(kind);
    Done();
    return true;
  }
  // A text comes in parts; its first part begins the value.
  void Text(json::string_view part) {
    if (!inString) {
      Begins(json::kind::string);
      inString = true;
    }
    if (depth == 1 && next != nullptr) next->text.append(part.data(), part.size());
  }
  bool inString = false;
};

}  // namespace

Status DecodeRequest(std::string_view line, Request& request) {
  json::basic_parser<RequestFields> parser(Options());
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  if (!ec && used < line.size()) ec = json::error::extra_data;
  if (ec) return Failure(ec.message());

  RequestFields& fields = parser.handler();
  json::kind document = fields.document.value_or(json::kind::null);
  if (document == json::kind::null) return Status::OK();
  if (document != json::kind::object) {
    return Failure(std::string("cannot take a JSON ") + KindName(document) + " as a request");
  }
  RequestFields::Member& id = fields.id;
  if (id.kind == json::kind::string) {
    // Written back into every reply, so it must make valid JSON there. The
    // serializer escapes what needs it but passes other bytes on as they
    // are, so the text must be well-formed UTF-8 (what escapes decode to
    // always is; a lone surrogate has already failed the parse).
    json::parse(json::serialize(json::string_view(id.text.data(), id.text.size())), ec);
    if (ec) return Failure("\"id\" must be a text of UTF-8");
    request.TextID = std::move(id.text);
  } else if (id.kind != json::kind::null) {
    if (id.kind != json::kind::int64) {
      return Failure("\"id\" must be an integer in the signed 64-bit range or a text");
    }
    request.ID = id.integer;
  }
  RequestFields::Member& method = fields.method;
  if (method.kind != json::kind::null) {
    if (method.kind != json::kind::string) return Failure("\"method\" must be a text");
    request.Method = std::move(method.text);
  }
  return Status::OK();
}

std::string IDJson(const Request& request) {
  if (!request.TextID) return std::to_string(request.ID);
  return json::serialize(json::string_view(request.TextID->data(), request.TextID->size()));
}

namespace {

constexpr std::string_view kAuthorize = "mining.authorize";

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Follows the parse of one line event by event to find where each password
// starts and ends in the raw text, and whether a "method" names the authorize
// method once its escapes are decoded. A password is the second element of a
// "params" list, or the value of each key of a "params" object whose name
// holds "pass" in any case. The line is fed one byte at a time, so every
// event is known to belong to the byte just fed.
struct PasswordFinder : NoSizeLimits {
  // A "params" list or object being read.
  struct Params {
    bool object;
    int depth;                // of its elements or members
    std::size_t previousEnd;  // where the last element or key ended (or it began)
    int index = 0;            // list elements completed so far
    bool passKey = false;     // the object member being read is a password
    // Whether the value being read, which starts past previousEnd, is a password.
    bool AtPassword() const { return object ? passKey : index == 1; }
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
  std::vector<Params> params;                              // open ones, innermost last
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of the passwords found

  // The value just completed ends before the current byte when that byte
  // only terminated it (a number), at the current byte otherwise.
  std::size_t EndHere() const {
    char c = line[pos];
    return c == ']' || c == '}' || IsSeparator(c) ? pos : pos + 1;
  }

  // Where the value being read starts, or would: past the separators (and
  // an object's colon).
  std::size_t ValueStart(const Params& p, std::size_t limit) const {
    std::size_t start = p.previousEnd;
    while (start < limit && (IsSeparator(line[start]) || (p.object && line[start] == ':'))) {
      ++start;
    }
    return start;
  }

  // Every value that starts uses up what its key announced.
  void ValueBegins() { nextIsParams = nextIsMethod = false; }

  // `closed`: the current byte is the value's last one (a quote or a bracket).
  void ValueDone(bool closed) {
    if (params.empty() || depth != params.back().depth) return;
    Params& p = params.back();
    std::size_t end = closed ? pos + 1 : EndHere();
    if (p.AtPassword()) spans.emplace_back(ValueStart(p, end), end);
    p.previousEnd = end;
    ++p.index;
    p.passKey = false;
  }

  void ContainerBegins(bool object) {
    bool isParams = nextIsParams;
    ValueBegins();
    ++depth;
    if (isParams) params.push_back({object, depth, pos + 1});
  }
  void ContainerEnds() {
    if (!params.empty() && params.back().depth == depth) params.pop_back();
    --depth;
    ValueDone(true);
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    ContainerBegins(false);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    ContainerEnds();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    ContainerBegins(true);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    ContainerEnds();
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
    if (!params.empty() && params.back().object && params.back().depth == depth) {
      params.back().passKey = ContainsIgnoringCase(key, "pass");
      params.back().previousEnd = pos + 1;
    }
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

// Whether the line holds "mining.authorize" as written, in any case. Most
// lines hold no z at all, and memchr finds that at once.
bool WritesAuthorize(std::string_view line) {
  if (line.empty()) return false;
  constexpr std::size_t kZ = kAuthorize.find('z');
  for (char z : {'z', 'Z'}) {
    for (const char* at = line.data();
         (at = static_cast<const char*>(std::memchr(at, z, line.data() + line.size() - at)));
         ++at) {
      std::size_t i = static_cast<std::size_t>(at - line.data());
      if (i >= kZ && EqualsIgnoringCase(line.substr(i - kZ, kAuthorize.size()), kAuthorize)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> MaskPassword(std::string_view line) {
  // A line can name the method only by holding it as written or through an
  // escape; most lines hold neither and are not walked at all.
  bool written = WritesAuthorize(line);
  if (!written && std::memchr(line.data(), '\\', line.size()) == nullptr) return std::nullopt;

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
  for (const PasswordFinder::Params& p : finder.params) {
    if (p.AtPassword()) cut = std::min(cut, finder.ValueStart(p, cut));
  }
  // A password that holds a "params" of its own was found after the ones
  // inside it, which its mask covers.
  std::sort(finder.spans.begin(), finder.spans.end());
  std::string masked;
  std::size_t copied = 0;
  for (const auto& [start, end] : finder.spans) {
    if (start >= cut) break;
    if (start < copied) continue;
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
