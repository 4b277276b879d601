// A program that runs out of file descriptors: the job server runs in a child
// process with a low descriptor limit, and the test, as the devices, tells it
// when to use up its remaining descriptors and when to give them back. While
// none are left the accept tasks fail, log and back off; the devices already
// connected go on being served, and the devices that were waiting are served
// once descriptors are free again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hostile_support.h"
#include "internal/handler/session.h"
#include "pkg/server/service.h"

namespace varnel::hostile {
namespace {

namespace asio = boost::asio;
using testing::Client;

constexpr rlim_t kChildFiles = 128;
constexpr char kFull[] = "do accept connect failed, err Too many open files";

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The child: the service with the four coin listeners on free ports. It
// reports the ports on `status`, then obeys the commands on `control`: 'F'
// fills every free descriptor (answer 'f'), 'R' frees them again (answer
// 'r'); the end of `control` ends it.
[[noreturn]] void ServeInChild(int control, int status) {
  rlimit files{kChildFiles, kChildFiles};
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  files.rlim_max = now.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(3);

  std::vector<server::Endpoint> endpoints;
  for (const handler::Profile* coin : Coins()) {
    handler::SessionClock clock{std::chrono::milliseconds(200), [] { return kClock; }};
    endpoints.push_back({0, handler::MakeHandleMaker(*coin, clock)});
  }
  auto [service, made] = server::NewService(64, std::move(endpoints));
  if (!made.ok()) _exit(4);
  std::string ports;
  for (size_t i = 0; i < service->listeners().size(); ++i) {
    if (!service->started()[i].ok()) _exit(4);
    ports += std::to_string(service->listeners()[i]->boundPort()) + " ";
  }
  WriteAll(status, ports + "\n");
  asio::io_context& io = service->loop();

  asio::posix::stream_descriptor commands(io, control);
  std::vector<int> filler;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          char command = 0;
          boost::system::error_code ec;
          co_await commands.async_read_some(asio::buffer(&command, 1),
                                            asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          if (command == 'F') {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
            WriteAll(status, "f");
          } else if (command == 'R') {
            for (int fd : filler) ::close(fd);
            filler.clear();
            WriteAll(status, "r");
          }
        }
        io.stop();
      },
      asio::detached);
  service->Run();
  _exit(0);
}

// The child's log, read on a thread of the test.
class ChildLog {
 public:
  explicit ChildLog(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~ChildLog() {
    reader_.join();
    ::close(fd_);
  }

  int Count(std::string_view part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
  }

  bool WaitFor(std::string_view part, int n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return CountLocked(part) >= n; });
  }

 private:
  void Read() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  int CountLocked(std::string_view part) const {
    int n = 0;
    for (size_t at = 0; (at = text_.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::thread reader_;
};

// Reads one byte (or the port line) from the child within a generous time.
std::string ReadStatus(int fd, bool line) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return got;
    char c;
    if (::read(fd, &c, 1) != 1) return got;
    got += c;
    if (!line || c == '\n') return got;
  }
}

TEST(OutOfDescriptors, AcceptBacksOffAndServingResumes) {
  int control[2], status[2], log[2];
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(status), 0);
  ASSERT_EQ(::pipe(log), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(control[1]);
    ::close(status[0]);
    ::close(log[0]);
    ::dup2(log[1], STDERR_FILENO);
    ::close(log[1]);
    ServeInChild(control[0], status[1]);
  }
  ::close(control[0]);
  ::close(status[1]);
  ::close(log[1]);
  ChildLog childLog(log[0]);  // read until the child has gone
  struct Reap {
    pid_t pid;
    int control;
    int exitCode = -1;
    void Finish() {
      if (pid <= 0) return;
      ::close(control);  // the child ends at the end of its commands
      int waited = 0;
      for (int i = 0; i < 3000 && (waited = ::waitpid(pid, &exitCode, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &exitCode, 0);
      }
      pid = 0;
    }
    ~Reap() { Finish(); }
  } reap{child, control[1]};

  std::array<uint16_t, 4> ports{};
  {
    std::string line = ReadStatus(status[0], true);
    ASSERT_EQ(
        std::sscanf(line.c_str(), "%hu %hu %hu %hu", &ports[0], &ports[1], &ports[2], &ports[3]), 4)
        << line;
  }

  std::vector<std::unique_ptr<Client>> connected;
  for (size_t i = 0; i < ports.size(); ++i) {
    connected.push_back(std::make_unique<Client>(ports[i]));
    connected[i]->Send(Request(1, "mining.subscribe"));
    ASSERT_EQ(NextReply(*connected[i], *Coins()[i]), Subscribed(*Coins()[i], "1"));
  }

  WriteAll(control[1], "F");
  ASSERT_EQ(ReadStatus(status[0], false), "f");
  // The kernel completes these connections, but the child cannot take them.
  std::vector<std::unique_ptr<Client>> waiting;
  for (size_t i = 0; i < ports.size(); ++i) {
    waiting.push_back(std::make_unique<Client>(ports[i]));
    ASSERT_TRUE(waiting[i]->connected());
    waiting[i]->Send(Request(2, "mining.subscribe"));
  }
  ASSERT_TRUE(childLog.WaitFor(kFull, 4));

  for (size_t i = 0; i < ports.size(); ++i) {
    connected[i]->Send(Request(3, "mining.submit"));
    EXPECT_EQ(NextReply(*connected[i], *Coins()[i]), Submitted("3"));
  }
  // The loops back off instead of spinning: a spinning loop logs thousands of
  // failures a second, a backing-off one a few.
  EXPECT_LT(childLog.Count(kFull), 1000);

  WriteAll(control[1], "R");
  ASSERT_EQ(ReadStatus(status[0], false), "r");
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(NextReply(*waiting[i], *Coins()[i], 30s), Subscribed(*Coins()[i], "2"));
    ExpectServed(ports[i], *Coins()[i]);
  }

  connected.clear();
  waiting.clear();
  reap.Finish();
  EXPECT_TRUE(WIFEXITED(reap.exitCode) && WEXITSTATUS(reap.exitCode) == 0) << reap.exitCode;
}

}  // namespace
}  // namespace varnel::hostile
