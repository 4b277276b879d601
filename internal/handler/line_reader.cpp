#include "internal/handler/line_reader.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <new>
#include <string>

namespace varnel::handler {

static_assert(kWaitBufferBytes < kReadBufferBytes && kReadBufferBytes <= kMaxLineBytes);

namespace {

// The first byte of a TLS record that carries a handshake message.
constexpr char kTlsHandshake = 0x16;

// "192.168.1.20:4028", or "[fe80::1]:4028"; an IPv4 device on the dual-stack
// listener shows its IPv4 address.
std::string PeerText(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket, LineBudget& budget)
    : socket_(socket), charge_(budget, socket.get_executor(), [&socket] {
        // The wait for the device ends; fill then finds the charge closed.
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }) {
  // The read that follows one that filled the small buffer must not wait.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
  resize(kWaitBufferBytes);
}

void LineReader::resize(std::size_t capacity) {
  const std::size_t kept = end_ - begin_;
  port::Block data = port::MakeBlock(capacity);
  if (!data) throw std::bad_alloc();
  if (kept > 0) std::memcpy(data.get(), data_.get() + begin_, kept);
  data_ = std::move(data);
  capacity_ = capacity;
  begin_ = 0;
  end_ = kept;
  charge();
}

void LineReader::charge() {
  charge_.Set(capacity_ > kWaitBufferBytes ? capacity_ : 0, end_ - begin_);
}

Status LineReader::refuse(std::string message) {
  refused_ = true;
  return Status::Error(std::move(message));
}

Status LineReader::overBudget() {
  boost::system::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  return refuse("unfinished lines of all devices past " + std::to_string(charge_.limit()) +
                " bytes; " + (ec ? std::string("a device") : PeerText(peer)) +
                " holds one of the longest (" + std::to_string(end_ - begin_) + " bytes)");
}

bool LineReader::TryReadLine(std::string_view& line) {
  const char* begin = data_.get() + begin_;
  const void* feed = std::memchr(begin + scanned_, '\n', end_ - begin_ - scanned_);
  if (feed == nullptr) {
    scanned_ = end_ - begin_;
    return false;
  }
  std::size_t length = static_cast<const char*>(feed) - begin + 1;
  begin_ += length;
  scanned_ = 0;
  line = std::string_view(begin, length);
  return true;
}

asio::awaitable<Status> LineReader::fill() {
  const std::size_t kept = end_ - begin_;
  std::size_t capacity = capacity_;
  if (kept * 2 > capacity_) {
    // A long line: room for at least as much again.
    capacity = std::min(std::max(capacity_ * 2, kReadBufferBytes), kMaxLineBytes);
  } else if (!filled_ && kept * 2 <= kWaitBufferBytes) {
    // The last read took all there was: the reader waits with the small
    // buffer.
    capacity = kWaitBufferBytes;
  }
  if (capacity != capacity_) {
    resize(capacity);
  } else if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
  }
  if (charge_.closed()) co_return overBudget();
  std::size_t room = capacity_ - end_;
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(data_.get() + end_, room),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (charge_.closed()) co_return overBudget();
  if (ec) co_return Status::Error(ec.message());
  filled_ = n == room;
  end_ += n;
  if (filled_ && capacity_ < kReadBufferBytes) {
    // The read filled the small buffer, so more may be waiting: what the
    // socket already holds is taken at once, without waiting, so that all
    // the lines the device sent ahead are answered in one write. A failure
    // here is met again by the next read, once these lines are served.
    resize(kReadBufferBytes);
    room = capacity_ - end_;
    n = socket_.read_some(asio::buffer(data_.get() + end_, room), ec);
    if (ec) n = 0;  // nothing more there (or a failure the next read meets)
    filled_ = n == room;
    end_ += n;
  }
  if (capacity_ > kWaitBufferBytes) charge();
  co_return Status::OK();
}

asio::awaitable<Status> LineReader::ReadFirst() {
  while (begin_ == end_) {
    Status read = co_await fill();
    if (!read.ok()) co_return read;
  }
  if (data_[begin_] == kTlsHandshake) {
    co_return refuse("connection opened with a TLS handshake, not stratum");
  }
  co_return Status::OK();
}

asio::awaitable<Status> LineReader::ReadLine(std::string_view& line) {
  while (!TryReadLine(line)) {
    // What is kept holds no line feed: it begins the next line.
    if (end_ - begin_ >= kMaxLineBytes) {
      co_return refuse("received line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    Status read = co_await fill();
    if (!read.ok()) co_return read;
  }
  co_return Status::OK();
}

}  // namespace varnel::handler
