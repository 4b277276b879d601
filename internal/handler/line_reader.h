// LineReader: the receiving half of one device connection. It hands out one
// line at a time, line feed included; a line longer than its buffers is still
// read whole, up to kMaxLineBytes.
//
// It waits for the device through Asio with a small buffer of its own (the
// wait buffer), which holds a device's usual request whole. Asio reads at
// once only while the socket may hold bytes (before the first read, and after
// one that filled the buffer); once a read has emptied the socket, the next
// one waits in the event loop's wait set as it stands, with no system call
// until bytes come. A read that fills the small buffer goes on at once into a
// pooled buffer, taken from the pool only then and given back before the
// next wait, once nothing in it is needed: a device that sends a line and
// waits for the answer, the usual case, never needs one.
//
// What it keeps for an unfinished line (the assembled line's capacity, and
// the pooled buffer while it waits with one) is charged to the process's
// LineBudget; a reader the budget closes fails like one whose line passed
// the bound.
//
// It refers to a socket owned by the session.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/handler/buffer_pool.h"
#include "internal/handler/line_budget.h"

namespace varnel::handler {

namespace asio = boost::asio;

inline constexpr std::size_t kReadBufferBytes = kPooledBufferBytes;
// The buffer a reader waits for the device with: a device's subscribe and authorize fit whole, and
// most submits (a ZEC submit, about 3 KB, goes on into the pooled buffer).
// Its size makes the whole reader 256 bytes, one of the allocator's size
// classes, which the sessions' other small objects share.
inline constexpr std::size_t kWaitBufferBytes = 176;
// The longest line a device may send; a longer one ends its session.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket, LineBudget& budget = LineBudget::Process());
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads up to and including the next line feed. On success `line` views the
  // line until the next call of ReadLine or TryReadLine. Fails with the
  // read's error (bytes without a line feed are then dropped), when the line
  // passes kMaxLineBytes, or when the connection opens with a TLS handshake.
  asio::awaitable<Status> ReadLine(std::string_view& line);

  // ReadLine without waiting: true with `line` set when a whole line is
  // already buffered; false otherwise, with nothing consumed (ReadLine then
  // reads it). Most lines of a busy device are served this way.
  bool TryReadLine(std::string_view& line);

  // True when the last failure was the reader's own refusal, not the
  // connection's: a line past kMaxLineBytes, a connection the line budget
  // closed for one of the longest unfinished lines, or a connection whose first byte
  // is 0x16, the record type that opens a TLS handshake, which no stratum
  // line begins with. A client that tries TLS first then falls back to plain
  // TCP at once instead of waiting out its handshake.
  bool refused() const { return refused_; }

 private:
  // Hands out the first line of `size` bytes read at `read` (waitBuffer_ or
  // buffer_), or takes them all into assembled_ when they hold no line feed (then
  // false). What follows the line is kept.
  bool TakeLine(char* read, std::size_t size, std::string_view& line);
  Status Overflow();
  Status OverBudget();
  // Charges what is kept now for the unfinished line to the budget.
  void Charge();
  // Where the kept bytes are: in waitBuffer_ when end_ lies within it, else in
  // buffer_.
  const char* kept() const {
    return end_ > waitBuffer_.size() ? buffer_.get() : waitBuffer_.data();
  }

  asio::ip::tcp::socket& socket_;
  std::size_t begin_ = 0;  // first kept byte not yet handed out
  std::size_t end_ = 0;    // one past the last kept byte
  PooledBuffer buffer_;    // while a read goes on past waitBuffer_, and what it read is needed
  // A line begun in an earlier read, as far as read; or the line just handed
  // out, when it was begun so.
  std::string assembled_;
  LineCharge charge_;
  bool refused_ = false;
  bool readAny_ = false;  // whether a read has brought any bytes yet
  // What the wait for the device reads.
  std::array<char, kWaitBufferBytes> waitBuffer_;
};

}  // namespace varnel::handler
