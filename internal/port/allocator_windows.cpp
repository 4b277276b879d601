// The C runtime's heap and the process's other heaps.
#include <malloc.h>
#include <windows.h>

#include <vector>

#include "internal/port/allocator.h"

namespace varnel::port {

void ReleaseFreeMemory() {
  // The runtime's heap gives its free blocks back, then every heap of the
  // process coalesces and decommits what is free in it.
  ::_heapmin();
  std::vector<HANDLE> heaps(16);
  for (;;) {
    DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count <= heaps.size()) {
      heaps.resize(count);
      break;
    }
    heaps.resize(count);
  }
  for (HANDLE heap : heaps) ::HeapCompact(heap, 0);
}

}  // namespace varnel::port
