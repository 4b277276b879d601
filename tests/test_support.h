// Helpers shared by the tests: a captured log, a blocking loopback client
// with timeouts, and the service with one listener, its event loop on a
// thread of its own.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/port/limits.h"
#include "pkg/server/service.h"

namespace varnel::testing {

using namespace std::chrono_literals;

// Collects every log entry while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view entry) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.emplace_back(entry);
      changed_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  // Entries whose text (after "file:line: ") contains `part`.
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& e : Entries()) n += Text(e).find(part) != std::string::npos;
    return n;
  }

  // Waits until `n` entries contain `part`.
  bool WaitFor(std::string_view part, int n = 1, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      int found = 0;
      for (const auto& e : entries_) found += Text(e).find(part) != std::string::npos;
      if (found >= n) return true;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

  // The text of an entry, without its "file:line: " prefix and final line feed.
  static std::string Text(const std::string& entry) {
    auto at = entry.find(": ");
    std::string text = at == std::string::npos ? entry : entry.substr(at + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A device: a TCP client on loopback whose calls block, with timeouts. Its
// waits run on an event loop of the calling thread (one for all the thread's
// devices, each of which waits only inside its own calls), so the same code
// serves every platform.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& host = "127.0.0.1") {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (ec) return;
    socket_.connect({address, port}, ec);
    connected_ = !ec;
    if (connected_) socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The client's own port, as the server sees it.
  uint16_t localPort() const {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec).port();
  }

  void Send(std::string_view data) {
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(data), ec);
  }

  // The next line, line feed included; empty when none came in time or the
  // connection closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto feed = pending_.find('\n');
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed + 1);
        pending_.erase(0, feed + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when nothing arrives within `limit` (and the connection stays open).
  bool Silent(std::chrono::milliseconds limit) {
    if (!pending_.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    return !Fill(deadline) && !closed_ && pending_.empty();
  }

  // True when the server closes the connection within `limit`; data is dropped.
  bool WaitClosed(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!Fill(deadline) && !closed_) return false;
    }
    return true;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    boost::system::error_code ec;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    Close();
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Reads what arrives before the deadline; false when nothing did (or the
  // connection has closed).
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || !socket_.is_open()) return false;
    if (deadline <= std::chrono::steady_clock::now()) return false;
    char buffer[8192];
    std::optional<std::pair<boost::system::error_code, std::size_t>> got;
    socket_.async_read_some(
        boost::asio::buffer(buffer),
        [&got](boost::system::error_code ec, std::size_t n) { got.emplace(ec, n); });
    io_.restart();
    io_.run_until(deadline);
    if (!got) {
      // Out of time: the read is cancelled, but bytes it took meanwhile
      // still count.
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    auto [ec, n] = *got;
    pending_.append(buffer, n);
    if (n > 0) return true;
    if (ec != boost::asio::error::operation_aborted) closed_ = true;
    return false;
  }

  static boost::asio::io_context& ThreadLoop() {
    static thread_local boost::asio::io_context loop{1};
    return loop;
  }

  boost::asio::io_context& io_ = ThreadLoop();
  boost::asio::ip::tcp::socket socket_{io_};
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// How many descriptors this process may hold, after raising its soft limit
// to the hard one. Windows has no such limit on sockets.
inline int64_t OpenFileRoom() {
  port::RaiseOpenFileLimit(0);
  return port::OpenFileLimit();
}

// Sessions made for accepted connections, and those that are over: the
// worker is done with them (their Do returned and the connection is closed)
// or their job was dropped unrun.
struct SessionCounts {
  std::atomic<int> made{0};
  std::atomic<int> ended{0};
  int live() const { return made.load() - ended.load(); }
};

// Wraps a session to count it in `counts`.
class CountedHandler final : public server::Handler {
 public:
  CountedHandler(std::unique_ptr<server::Handler> inner, SessionCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {
    ++counts_.made;
  }
  ~CountedHandler() override {
    inner_.reset();
    ++counts_.ended;
  }
  boost::asio::any_io_executor Loop() const override { return inner_->Loop(); }
  boost::asio::awaitable<Status> Do() override {
    Status result = co_await inner_->Do();
    inner_.reset();  // closes the connection on the session's own loop
    co_return result;
  }

 private:
  std::unique_ptr<server::Handler> inner_;
  SessionCounts& counts_;
};

// Wraps `maker`'s sessions to count them in `counts`.
inline server::HandleMaker CountingMaker(server::HandleMaker maker, SessionCounts& counts) {
  return [maker = std::move(maker), &counts](boost::asio::ip::tcp::socket conn) {
    return std::make_unique<CountedHandler>(maker(std::move(conn)), counts);
  };
}

// The service, as the program builds it, with one listener on a free
// loopback port; its event loop runs on a thread of its own.
//
// The harness goes only once every connection it accepted is gone (their
// devices closed them), at most kQuietLimit later, so that no session is
// still suspended on the loop when the service goes.
class ServerHarness {
 public:
  static constexpr std::chrono::seconds kQuietLimit{10};

  ServerHarness(int64_t workers, server::HandleMaker maker) {
    auto [service, made] =
        server::NewService(workers, {{0, CountingMaker(std::move(maker), sessions_)}});
    service_ = std::move(service);
    status_ = made.ok() ? service_->started().front() : made;
    service_->Start();
  }
  ~ServerHarness() {
    auto deadline = std::chrono::steady_clock::now() + kQuietLimit;
    while (sessions_.live() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    service_.reset();
  }

  uint16_t port() const { return service_->listeners().front()->boundPort(); }
  const Status& status() const { return status_; }
  boost::asio::io_context& io() { return service_->loop(); }
  server::Server& jobServer() { return service_->jobServer(); }

 private:
  SessionCounts sessions_;
  std::unique_ptr<server::Service> service_;
  Status status_;
};

}  // namespace varnel::testing
