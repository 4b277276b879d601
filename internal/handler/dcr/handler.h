// The DCR miner session: the DCR profile (reply texts, difficulty, canned
// job, time encoding) on the shared session, and the DCR HandleMaker used by
// the listener on port 9002.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "internal/handler/profile.h"
#include "pkg/server/job.h"

namespace varnel::handler::dcr {

const handler::Profile& Profile();

// Wraps an accepted DCR device connection in a new session.
std::unique_ptr<server::Handler> HandleMaker(boost::asio::ip::tcp::socket conn);

}  // namespace varnel::handler::dcr
