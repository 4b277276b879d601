// The ZEC miner session: the ZEC profile (reply texts, difficulty, canned
// job, time encoding) on the shared session, and the ZEC HandleMaker used by
// the listener on port 9003.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "internal/handler/profile.h"
#include "pkg/server/job.h"

namespace varnel::handler::zec {

const handler::Profile& Profile();

// Wraps an accepted ZEC device connection in a new session.
std::unique_ptr<server::Handler> HandleMaker(boost::asio::ip::tcp::socket conn);

}  // namespace varnel::handler::zec
