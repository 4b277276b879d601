// LineReader and LineWriter: the buffered halves of one device connection.
//
// The reader hands out one line at a time, line feed included; a line longer
// than its buffers is still read whole, up to kMaxLineBytes. It reads through
// Asio into a small buffer inside the reader, which holds a device's usual
// request whole. Asio reads at once only while the socket may hold bytes
// (before the first read, and after one that filled the buffer); once a read
// has emptied the socket, the next one waits in the event loop's wait set as
// it stands, with no system call until bytes come. A read that fills the
// small buffer goes on at once into a buffer shared by every reader of its
// thread. What is left after the line handed out stays in the small buffer
// when it fits, and goes to a pooled buffer (taken from the pool only then)
// when it does not: a device that sends a line and waits for the answer, the
// usual case, never needs one.
//
// The writer sends one whole message and its line feed per call, at once;
// what the kernel does not take goes through its buffer, which it takes from
// the pool only then: most sessions never need it. Once a write has failed,
// it keeps that error and every later write fails at once with it.
//
// Both refer to a socket owned by the session.
#pragma once

#include <array>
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
// A reader's own buffer: a device's subscribe and authorize fit whole, and
// most submits (a ZEC solution makes a submit about 3 KB: it goes on into
// the thread's buffer). With it a reader is 256 bytes, an allocation size
// whose memory goes back with the rest of the sessions' after a departure; a
// 256-byte buffer made it 336 bytes, and a 384-byte slot kept 4.7 MB of
// 19,500 departed sessions' pages resident.
inline constexpr std::size_t kOwnReadBytes = 176;
// The longest line a device may send; a longer one ends its session.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the next line feed. On success `line` views the
  // line until the next call or until the caller next waits, whichever comes
  // first: it may lie in the thread's shared buffer, which the next read of
  // any reader of the thread overwrites. Fails with the read's error (bytes
  // without a line feed are then dropped), when the line passes
  // kMaxLineBytes, or when the connection opens with a TLS handshake.
  asio::awaitable<Status> ReadLine(std::string_view& line);

  // ReadLine without waiting: true with `line` set when a whole line is
  // already buffered; false otherwise, with nothing consumed (ReadLine then
  // reads it). Most lines of a busy device are served this way.
  bool TryReadLine(std::string_view& line);

  // True when the last failure was the reader's own refusal, not the
  // connection's: a line past kMaxLineBytes, or a connection whose first byte
  // is 0x16, the record type that opens a TLS handshake, which no stratum
  // line begins with. A client that tries TLS first then falls back to plain
  // TCP at once instead of waiting out its handshake.
  bool refused() const { return refused_; }

 private:
  // Hands out the first line of `size` bytes read at `read`, or takes them
  // all into long_ when they hold no line feed (then false). What follows the
  // line is kept; it already is when `read` is the own buffer.
  bool TakeLine(char* read, std::size_t size, std::string_view& line);
  // Keeps bytes read after the line being handed out, for the next calls.
  void Keep(const char* bytes, std::size_t size);
  Status Overflow();
  // Where the kept bytes are: in own_ when they fit there, else in buffer_.
  const char* kept() const { return end_ > own_.size() ? buffer_.get() : own_.data(); }

  asio::ip::tcp::socket& socket_;
  std::size_t begin_ = 0;  // first kept byte not yet handed out
  std::size_t end_ = 0;    // one past the last kept byte
  PooledBuffer buffer_;    // empty until more bytes must be kept than own_ holds
  // A line begun in an earlier read, as far as read; or the line just handed
  // out, when it was begun so.
  std::string long_;
  bool refused_ = false;
  bool readAny_ = false;                 // whether a read has brought any bytes yet
  std::array<char, kOwnReadBytes> own_;  // what the wait for the device reads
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
