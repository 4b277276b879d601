// LineReader and LineWriter: the buffered halves of one device connection.
// The reader hands out one line at a time, line feed included; a line longer
// than its buffer is still read whole, up to kMaxLineBytes. It reads into a
// buffer shared by every reader of its thread, and keeps in a buffer of its
// own (taken from the pool only then) just what is left after the line it
// hands out: a device that sends a line and waits for the answer, the usual
// case, never needs one, so that a session touches no page of its own to
// read. The writer sends
// one whole message and its line feed per call, at once; what the kernel does
// not take goes through its buffer, which it takes from the pool only then:
// most sessions never need it. Once a write has failed, it keeps that error
// and every later write fails at once with it. Both refer to a socket owned
// by the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/handler/buffer_pool.h"

namespace varnel::handler {

namespace asio = boost::asio;

inline constexpr std::size_t kReadBufferBytes = kPooledBufferBytes;
inline constexpr std::size_t kWriteBufferBytes = kPooledBufferBytes;
// The longest line a device may send; a longer one ends its session.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket);

  // Reads up to and including the next line feed. On success `line` views the
  // line until the next call or until the caller next waits, whichever comes
  // first: it may lie in the thread's shared buffer, which the next read of
  // any reader of the thread overwrites. Fails with the read's error (bytes
  // without a line feed are then dropped) or when the line passes
  // kMaxLineBytes.
  asio::awaitable<Status> ReadLine(std::string_view& line);

  // ReadLine without waiting: true with `line` set when a whole line is
  // already buffered; false otherwise, with nothing consumed (ReadLine then
  // reads it). Most lines of a busy device are served this way.
  bool TryReadLine(std::string_view& line);

  // True when the last failure was a line past kMaxLineBytes.
  bool overflowed() const { return overflowed_; }

 private:
  // Keeps bytes read after the line being handed out, for the next calls.
  void Keep(const char* bytes, std::size_t size);
  Status Overflow();

  asio::ip::tcp::socket& socket_;
  PooledBuffer buffer_;    // empty until bytes must be kept
  std::size_t begin_ = 0;  // first kept byte not yet handed out
  std::size_t end_ = 0;    // one past the last kept byte
  // A line begun in an earlier read, as far as read; or the line just handed
  // out, when it was begun so.
  std::string long_;
  bool overflowed_ = false;
};

class LineWriter {
 public:
  explicit LineWriter(asio::ip::tcp::socket& socket);

  // The error kept from an earlier failed write; ok while none failed.
  const Status& error() const { return error_; }

  // Writes `message` and a line feed, and flushes. Returns the flush's result,
  // or at once the kept error of an earlier failure.
  asio::awaitable<Status> WriteLine(std::string_view message);

  // WriteLine without waiting: the result when the kernel took the whole
  // message at once (or the kept error). Empty otherwise; the caller must
  // then call WriteLine with the same message before any other, which sends
  // what is left of it (or all of it, when it did not fit the buffer).
  std::optional<Status> TryWriteLine(std::string_view message);

 private:
  // Sends buffer bytes [from, to): at once what the kernel takes, then waits
  // for the rest.
  asio::awaitable<Status> Flush(std::size_t from, std::size_t to);
  // Writes `parts` without waiting; returns how many bytes went out. A
  // failure is kept as the writer's error.
  std::size_t WriteNow(std::span<const asio::const_buffer> parts);
  // The write buffer, taken from the pool on first use.
  char* Buffer();

  asio::ip::tcp::socket& socket_;
  PooledBuffer buffer_;  // empty until a write needs it
  Status error_;
  // The unsent rest of a message that TryWriteLine could not finish.
  std::size_t pendingFrom_ = 0;
  std::size_t pendingTo_ = 0;
};

}  // namespace varnel::handler
