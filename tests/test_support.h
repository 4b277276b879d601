// Helpers shared by the tests: a captured log, a blocking loopback client
// with timeouts, and an in-process job server with one listener whose event
// loop runs on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "pkg/server/server.h"
#include "pkg/server/stratum.h"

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

// A device: a blocking TCP client on loopback.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& host = "127.0.0.1") {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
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
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[8192];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// A job server with one listener on a free loopback port, its event loop on a
// thread of its own.
class ServerHarness {
 public:
  ServerHarness(int64_t workers, server::HandleMaker maker) {
    ss_ = server::NewServer(io_.get_executor(), workers);
    auto [listener, error] = server::NewStratumServer(ss_.get(), 0, std::move(maker));
    listener_ = std::move(listener);
    ss_->Run();
    status_ = listener_->Run();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerHarness() {
    work_.reset();
    io_.stop();
    thread_.join();
    listener_.reset();
    ss_.reset();
  }

  uint16_t port() const { return listener_->boundPort(); }
  const Status& status() const { return status_; }
  boost::asio::io_context& io() { return io_; }
  server::Server& jobServer() { return *ss_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::unique_ptr<server::Server> ss_;
  std::unique_ptr<server::StratumServer> listener_;
  Status status_;
  std::thread thread_;
};

}  // namespace varnel::testing
