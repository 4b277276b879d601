// The log's delivery to standard error, watched from outside (POSIX only):
// log_stream_child logs as each test asks, with its standard error on a pipe
// or a file of the test. Every entry comes whole, in order and all of them by
// the time the process ends, from any number of threads; a standard error
// that stalls or fails costs the logging callers nothing and loses whole
// entries only, counted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnel {
namespace {

// Starts log_stream_child with these arguments and its standard error on
// `err`. Descriptors named in the arguments stay open in it.
pid_t StartChild(int err, std::vector<std::string> args) {
  args.insert(args.begin(), LOG_STREAM_CHILD);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

// The child logs from two threads and returns through exit, as the program
// does: every entry must have been written when the pipe closes.
TEST(Log, StandardErrorGetsEveryEntryWholeAndInOrderByExit) {
  constexpr int kEntries = 20000;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = StartChild(pipeFds[1], {"threads"});
  ASSERT_GT(child, 0);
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

// Reads `fd` into `text` until end of stream, or until `done(text)`.
void ReadInto(int fd, std::string& text, bool (*done)(const std::string&) = nullptr) {
  char chunk[65536];
  while (!done || !done(text)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Waits for one byte on `fd`; false after 60 s without one.
bool Await(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
}

void Signal(int fd) {
  char byte = 'x';
  ASSERT_EQ(::write(fd, &byte, 1), 1);
}

int ExitStatusOf(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The entries of a log: `tag` entries numbered in order, and the notes of
// lost entries, each with its count and where it stood among the others.
struct Entries {
  std::vector<std::pair<char, int>> numbered;       // tag and number
  std::vector<std::pair<std::size_t, long>> notes;  // place in `numbered`, count
  std::vector<std::string> other;
};

Entries Parse(const std::string& text) {
  static const std::string kNoteTail = " log entries dropped: standard error did not keep up";
  Entries e;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    char tag = 0;
    int number = 0;
    long count = 0;
    int used = -1;
    if (std::sscanf(line.c_str(), "w.cpp:3: %c %d%n", &tag, &number, &used) == 2 &&
        used == static_cast<int>(line.size())) {
      e.numbered.emplace_back(tag, number);
    } else if (std::sscanf(line.c_str(), "log.cpp:%*d: %ld%n", &count, &used) == 1 &&
               line.substr(static_cast<std::size_t>(used)) == kNoteTail) {
      e.notes.emplace_back(e.numbered.size(), count);
    } else {
      e.other.push_back(line);
    }
  }
  return e;
}

// A standard error nobody reads: the child logs far more than the pipe and
// the log's buffer hold, and every Log returns (the child says so before the
// parent reads anything). Once the parent reads, the stream holds a run of
// whole entries from the first on, one note of how many were dropped where
// they are missing, and the entries made after it.
TEST(Log, StalledStandardErrorDropsWholeEntriesAndCountsThem) {
  constexpr int kEntries = 600000;  // some 10 MB of entries
  constexpr int kAfter = 100;
  int err[2], done[2], go[2];
  ASSERT_EQ(::pipe(err), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = StartChild(err[1], {"stalled", std::to_string(done[1]), std::to_string(go[0]),
                                    std::to_string(kEntries)});
  ASSERT_GT(child, 0);
  ::close(err[1]);
  // Every Log returned while nothing was read.
  ASSERT_TRUE(Await(done[0])) << "the child's Log waited for the stream";
  Signal(go[1]);
  std::string text;
  ReadInto(err[0], text, [](const std::string& read) {
    std::size_t note = read.find(" log entries dropped: ");
    return note != std::string::npos && read.find('\n', note) != std::string::npos;
  });
  Signal(go[1]);
  ReadInto(err[0], text);
  ::close(err[0]);
  EXPECT_EQ(ExitStatusOf(child), 0);

  Entries e = Parse(text);
  EXPECT_EQ(e.other, std::vector<std::string>{});
  ASSERT_EQ(e.notes.size(), 1u) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  auto [place, count] = e.notes[0];
  // Before the note: a 0, a 1, ... without a gap; after it: the last of the
  // b entries (those made while the buffer was still full are lost too),
  // then c 0.
  ASSERT_GT(place, 0u);
  for (std::size_t i = 0; i < place; ++i) {
    ASSERT_EQ(e.numbered[i], std::make_pair('a', static_cast<int>(i))) << "at " << i;
  }
  ASSERT_GE(e.numbered.size(), place + 1);
  ASSERT_LE(e.numbered.size(), place + 1 + kAfter);
  const int kept = static_cast<int>(e.numbered.size() - place - 1);  // b entries after the note
  for (int i = 0; i < kept; ++i) {
    ASSERT_EQ(e.numbered[place + i], std::make_pair('b', kAfter - kept + i));
  }
  EXPECT_EQ(e.numbered.back(), std::make_pair('c', 0));
  EXPECT_EQ(count, static_cast<long>(kEntries - place + kAfter - kept));
}

// A pipe whose reader has gone: the child logs on and ends normally, instead
// of being ended by SIGPIPE on its first write.
TEST(Log, ClosedStandardErrorEndsNothing) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  ::close(err[0]);
  pid_t child = StartChild(err[1], {"closed"});
  ASSERT_GT(child, 0);
  ::close(err[1]);
  EXPECT_EQ(ExitStatusOf(child), 0);
}

// A file that cannot grow (a full disk, here a file size limit) takes part
// of a batch, cutting an entry, then nothing. Once it can grow again, the
// rest of the cut entry comes first, then the note of the entries lost, then
// the entries made since: the file holds whole entries only.
TEST(Log, FileThatStopsGrowingGetsTheCutEntryFinishedThenTheCount) {
  char name[] = "/tmp/varnel-log-XXXXXX";
  int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  pid_t child = StartChild(file, {"full"});
  ASSERT_GT(child, 0);
  ASSERT_EQ(ExitStatusOf(child), 0);
  ::lseek(file, 0, SEEK_SET);
  std::string text;
  ReadInto(file, text);
  ::close(file);

  Entries e = Parse(text);
  EXPECT_EQ(e.other, std::vector<std::string>{}) << text;
  ASSERT_EQ(e.notes.size(), 1u) << text;
  auto [place, count] = e.notes[0];
  ASSERT_GT(place, 0u);
  ASSERT_EQ(e.numbered.size(), place + 10) << text;
  for (std::size_t i = 0; i < place; ++i) EXPECT_EQ(e.numbered[i], std::make_pair('a', int(i)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e.numbered[place + i], std::make_pair('b', i));
  EXPECT_EQ(count, static_cast<long>(300 - place));
}

}  // namespace
}  // namespace varnel
