#include "internal/handler/line_writer.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "internal/port/socket.h"

namespace varnel::handler {

LineWriter::LineWriter(asio::ip::tcp::socket& socket) : socket_(socket) {
  // Writes go out straight away and wait only for what the kernel does not
  // take at once.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

asio::awaitable<Status> LineWriter::WriteLine(std::string_view message) {
  if (!error_.ok()) co_return error_;
  static constexpr char kLineFeed = '\n';
  if (message.size() < kWriteBufferBytes) {
    // The message and its line feed go out in one write from where they
    // are; only what the kernel does not take is copied to the buffer.
    std::array<asio::const_buffer, 2> parts{asio::buffer(message.data(), message.size()),
                                            asio::buffer(&kLineFeed, 1)};
    std::size_t written = WriteNow(parts);
    if (!error_.ok()) co_return error_;
    std::size_t rest = message.size() + 1 - written;
    if (rest == 0) co_return Status::OK();
    char* buffer = Buffer();
    if (written < message.size()) std::memcpy(buffer, message.data() + written, rest - 1);
    buffer[rest - 1] = kLineFeed;
    co_return co_await Flush(rest);
  }
  // A message longer than the buffer goes out in buffer-sized pieces.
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
      Status flushed = co_await Flush(used);
      if (!flushed.ok()) co_return flushed;
      used = 0;
    }
  }
  put(std::string_view(&kLineFeed, 1));
  co_return co_await Flush(used);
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

asio::awaitable<Status> LineWriter::Flush(std::size_t size) {
  const asio::const_buffer part = asio::buffer(buffer_.get(), size);
  std::size_t written = WriteNow({&part, 1});
  if (error_.ok() && written < size) {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(buffer_.get() + written, size - written),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) error_ = Status::Error("write: " + ec.message());
  }
  co_return error_;
}

}  // namespace varnel::handler
