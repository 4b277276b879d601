// Profile: everything in which one coin's miner session differs from
// another's: its reply texts, the message that follows a granted authorize,
// its canned job and the way the job's time is written. A profile is fixed
// data built once; sessions only read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::handler {

// How a job's time (the low 32 bits of the Unix time) becomes its ntime text.
enum class NtimeEncoding {
  kNumber,        // the number in lowercase hex, no leading zeros
  kLittleEndian,  // its four bytes in little-endian order, two hex digits each
};

// The texts every coin shares.
inline constexpr std::string_view kAuthorizeReply = R"({"id":%d,"result":true,"error":null})";
inline constexpr std::string_view kSubmitReply = R"({"id":%d,"error":null,"result":true})";

// A coin's profile. A coin unit sets what is its own; the authorize and
// submit replies are the same for every coin, and SetJob fills in the job.
struct Profile {
  std::string_view coin;  // "btc", "ltc", ...
  bool logReceived;       // whether received lines are logged
  // Reply texts without their line feed; "%d" stands for the request's id,
  // written as the device wrote it: a number, or a quoted text.
  std::string subscribeReply;
  std::string authorizeReply = std::string(kAuthorizeReply);
  std::string afterAuthorize;  // sent right behind the authorize reply
  std::string submitReply = std::string(kSubmitReply);
  // The canned job's notify message around its ntime text, line feed excluded.
  std::string notifyBeforeNtime{};
  std::string notifyAfterNtime{};
  NtimeEncoding ntime;
};

// The answer to a version-rolling negotiation: granted, over the usual mask.
inline constexpr std::string_view kConfigureReply =
    R"({"id":%d,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"},"error":null})";

// `text` with the first "%d" replaced by `id`, the JSON text of the
// request's id (a number, or a quoted and escaped text).
std::string FormatReply(std::string_view text, std::string_view id);

// The ntime text of `unixSeconds` in the given encoding.
std::string NtimeText(int64_t unixSeconds, NtimeEncoding encoding);

// The canned job of a coin that uses the nine-parameter stratum notify
// (BTC, LTC, DCR). Its ntime, which the notifier fills in, comes between
// nbits and the clean-jobs flag. All texts are written as they are sent,
// without quotes.
struct StratumJob {
  std::string_view notifyId;  // the notify's "id": null or a fixed number
  std::string_view jobId;
  std::string_view prevHash;
  // The coinbase (for DCR the block header) before and after the extranonces.
  std::string_view part1;
  std::string_view part2;
  std::vector<std::string_view> branch;  // the merkle branch's hashes
  std::string_view version;
  std::string_view nbits;
  bool cleanJobs;
};

// The canned job of a coin that uses the Equihash notify (ZEC): the header
// fields directly, the ntime between the reserved field and nbits.
struct EquihashJob {
  std::string_view jobId;
  std::string_view version;
  std::string_view prevHash;
  std::string_view merkleRoot;
  std::string_view reserved;
  std::string_view nbits;
  bool cleanJobs;
};

// Renders the job into the profile's two notify halves.
void SetJob(Profile& profile, const StratumJob& job);
void SetJob(Profile& profile, const EquihashJob& job);

}  // namespace varnel::handler
