// What the reference servers answer: the program's texts for
// "mining.subscribe", "mining.authorize" (the reply, then the coin's
// follow-up) and "mining.submit", found in a line without a JSON decoder.
// The bare baseline and the minimal Asio server share them, so that the two
// differ only in how they wait for the sockets.
//
// They are the bench's own copy rather than the session's handler::AnswerTo:
// that function lives in the program's libraries, and linking them would
// bring the program's allocator (jemalloc replaces malloc in every program
// that links them) and its Asio units into what is meant as a bare
// reference.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

struct CoinTexts {
  const char* subscribe;  // "%d" stands for the id, as in the program
  const char* afterAuthorize;
};

// The coins in the program's order: BTC, LTC, DCR, ZEC.
inline constexpr CoinTexts kCoinTexts[4] = {
    {R"({"id":%d,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})",
     R"({"id":%d,"method":"mining.set_difficulty","params":[65536]})"},
    {R"({"id":%d,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null})",
     R"({"id":%d,"method":"mining.set_difficulty","params":[262144]})"},
    {R"({"id":%d,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null})",
     R"({"id":%d,"method":"mining.set_difficulty","params":[16384]})"},
    {R"({"id":%d,"result":[null,"0000000090695dfb"],"error":null})",
     R"({"id":null,"method":"mining.set_target","params":["00001fffff000000000000000000000000000000000000000000000000000000"]})"},
};
inline constexpr const char* kAuthorizeText = R"({"id":%d,"result":true,"error":null})";
inline constexpr const char* kSubmitText = R"({"id":%d,"error":null,"result":true})";

// `text` with its "%d" replaced by `id`, and a line feed, appended to `out`.
inline void AppendText(std::string_view text, long long id, std::string& out) {
  size_t at = text.find("%d");
  if (at == std::string_view::npos) {
    out.append(text);
  } else {
    out.append(text.substr(0, at));
    out.append(std::to_string(id));
    out.append(text.substr(at + 2));
  }
  out.push_back('\n');
}

// The text of the first "method":"..." in `line`.
inline std::string_view MethodOf(std::string_view line) {
  size_t at = line.find("\"method\"");
  if (at == std::string_view::npos) return {};
  at = line.find('"', at + 8);
  if (at == std::string_view::npos) return {};
  size_t end = line.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return line.substr(at + 1, end - at - 1);
}

// The number of the first "id":N in `line`, 0 when there is none.
inline long long IdOf(std::string_view line) {
  size_t at = line.find("\"id\"");
  if (at == std::string_view::npos) return 0;
  at = line.find(':', at);
  if (at == std::string_view::npos) return 0;
  return std::strtoll(std::string(line.substr(at + 1, 24)).c_str(), nullptr, 10);
}

// Appends the answers to `line`, received on coin `coin`'s port, to `out`.
inline void AppendAnswers(int coin, std::string_view line, std::string& out) {
  std::string_view method = MethodOf(line);
  long long id = IdOf(line);
  const CoinTexts& texts = kCoinTexts[coin];
  if (method == "mining.subscribe") {
    AppendText(texts.subscribe, id, out);
  } else if (method == "mining.authorize") {
    AppendText(kAuthorizeText, id, out);
    AppendText(texts.afterAuthorize, id, out);
  } else if (method == "mining.submit") {
    AppendText(kSubmitText, id, out);
  }
}

// Appends the answers to every whole line at the front of `in` to `out` and
// removes those lines from `in`; an unfinished line stays.
inline void AnswerLines(int coin, std::string& in, std::string& out) {
  size_t start = 0;
  for (size_t feed; (feed = in.find('\n', start)) != std::string::npos; start = feed + 1) {
    AppendAnswers(coin, std::string_view(in).substr(start, feed + 1 - start), out);
  }
  in.erase(0, start);
}

}  // namespace bench
