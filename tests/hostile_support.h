// Helpers of the hostile-device tests: the four coin profiles, the requests a
// device sends, and the texts a session may answer with under a fixed clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handler/coins.h"
#include "internal/handler/profile.h"
#include "test_support.h"

namespace varnel::hostile {

using namespace std::chrono_literals;

// Every session of these tests stamps its jobs with this time.
inline constexpr int64_t kClock = 1562655005;

// The coins' profiles, in start order.
inline const std::array<const handler::Profile*, handler::kCoins.size()>& Coins() {
  static const auto coins = [] {
    std::array<const handler::Profile*, handler::kCoins.size()> profiles{};
    for (size_t i = 0; i < profiles.size(); ++i) profiles[i] = &handler::kCoins[i].profile();
    return profiles;
  }();
  return coins;
}

inline std::string Request(int64_t id, std::string_view method, std::string_view params = "[]") {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}\n";
}

// The job notify of `coin` at kClock, line feed included.
inline std::string Notify(const handler::Profile& coin) {
  return coin.notifyBeforeNtime + handler::NtimeText(kClock, coin.ntime) + coin.notifyAfterNtime +
         "\n";
}

inline std::string Reply(std::string_view text, int64_t id) {
  return handler::FormatReply(text, id) + "\n";
}

// The messages a session sends for one decoded request, in order.
inline std::vector<std::string> Replies(const handler::Profile& coin, std::string_view method,
                                        int64_t id) {
  if (method == "mining.subscribe") return {Reply(coin.subscribeReply, id)};
  if (method == "mining.authorize") {
    return {Reply(coin.authorizeReply, id), Reply(coin.afterAuthorize, id)};
  }
  if (method == "mining.submit") return {Reply(coin.submitReply, id)};
  if (method == "mining.configure") return {Reply(handler::kConfigureReply, id)};
  return {};
}

// The next line that is not the job notify. A notify on the way must be the
// whole canned job; anything else is handed back for the caller to compare.
inline std::optional<std::string> NextReply(testing::Client& device, const handler::Profile& coin,
                                            std::chrono::milliseconds limit = 20s) {
  const std::string notify = Notify(coin);
  for (;;) {
    auto line = device.ReadLine(limit);
    if (!line || *line != notify) return line;
  }
}

// Connects a new device to `port`, subscribes and checks the answer, which
// must come within `limit`.
inline void ExpectServed(uint16_t port, const handler::Profile& coin, int64_t id = 77,
                         std::chrono::milliseconds limit = 20s) {
  testing::Client device(port);
  ASSERT_TRUE(device.connected()) << coin.coin << " port " << port;
  device.Send(Request(id, "mining.subscribe", R"(["cgminer/4.11.1"])"));
  EXPECT_EQ(NextReply(device, coin, limit), Reply(coin.subscribeReply, id)) << coin.coin;
}

inline void ExpectAllServed(const std::array<uint16_t, 4>& ports,
                            std::chrono::milliseconds limit = 20s) {
  for (size_t i = 0; i < ports.size(); ++i) ExpectServed(ports[i], *Coins()[i], 77, limit);
}

}  // namespace varnel::hostile
