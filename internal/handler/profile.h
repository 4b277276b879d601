// Profile: everything in which one coin's miner session differs from
// another's: its reply texts, the message that follows a granted authorize,
// its canned job and the way the job's time is written. A profile is fixed
// data built once; sessions only read it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace varnel::handler {

// How a job's time (the low 32 bits of the Unix time) becomes its ntime text.
enum class NtimeEncoding {
  kNumber,        // the number in lowercase hex, no leading zeros
  kLittleEndian,  // its four bytes in little-endian order, two hex digits each
};

struct Profile {
  std::string_view coin;  // "btc", "ltc", ...
  bool logReceived;       // whether received lines are logged
  // Reply texts without their line feed; "%d" stands for the request's id.
  std::string subscribeReply;
  std::string authorizeReply;
  std::string afterAuthorize;  // sent once the authorize reply went out
  std::string submitReply;
  // The canned job's notify message around its ntime text, line feed excluded.
  std::string notifyBeforeNtime;
  std::string notifyAfterNtime;
  NtimeEncoding ntime;
};

// The texts every coin shares.
inline constexpr std::string_view kAuthorizeReply = R"({"id":%d,"result":true,"error":null})";
inline constexpr std::string_view kSubmitReply = R"({"id":%d,"error":null,"result":true})";
// The answer to a version-rolling negotiation: granted, over the usual mask.
inline constexpr std::string_view kConfigureReply =
    R"({"id":%d,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"},"error":null})";

// `text` with the first "%d" replaced by `id` in decimal.
std::string FormatReply(std::string_view text, int64_t id);

// The ntime text of `unixSeconds` in the given encoding.
std::string NtimeText(int64_t unixSeconds, NtimeEncoding encoding);

// Builds a notify message's two halves from its rendered parameters: the
// parameters before the ntime and those after it. `id` is the JSON of the
// notify's "id" ("null" or a number).
void SetNotify(Profile& profile, std::string_view id, std::initializer_list<std::string> before,
               std::initializer_list<std::string> after);

// JSON renderings of the job's parameters.
std::string Quoted(std::string_view text);
std::string QuotedList(std::initializer_list<std::string_view> texts);

}  // namespace varnel::handler
