#include "internal/base/memory.h"

#if defined(VARNEL_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <cstdio>
#else
#include <malloc.h>
#endif

namespace varnel {

void ReleaseFreeMemory() {
#if defined(VARNEL_JEMALLOC)
  // The calling thread's cache goes back to its arena first, then every
  // arena's unused pages are purged now rather than after jemalloc's decay
  // time, which only advances while the program allocates.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  char purge[40];
  std::snprintf(purge, sizeof purge, "arena.%u.purge", static_cast<unsigned>(MALLCTL_ARENAS_ALL));
  mallctl(purge, nullptr, nullptr, nullptr, 0);
#else
  ::malloc_trim(0);
#endif
}

}  // namespace varnel
