#include "internal/handler/line_reader.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/port/socket.h"

namespace varnel::handler {

namespace {

static_assert(kOwnReadBytes < kReadBufferBytes);

// The first byte of a TLS record that carries a handshake message.
constexpr char kTlsHandshake = 0x16;

// The buffer every reader of a thread reads into. A line handed out from it
// is used before its session next waits, so one per thread suffices.
char* ThreadReadBuffer() {
  alignas(64) static thread_local char buffer[kReadBufferBytes];
  return buffer;
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket) : socket_(socket) {
  // A read that filled the own buffer goes on without waiting.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

bool LineReader::TryReadLine(std::string_view& line) {
  long_.clear();
  if (begin_ == end_) return false;
  const char* begin = kept() + begin_;
  const void* feed = std::memchr(begin, '\n', end_ - begin_);
  if (feed == nullptr) return false;
  // A kept line is never longer than the buffer, so within the bound.
  std::size_t length = static_cast<const char*>(feed) - begin + 1;
  begin_ += length;
  line = std::string_view(begin, length);
  return true;
}

void LineReader::Keep(const char* bytes, std::size_t size) {
  begin_ = end_ = 0;
  if (size == 0) return;
  char* to = own_.data();
  if (size > own_.size()) {
    if (!buffer_) buffer_ = AcquireBuffer();
    to = buffer_.get();
  }
  std::memcpy(to, bytes, size);
  end_ = size;
}

Status LineReader::Overflow() {
  refused_ = true;
  return Status::Error("received line longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

bool LineReader::TakeLine(char* read, std::size_t size, std::string_view& line) {
  const void* feed = std::memchr(read, '\n', size);
  if (feed == nullptr) {
    long_.append(read, size);
    return false;
  }
  std::size_t length = static_cast<const char*>(feed) - read + 1;
  if (long_.empty()) {
    line = std::string_view(read, length);
  } else {
    long_.append(read, length);
    line = long_;
  }
  if (read == own_.data()) {
    begin_ = length;
    end_ = size;
  } else {
    Keep(read + length, size - length);
  }
  return true;
}

asio::awaitable<Status> LineReader::ReadLine(std::string_view& line) {
  if (TryReadLine(line)) co_return Status::OK();
  // What is kept holds no line feed: it begins the next line.
  long_.append(kept() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  if (long_.size() > kMaxLineBytes) co_return Overflow();
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(own_),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Status::Error(ec.message());
    if (!readAny_) {
      readAny_ = true;
      if (own_[0] == kTlsHandshake) {
        refused_ = true;
        co_return Status::Error("connection opened with a TLS handshake, not stratum");
      }
    }
    char* read = own_.data();
    if (n == own_.size()) {
      // More may be waiting: it is read at once, behind these bytes, into the
      // thread's buffer. A failure here is met again by the next read.
      read = ThreadReadBuffer();
      std::memcpy(read, own_.data(), n);
      std::size_t more = socket_.read_some(asio::buffer(read + n, kReadBufferBytes - n), ec);
      if (!ec) n += more;
    }
    bool taken = TakeLine(read, n, line);
    // long_ holds the line when it was begun in an earlier read, and the
    // unfinished line otherwise; a line read whole is shorter than the buffer.
    if (long_.size() > kMaxLineBytes) co_return Overflow();
    if (taken) co_return Status::OK();
  }
}

LineWriter::LineWriter(asio::ip::tcp::socket& socket) : socket_(socket) {
  // Flush writes straight away and waits only for what the kernel does not
  // take at once.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

asio::awaitable<Status> LineWriter::WriteLine(std::string_view message) {
  if (!error_.ok()) co_return error_;
  if (pendingTo_ != 0) {  // the rest of the message TryWriteLine began
    std::size_t from = pendingFrom_, to = pendingTo_;
    pendingFrom_ = pendingTo_ = 0;
    co_return co_await Flush(from, to);
  }
  // Messages are far shorter than the buffer; a longer one goes out in
  // buffer-sized pieces.
  char* buffer = Buffer();
  std::size_t used = 0;
  auto put = [&](std::string_view part) -> std::string_view {
    std::size_t n = std::min(part.size(), kWriteBufferBytes - used);
    std::memcpy(buffer + used, part.data(), n);
    used += n;
    return part.substr(n);
  };
  while (!message.empty()) {
    message = put(message);
    if (used == kWriteBufferBytes) {
      Status flushed = co_await Flush(0, used);
      if (!flushed.ok()) co_return flushed;
      used = 0;
    }
  }
  put("\n");
  co_return co_await Flush(0, used);
}

std::optional<Status> LineWriter::TryWriteLine(std::string_view message) {
  if (!error_.ok()) return error_;
  std::size_t total = message.size() + 1;
  if (total > kWriteBufferBytes) return std::nullopt;
  // The message and its line feed go out in one write straight from where
  // they are; only what the kernel does not take is copied to the buffer.
  // Most messages thus never touch it, which spares a copy per message and
  // the first touch of a fresh buffer page per session.
  static constexpr char kLineFeed = '\n';
  std::array<asio::const_buffer, 2> parts{asio::buffer(message.data(), message.size()),
                                          asio::buffer(&kLineFeed, 1)};
  std::size_t written = WriteNow(parts);
  if (!error_.ok()) return error_;
  if (written == total) return Status::OK();
  std::size_t rest = total - written;
  char* buffer = Buffer();
  if (written < message.size()) std::memcpy(buffer, message.data() + written, rest - 1);
  buffer[rest - 1] = kLineFeed;
  pendingFrom_ = 0;
  pendingTo_ = rest;
  return std::nullopt;
}

char* LineWriter::Buffer() {
  if (!buffer_) buffer_ = AcquireBuffer();
  return buffer_.get();
}

std::size_t LineWriter::WriteNow(std::span<const asio::const_buffer> parts) {
  boost::system::error_code ec;
  std::size_t written = port::WriteNow(socket_, parts, ec);
  if (ec) error_ = Status::Error("write: " + ec.message());
  return written;
}

asio::awaitable<Status> LineWriter::Flush(std::size_t from, std::size_t to) {
  const asio::const_buffer part = asio::buffer(buffer_.get() + from, to - from);
  std::size_t written = WriteNow({&part, 1});
  if (error_.ok() && from + written < to) {
    boost::system::error_code ec;
    co_await asio::async_write(socket_,
                               asio::buffer(buffer_.get() + from + written, to - from - written),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) error_ = Status::Error("write: " + ec.message());
  }
  co_return error_;
}

}  // namespace varnel::handler
