// The log's delivery to standard error in a forked child (POSIX only): every
// entry whole, in order and all of them by the time the process ends, from
// any number of threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace varnel {
namespace {

// The child logs from two threads and returns through exit, as the program
// does: every entry must have been written when the pipe closes.
TEST(Log, StandardErrorGetsEveryEntryWholeAndInOrderByExit) {
  constexpr int kEntries = 20000;
  // The parent's writer is running when the child is forked.
  Log("before fork");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[1]);
    auto run = [](char who) {
      for (int i = 0; i < kEntries; ++i)
        Log(std::string(1, who) + " " + std::to_string(i), "t/w.cpp", 3);
    };
    std::thread a(run, 'a');
    std::thread b(run, 'b');
    a.join();
    b.join();
    std::exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char chunk[65536];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream lines(text);
  std::string line;
  int next[2] = {0, 0};
  int bad = 0;
  while (std::getline(lines, line)) {
    // LeakSanitizer's note, at the child's exit, that the parent's writer
    // thread (absent in the child) could not be stopped. A real leak report
    // would also fail the child's exit status above.
    if (line.find("was not suspended. False leaks are possible.") != std::string::npos) continue;
    char who = 0;
    int i = -1;
    if (std::sscanf(line.c_str(), "w.cpp:3: %c %d", &who, &i) != 2 || (who != 'a' && who != 'b') ||
        i != next[who - 'a']) {
      if (++bad <= 3) ADD_FAILURE() << "unexpected entry: " << line;
      continue;
    }
    ++next[who - 'a'];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(next[0], kEntries);
  EXPECT_EQ(next[1], kEntries);
}

}  // namespace
}  // namespace varnel
