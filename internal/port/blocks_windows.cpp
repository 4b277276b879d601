#include <windows.h>

#include <new>

#include "internal/port/blocks.h"

namespace varnel::port {
namespace {

// From this size on a block is mapped on its own: the heap keeps the pages of
// blocks it is given back for its next allocations (Wine's heap keeps them
// for good, and no HeapCompact returns them), so thousands of connections
// that each held a long line would leave their memory behind them. Smaller
// blocks, the ones a device's longer requests need, stay on the heap, where
// taking and giving back costs no system call.
constexpr std::size_t kMappedBlockBytes = 16 * 1024;

}  // namespace

char* TakeBlock(std::size_t bytes) {
  if (bytes < kMappedBlockBytes) return new (std::nothrow) char[bytes];
  return static_cast<char*>(
      ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void GiveBlock(char* block, std::size_t bytes) {
  if (bytes < kMappedBlockBytes) {
    delete[] block;
  } else if (block != nullptr) {
    ::VirtualFree(block, 0, MEM_RELEASE);
  }
}

}  // namespace varnel::port
