// A program that runs out of file descriptors: the job server runs in a
// process of its own with a low descriptor limit (hostile_fd_child), and the
// test, as the devices, tells it when to use up its remaining descriptors and
// when to give them back. While none are left the accept tasks fail, log and
// back off; the devices already connected go on being served, and the devices
// that were waiting are served once descriptors are free again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hostile_support.h"

namespace varnel::hostile {
namespace {

using testing::Client;

constexpr char kFull[] = "do accept connect failed, err Too many open files";

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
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
  std::string arguments[] = {HOSTILE_FD_CHILD, std::to_string(control[0]),
                             std::to_string(status[1]), std::to_string(kClock)};
  char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(),
                  arguments[3].data(), nullptr};
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(control[1]);
    ::close(status[0]);
    ::close(log[0]);
    ::dup2(log[1], STDERR_FILENO);
    ::close(log[1]);
    ::execv(argv[0], argv);
    ::_exit(127);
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
