// LineWriter: the sending half of one device connection. Each call sends
// whole messages, each with its line feed, and returns once all of it went
// out: what the kernel takes at once goes straight from the caller's text,
// and the rest is written from there as the kernel takes it. Once a write has
// failed, the writer keeps that error and every later write fails at once
// with it.
//
// It refers to a socket owned by the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "internal/base/status.h"

namespace varnel::handler {

namespace asio = boost::asio;

class LineWriter {
 public:
  explicit LineWriter(asio::ip::tcp::socket& socket);

  // The error kept from an earlier failed write; ok while none failed.
  const Status& error() const { return error_; }

  // Sends `lines`, one or more messages each ending in its line feed. The
  // caller keeps `lines` as it is until the write returns. Returns the
  // write's result, or at once the kept error of an earlier failure.
  asio::awaitable<Status> Write(std::string_view lines);

 private:
  asio::ip::tcp::socket& socket_;
  Status error_;
};

}  // namespace varnel::handler
