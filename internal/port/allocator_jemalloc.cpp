// jemalloc serves the program's memory (see CMakeLists.txt).
#include <jemalloc/jemalloc.h>

#include <cstddef>
#include <cstdio>

#include "internal/port/allocator.h"

// A cross build may take the header from the build machine's jemalloc
// (CMakeLists.txt); its one part that depends on the target is the pointer
// size it was configured for.
static_assert(sizeof(void*) == std::size_t{1} << LG_SIZEOF_PTR,
              "jemalloc/jemalloc.h was configured for another pointer size");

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
