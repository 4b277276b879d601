// LineReader: the receiving half of one device connection. It hands out one
// line at a time, line feed included; a line longer than its buffer is still
// read whole, up to kMaxLineBytes.
//
// It keeps one buffer: the bytes it has read and not yet handed out sit at
// its front, and each read appends at its back. The buffer is small while the
// device is quiet (kWaitBufferBytes, which holds a device's usual request
// whole), grows when a read fills it, and shrinks back before the reader
// waits for the device again. Its size changes in one place only (resize).
//
// A read that fills the small buffer is followed at once by a read without
// waiting of what the socket already holds, into the grown buffer: a device
// that sends many lines ahead gets the answers to all of them in one write.
//
// Before the first line, ReadFirst waits for the connection's first bytes and
// refuses a connection that opens with a TLS handshake.
//
// The grown buffer (any size beyond kWaitBufferBytes) is what the reader
// keeps for an unfinished line: it is charged to the process's LineBudget,
// and a reader the budget closes fails like one whose line passed the bound.
//
// It refers to a socket owned by the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/status.h"
#include "internal/handler/line_budget.h"
#include "internal/port/blocks.h"

namespace varnel::handler {

namespace asio = boost::asio;

// The buffer's size while the reader waits for the device: a device's
// subscribe, authorize and most submits fit whole.
inline constexpr std::size_t kWaitBufferBytes = 256;
// What the buffer grows to first when a read fills it (a ZEC submit, about
// 3 KB, fits); it doubles from there for longer lines.
inline constexpr std::size_t kReadBufferBytes = 4096;
// The longest line a device may send; a longer one ends its session.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket, LineBudget& budget = LineBudget::Process());
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits for the connection's first bytes. Fails with the read's error, or
  // when the first byte is 0x16, the record type that opens a TLS handshake,
  // which no stratum line begins with: a client that tries TLS first then
  // falls back to plain TCP at once instead of waiting out its handshake.
  // Called once, before the first line is taken.
  asio::awaitable<Status> ReadFirst();

  // Reads up to and including the next line feed. On success `line` views the
  // line until the next call of ReadLine. Fails with the read's error (bytes
  // without a line feed are then dropped), when the line passes
  // kMaxLineBytes, or when the line budget closes the connection for one of
  // the longest unfinished lines.
  asio::awaitable<Status> ReadLine(std::string_view& line);

  // ReadLine without waiting: true with `line` set when a whole line is
  // already buffered; false otherwise, with nothing consumed. Most lines of a
  // busy device are served this way. A line handed out here stays valid
  // until the next ReadLine.
  bool TryReadLine(std::string_view& line);

  // True when the last failure was the reader's own refusal, not the
  // connection's: a TLS handshake, a line past kMaxLineBytes, or one of the
  // longest unfinished lines when all of them passed the line budget.
  bool refused() const { return refused_; }

  // The buffer's present size.
  std::size_t capacity() const { return capacity_; }

 private:
  // Reads behind the bytes kept, after making room: once, waiting for the
  // device, and when that read filled the small buffer, once more without
  // waiting.
  asio::awaitable<Status> fill();
  // Gives the buffer `capacity` bytes, with the kept bytes moved to its
  // front: the one place where the buffer grows or shrinks.
  void resize(std::size_t capacity);
  Status refuse(std::string message);
  Status overBudget();
  // Reports the grown buffer and the unfinished line's length to the budget.
  void charge();

  asio::ip::tcp::socket& socket_;
  port::Block data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first kept byte not yet handed out
  std::size_t scanned_ = 0;  // kept bytes from begin_ known to hold no line feed
  std::size_t end_ = 0;      // one past the last kept byte
  bool filled_ = false;      // whether the last read filled the room it was given
  bool refused_ = false;
  LineCharge charge_;
};

}  // namespace varnel::handler
