#include "internal/handler/line_reader.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "internal/port/socket.h"

namespace varnel::handler {

static_assert(kWaitBufferBytes < kReadBufferBytes);

namespace {

// The first byte of a TLS record that carries a handshake message.
constexpr char kTlsHandshake = 0x16;
// What an empty string holds without memory of its own.
const std::size_t kInlineBytes = std::string().capacity();

// "192.168.1.20:4028", or "[fe80::1]:4028"; an IPv4 device on the dual-stack
// listener shows its IPv4 address.
std::string PeerText(const asio::ip::tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(peer.port());
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket, LineBudget& budget)
    : socket_(socket), charge_(budget, socket.get_executor(), [&socket] {
        // The wait for the device ends; ReadLine then finds the charge closed.
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }) {
  // A read that filled the wait buffer goes on without waiting.
  boost::system::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

bool LineReader::TryReadLine(std::string_view& line) {
  if (assembled_.capacity() > kInlineBytes) {
    // A line begun in an earlier read was handed out: what held it goes.
    std::string().swap(assembled_);
    Charge();
  } else {
    assembled_.clear();
  }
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

void LineReader::Charge() {
  std::size_t held = assembled_.capacity() > kInlineBytes ? assembled_.capacity() : 0;
  if (buffer_) held += kReadBufferBytes;
  charge_.Set(held);
}

Status LineReader::OverBudget() {
  refused_ = true;
  boost::system::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  std::string address = ec ? "a device" : PeerText(peer);
  return Status::Error("unfinished lines of all devices past " + std::to_string(charge_.limit()) +
                       " bytes; " + address + " holds one of " + "the longest (" +
                       std::to_string(charge_.charged()) + " bytes)");
}

Status LineReader::Overflow() {
  refused_ = true;
  return Status::Error("received line longer than " + std::to_string(kMaxLineBytes) + " bytes");
}

bool LineReader::TakeLine(char* read, std::size_t size, std::string_view& line) {
  const void* feed = std::memchr(read, '\n', size);
  if (feed == nullptr) {
    assembled_.append(read, size);
    return false;
  }
  std::size_t length = static_cast<const char*>(feed) - read + 1;
  if (assembled_.empty()) {
    line = std::string_view(read, length);
  } else {
    assembled_.append(read, length);
    line = assembled_;
  }
  std::size_t rest = size - length;
  if (read == waitBuffer_.data() || rest > waitBuffer_.size()) {
    // Kept where it was read; kept() finds it there, since only what was
    // read past waitBuffer_ ends beyond it.
    begin_ = length;
    end_ = size;
  } else {
    // What little follows a line read into buffer_ moves to waitBuffer_, so that
    // buffer_ can go back to the pool at the next read.
    std::memcpy(waitBuffer_.data(), read + length, rest);
    begin_ = 0;
    end_ = rest;
  }
  return true;
}

asio::awaitable<Status> LineReader::ReadLine(std::string_view& line) {
  if (TryReadLine(line)) co_return Status::OK();
  // What is kept holds no line feed: it begins the next line.
  assembled_.append(kept() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  // Nothing in the pooled buffer is needed any more.
  buffer_.reset();
  if (assembled_.size() > kMaxLineBytes) co_return Overflow();
  for (;;) {
    Charge();
    if (charge_.closed()) co_return OverBudget();
    boost::system::error_code ec;
    char* read = buffer_ ? buffer_.get() : waitBuffer_.data();
    std::size_t room = buffer_ ? kReadBufferBytes : waitBuffer_.size();
    std::size_t n = co_await socket_.async_read_some(asio::buffer(read, room),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (charge_.closed()) co_return OverBudget();
    if (ec) co_return Status::Error(ec.message());
    if (!readAny_) {
      readAny_ = true;
      if (read[0] == kTlsHandshake) {
        refused_ = true;
        co_return Status::Error("connection opened with a TLS handshake, not stratum");
      }
    }
    if (n == waitBuffer_.size() && read == waitBuffer_.data()) {
      // More may be waiting: it is read at once, behind these bytes, into
      // the pooled buffer. A failure here is met again by the next read.
      buffer_ = AcquireBuffer();
      read = buffer_.get();
      std::memcpy(read, waitBuffer_.data(), n);
      std::size_t more = socket_.read_some(asio::buffer(read + n, kReadBufferBytes - n), ec);
      if (!ec) n += more;
    }
    bool taken = TakeLine(read, n, line);
    // assembled_ holds the line when it was begun in an earlier read, and the
    // unfinished line otherwise; a line read whole is shorter than the buffer.
    if (assembled_.size() > kMaxLineBytes) co_return Overflow();
    if (taken) co_return Status::OK();
  }
}

}  // namespace varnel::handler
