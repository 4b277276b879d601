// BufferPool: the 4096-byte read buffers of every session. They
// come from large mappings of their own rather than the general heap, and the
// pages of free buffers beyond a warm reserve are handed back to the system,
// so that the memory of thousands of departed devices really leaves the
// process instead of staying pinned by the small objects that later land
// between them. Pages go back once the free buffers pass kWarmBuffersMost
// (then down to kWarmBuffers), or on TrimBuffers: sessions that come and go
// by the thousand reuse resident buffers instead of handing a page back and
// faulting it in again for each. One pool serves the whole process; each
// PooledBuffer owns its block until it is destroyed.
#pragma once

#include <cstddef>
#include <memory>

namespace varnel::handler {

inline constexpr std::size_t kPooledBufferBytes = 4096;
// Free buffers kept resident for the next sessions (1 MiB), and how many may
// be free before the rest go back (4 MiB).
inline constexpr std::size_t kWarmBuffers = 256;
inline constexpr std::size_t kWarmBuffersMost = 1024;
// Buffers mapped at a time when the pool runs dry (1 MiB).
inline constexpr std::size_t kBuffersPerMapping = 256;

struct BufferReturn {
  void operator()(char* block) const;
};
using PooledBuffer = std::unique_ptr<char[], BufferReturn>;

// A block of kPooledBufferBytes.
PooledBuffer AcquireBuffer();

// Hands back the pages of the free buffers beyond kWarmBuffers (after a large
// departure, with the allocator's free memory).
void TrimBuffers();

}  // namespace varnel::handler
