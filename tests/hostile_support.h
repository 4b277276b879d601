// Helpers of the hostile-device tests: the four coin profiles, the requests a
// device sends, and the texts a session answers with, written out per coin.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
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

// The texts each coin answers with, written out. `id` is the request's id as
// the reply writes it ("7", "-1", "\"auth\""); every text ends with its line
// feed.
struct CoinTexts {
  std::string_view coin;
  std::string_view subscribed;      // the subscribe reply after {"id":<id>
  std::string_view afterAuthorize;  // the follow-up after {"id":<id>, or whole
  bool followUpHasId;
};

inline constexpr CoinTexts kCoinTexts[] = {
    {"btc",
     R"(,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})",
     R"(,"method":"mining.set_difficulty","params":[65536]})", true},
    {"ltc",
     R"(,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null})",
     R"(,"method":"mining.set_difficulty","params":[262144]})", true},
    {"dcr",
     R"(,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null})",
     R"(,"method":"mining.set_difficulty","params":[16384]})", true},
    {"zec", R"(,"result":[null,"0000000090695dfb"],"error":null})",
     R"({"id":null,"method":"mining.set_target","params":["00001fffff000000000000000000000000000000000000000000000000000000"]})",
     false},
};

inline const CoinTexts& TextsOf(const handler::Profile& coin) {
  for (const CoinTexts& texts : kCoinTexts) {
    if (texts.coin == coin.coin) return texts;
  }
  std::abort();  // a coin these tests do not know
}

inline std::string WithId(std::string_view id, std::string_view rest) {
  return "{\"id\":" + std::string(id) + std::string(rest) + "\n";
}

inline std::string Subscribed(const handler::Profile& coin, std::string_view id) {
  return WithId(id, TextsOf(coin).subscribed);
}

inline std::string Authorized(std::string_view id) {
  return WithId(id, R"(,"result":true,"error":null})");
}

inline std::string AfterAuthorize(const handler::Profile& coin, std::string_view id) {
  const CoinTexts& texts = TextsOf(coin);
  if (!texts.followUpHasId) return std::string(texts.afterAuthorize) + "\n";
  return WithId(id, texts.afterAuthorize);
}

inline std::string Submitted(std::string_view id) {
  return WithId(id, R"(,"error":null,"result":true})");
}

inline std::string Configured(std::string_view id) {
  return WithId(
      id, R"(,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"},"error":null})");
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
  EXPECT_EQ(NextReply(device, coin, limit), Subscribed(coin, std::to_string(id))) << coin.coin;
}

inline void ExpectAllServed(const std::array<uint16_t, 4>& ports,
                            std::chrono::milliseconds limit = 20s) {
  for (size_t i = 0; i < ports.size(); ++i) ExpectServed(ports[i], *Coins()[i], 77, limit);
}

}  // namespace varnel::hostile
