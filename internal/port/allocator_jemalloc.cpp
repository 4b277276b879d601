// jemalloc serves the program's memory (see CMakeLists.txt).
#include <jemalloc/jemalloc.h>

#include <cstdio>

#include "internal/port/allocator.h"

// jemalloc's options, read once at start, before the first allocation.
// - thp:always: jemalloc asks for transparent huge pages for its memory, so
//   the sessions of a burst of thousands of devices fault in 2 MiB at a time
//   instead of a 4 KiB page at a time; faults were a tenth of the CPU spent
//   setting sessions up. Pages jemalloc purges still go back to the system.
// - narenas:1: one arena for both event loops (each thread keeps its own
//   cache in front of it), so that few huge pages are left partly used.
extern "C" {
const char* malloc_conf = "thp:always,narenas:1";
}

namespace varnel::port {

void ReleaseFreeMemory() {
  // The calling thread's cache goes back to its arena first, then every
  // arena's unused pages are purged now rather than after jemalloc's decay
  // time, which only advances while the program allocates.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  char purge[40];
  std::snprintf(purge, sizeof purge, "arena.%u.purge", static_cast<unsigned>(MALLCTL_ARENAS_ALL));
  mallctl(purge, nullptr, nullptr, nullptr, 0);
}

}  // namespace varnel::port
