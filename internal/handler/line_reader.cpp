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

// The buffer every reader of a thread reads into. A line handed out from it
// is used before its session next waits, so one per thread suffices.
char* ThreadReadBuffer() {
  alignas(64) static thread_local char buffer[kReadBufferBytes];
  return buffer;
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket) : socket_(socket) {
  // Reads take what is there and wait only when nothing is.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

bool LineReader::TryReadLine(std::string_view& line) {
  long_.clear();
  if (begin_ == end_) return false;
  const char* begin = buffer_.get() + begin_;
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
  if (!buffer_) buffer_ = AcquireBuffer();
  std::memcpy(buffer_.get(), bytes, size);
  end_ = size;
}

Status LineReader::Overflow() {
  overflowed_ = true;
  return Status::Error("received line longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

asio::awaitable<Status> LineReader::ReadLine(std::string_view& line) {
  if (TryReadLine(line)) co_return Status::OK();
  // What is kept holds no line feed: it begins the next line.
  long_.append(buffer_.get() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  if (long_.size() > kMaxLineBytes) co_return Overflow();
  char* const read = ThreadReadBuffer();
  for (;;) {
    // Whatever is there, at once; a wait for the device only when nothing is.
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(read, kReadBufferBytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Status::Error(ec.message());
      continue;
    }
    if (ec) co_return Status::Error(ec.message());
    const void* feed = std::memchr(read, '\n', n);
    if (feed == nullptr) {
      long_.append(read, n);
      if (long_.size() > kMaxLineBytes) co_return Overflow();
      continue;
    }
    std::size_t length = static_cast<const char*>(feed) - read + 1;
    if (long_.empty()) {
      line = std::string_view(read, length);
    } else {
      long_.append(read, length);
      line = long_;
    }
    Keep(read + length, n - length);
    if (line.size() > kMaxLineBytes) co_return Overflow();
    co_return Status::OK();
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
