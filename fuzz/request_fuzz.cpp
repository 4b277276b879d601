// One received line, as any device or stranger may send it, through the
// request decoder, the id's reply text and the password masking of the log.
//
// Besides not crashing, they must agree: a text id that decodes is written
// back as valid JSON (well-formed UTF-8 with its escapes made afresh) that
// reads as the same text. A line that decodes to the authorize method is
// masked; masking a line that decodes gives a line that still decodes, to the
// same id and method and the same parameters, except that a second parameter
// is now "***" (and the second of any "params" list inside another one), and
// so is, in a "params" object, the value of each key that holds "pass". Text
// after such a line reveals nothing more of it. So the log never shows a
// device's password, and never shows a line other than the one that came in.
//
// And the entry the log makes of the line, masked or not, holds no control
// byte but its final line feeds (and a line's own carriage return before
// its line feed), no C1 control and nothing but UTF-8 text,
// and a line of printable ASCII is logged as it came.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How often `part` occurs in `text`.
std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A parameter that holds a "params" key of its own has its own password.
bool HoldsParams(const boost::json::value& v) {
  std::string text = boost::json::serialize(v);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("\"params\"") != std::string::npos;
}

// The line decoded into a tree, for what the decoder does not keep and as a
// second opinion on what it does: the top-level members whose keys are `name`
// in any case, in order.
struct Tree {
  bool ok = false;
  boost::json::value document;
  std::vector<const boost::json::value*> Members(std::string_view name) const {
    std::vector<const boost::json::value*> found;
    if (const auto* object = document.if_object()) {
      for (const auto& member : *object) {
        std::string key(member.key());
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) found.push_back(&member.value());
      }
    }
    return found;
  }
  boost::json::value Params() const {
    auto found = Members("params");
    return found.empty() ? boost::json::value() : *found.back();
  }
};

Tree Decoded(std::string_view line) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = varnel::wire::kMaxJsonDepth;
  Tree tree;
  boost::system::error_code ec;
  tree.document =
      boost::json::parse(boost::json::string_view(line.data(), line.size()), ec, {}, options);
  tree.ok = !ec;
  return tree;
}

// Where the line's top level names "id" and "method" once each at most, the
// tree says the same as the decoder: whether the line decodes, and its id
// and method.
void CheckAgainstTree(std::string_view line, const Tree& tree, bool decoded,
                      const Request& request) {
  if (!tree.ok) {
    if (decoded) Fail("a line that is not JSON decoded", line, "");
    return;
  }
  auto ids = tree.Members("id");
  auto methods = tree.Members("method");
  if (ids.size() > 1 || methods.size() > 1) return;
  const auto& doc = tree.document;
  const boost::json::value* id = ids.empty() ? nullptr : ids[0];
  const boost::json::value* method = methods.empty() ? nullptr : methods[0];
  bool idOk = id == nullptr || id->is_null() || id->is_int64() || id->is_string();
  bool methodOk = method == nullptr || method->is_null() || method->is_string();
  bool shapeOk = doc.is_null() || doc.is_object();
  if (!shapeOk || !idOk || !methodOk) {
    if (decoded) Fail("a line the rules refuse decoded", line, "");
    return;
  }
  if (id != nullptr && id->is_string()) {
    boost::system::error_code ec;
    boost::json::parse(boost::json::serialize(id->get_string()), ec);
    if (ec) {
      if (decoded) Fail("a text id that is not UTF-8 decoded", line, "");
      return;
    }
  }
  if (!decoded) Fail("a line the rules take did not decode", line, "");
  int64_t wantId = id != nullptr && id->is_int64() ? id->get_int64() : 0;
  std::optional<std::string> wantText;
  if (id != nullptr && id->is_string()) wantText = std::string(id->get_string());
  std::string wantMethod =
      method != nullptr && method->is_string() ? std::string(method->get_string()) : "";
  if (request.ID != wantId || request.TextID != wantText || request.Method != wantMethod) {
    Fail("the decoder and the tree disagree on the id or the method", line, "");
  }
}

void CheckTextId(std::string_view line, const Request& request) {
  if (!request.TextID) return;
  std::string written = varnel::wire::IDJson(request);
  boost::system::error_code ec;
  boost::json::value back = boost::json::parse(written, ec);  // UTF-8 required
  if (ec || !back.is_string() || back.get_string() != *request.TextID) {
    Fail("a text id is not written back as the same valid JSON text", line, written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Request request;
  varnel::Status decoded = varnel::wire::DecodeRequest(line, request);
  std::optional<std::string> masked = varnel::wire::MaskPassword(line);
  CheckLogged(line);
  if (masked) CheckLogged(*masked);
  Tree tree = Decoded(line);
  CheckAgainstTree(line, tree, decoded.ok(), request);
  if (!decoded.ok()) return 0;
  CheckTextId(line, request);
  std::string method = request.Method;
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (method == "mining.authorize" && !masked) Fail("an authorize line is not masked", line, "");
  if (!masked) return 0;

  Request again;
  if (!varnel::wire::DecodeRequest(*masked, again).ok())
    Fail("masked line does not decode", line, *masked);
  if (again.ID != request.ID || again.TextID != request.TextID || again.Method != request.Method) {
    Fail("masking changed the id or the method", line, *masked);
  }
  const boost::json::value requestParams = tree.Params();
  const boost::json::value againParams = Decoded(*masked).Params();
  const auto* params = requestParams.if_array();
  if (params != nullptr && params->size() >= 2) {
    const auto* maskedParams = againParams.if_array();
    if (maskedParams == nullptr || maskedParams->size() != params->size()) {
      Fail("masking changed the parameter list", line, *masked);
    }
    for (size_t i = 0; i < params->size(); ++i) {
      if (i == 1) {
        if ((*maskedParams)[1] != "***") Fail("the second parameter is not masked", line, *masked);
      } else if (!HoldsParams((*params)[i]) && boost::json::serialize((*maskedParams)[i]) !=
                                                   boost::json::serialize((*params)[i])) {
        // Compared as text: the decoder reads some numbers (0e400) as NaN.
        Fail("masking changed another parameter", line, *masked);
      }
    }
  }

  if (const auto* object = requestParams.if_object()) {
    const auto* maskedObject = againParams.if_object();
    if (maskedObject == nullptr || maskedObject->size() != object->size()) {
      Fail("masking changed the parameter object", line, *masked);
    }
    for (const auto& member : *maskedObject) {
      std::string key(member.key());
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key.find("pass") != std::string::npos && member.value() != "***") {
        Fail("a password member is not masked", line, *masked);
      }
    }
  }

  // Garbage after the line: the decoder refuses it, the masking still hides
  // what it hid, and shows no more of the password than without it.
  const auto* password =
      params != nullptr && params->size() >= 2 ? (*params)[1].if_string() : nullptr;
  if (password == nullptr || password->size() < 4) return 0;
  std::string_view body = line.substr(0, line.find_last_not_of("\r\n") + 1);
  std::string followed = std::string(body) + " x" + std::string(line.substr(body.size()));
  std::optional<std::string> maskedFollowed = varnel::wire::MaskPassword(followed);
  if (!maskedFollowed) Fail("an authorize line with garbage after it is not masked", followed, "");
  std::string_view secret(password->data(), password->size());
  if (Occurrences(*maskedFollowed, secret) > Occurrences(*masked, secret)) {
    Fail("garbage after the line shows its password", followed, *maskedFollowed);
  }
  return 0;
}
