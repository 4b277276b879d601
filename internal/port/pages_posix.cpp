#include <sys/mman.h>
#include <unistd.h>

#include "internal/port/pages.h"

namespace varnel::port {

char* MapPages(std::size_t bytes) {
  // MAP_POPULATE makes the whole mapping resident in one call, where
  // touching its pages one by one would cost a page fault each.
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
}

void DiscardPages(char* block, std::size_t bytes) {
  // The pages go back to the system; they read as zeros when next touched.
  // The system would widen a range that ends inside one of its pages to the
  // whole page, so only the whole pages inside it are given.
  static const std::size_t systemPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  PageRun run = WholePagesWithin(block, bytes, systemPage);
  if (run.bytes != 0) ::madvise(run.begin, run.bytes, MADV_DONTNEED);
}

}  // namespace varnel::port
