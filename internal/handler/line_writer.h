// LineWriter: the sending half of one device connection. Each call sends one
// whole message and its line feed: what the kernel takes at once goes
// straight from the message, and only the rest is copied to the writer's
// buffer, taken from the pool then (most sessions never need it), and waited
// for. Once a write has failed, the writer keeps that error and every later
// write fails at once with it.
//
// It refers to a socket owned by the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "internal/base/status.h"
#include "internal/handler/buffer_pool.h"

namespace varnel::handler {

namespace asio = boost::asio;

inline constexpr std::size_t kWriteBufferBytes = kPooledBufferBytes;

class LineWriter {
 public:
  explicit LineWriter(asio::ip::tcp::socket& socket);

  // The error kept from an earlier failed write; ok while none failed.
  const Status& error() const { return error_; }

  // Writes `message` and a line feed, and flushes. Returns the flush's result,
  // or at once the kept error of an earlier failure.
  asio::awaitable<Status> WriteLine(std::string_view message);

 private:
  // Sends buffer bytes [0, size): at once what the kernel takes, then waits
  // for the rest.
  asio::awaitable<Status> Flush(std::size_t size);
  // Writes `parts` without waiting; returns how many bytes went out. A
  // failure is kept as the writer's error.
  std::size_t WriteNow(std::span<const asio::const_buffer> parts);
  // The write buffer, taken from the pool on first use.
  char* Buffer();

  asio::ip::tcp::socket& socket_;
  PooledBuffer buffer_;  // empty until a write needs it
  Status error_;
};

}  // namespace varnel::handler
