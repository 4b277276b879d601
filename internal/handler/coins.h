// The coins this program serves, in start order (which is also the order of
// the window's rows): each with its name, its port, its profile and its
// HandleMaker. Every place that needs the coins (the entry, the window, the
// benchmark's server, tests and fuzz targets) takes them from kCoins.
//
// Each coin's own unit, internal/handler/<coin>/profile.cpp, holds only its
// profile data (NewProfile); the session that serves it is the shared one.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/handler/profile.h"
#include "internal/handler/session.h"
#include "pkg/server/job.h"

namespace varnel::handler {

inline constexpr int64_t btcPort = 9000;
inline constexpr int64_t ltcPort = 9001;
inline constexpr int64_t dcrPort = 9002;
inline constexpr int64_t zecPort = 9003;

// Defined by each coin's unit: the coin's profile, built once on first use.
namespace btc {
Profile NewProfile();
}
namespace ltc {
Profile NewProfile();
}
namespace dcr {
Profile NewProfile();
}
namespace zec {
Profile NewProfile();
}

// The profile a coin's NewProfile builds, made once.
template <Profile (*make)()>
const Profile& ProfileOf() {
  static const Profile profile = make();
  return profile;
}

// A coin's HandleMaker: wraps an accepted connection in a new session of the
// coin's profile. It only records the connection.
template <Profile (*make)()>
std::unique_ptr<server::Handler> HandleMakerOf(boost::asio::ip::tcp::socket conn) {
  return NewHandle(ProfileOf<make>(), std::move(conn));
}

struct Coin {
  std::string_view name;  // as the window shows it: "BTC", ...
  int64_t port;
  const Profile& (*profile)();
  std::unique_ptr<server::Handler> (*HandleMaker)(boost::asio::ip::tcp::socket conn);
};

template <Profile (*make)()>
constexpr Coin MakeCoin(std::string_view name, int64_t port) {
  return {name, port, &ProfileOf<make>, &HandleMakerOf<make>};
}

inline constexpr std::array<Coin, 4> kCoins = {
    MakeCoin<btc::NewProfile>("BTC", btcPort),
    MakeCoin<ltc::NewProfile>("LTC", ltcPort),
    MakeCoin<dcr::NewProfile>("DCR", dcrPort),
    MakeCoin<zec::NewProfile>("ZEC", zecPort),
};

}  // namespace varnel::handler
