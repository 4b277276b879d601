// The program whose standard error log_stream_test watches: it logs as the
// test asks and ends through exit, as varnel does.
//
//   log_stream_child threads                two threads log 20000 entries each
//   log_stream_child stalled DONE GO N      N entries, then tells DONE and
//                                           waits for GO twice between more
//   log_stream_child closed                 logs on into a pipe without reader
//   log_stream_child full                   logs into a file that stops growing
//
// Entries are "w.cpp:3: TAG NUMBER".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace {

using varnel::Log;

void Numbered(char tag, int count) {
  for (int i = 0; i < count; ++i) Log(std::string(1, tag) + " " + std::to_string(i), "t/w.cpp", 3);
}

bool Await(int fd) {
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

// Waits until the writer has tried every entry made so far.
void WaitTried() { varnel::SetLogSink(nullptr); }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "threads") {
    std::thread a(Numbered, 'a', 20000);
    std::thread b(Numbered, 'b', 20000);
    a.join();
    b.join();
  } else if (mode == "stalled" && argc == 5) {
    const int done = std::atoi(argv[2]), go = std::atoi(argv[3]);
    Numbered('a', std::atoi(argv[4]));
    if (::write(done, "x", 1) != 1 || !Await(go)) return 3;
    Numbered('b', 100);
    if (!Await(go)) return 3;
    Numbered('c', 1);
  } else if (mode == "closed") {
    Numbered('a', 100000);
    WaitTried();
    Numbered('b', 10);
  } else if (mode == "full") {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    rlimit small = limit;
    small.rlim_cur = 1000;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
    Numbered('a', 300);
    WaitTried();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Numbered('b', 10);
  } else {
    return 2;
  }
  std::exit(0);
}
