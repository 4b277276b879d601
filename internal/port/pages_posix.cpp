#include <sys/mman.h>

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
  ::madvise(block, bytes, MADV_DONTNEED);
}

}  // namespace varnel::port
