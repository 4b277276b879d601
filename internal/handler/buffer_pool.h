// BufferPool: the 4096-byte read and write buffers of every session. They
// come from large mappings of their own rather than the general heap, and the
// pages of buffers beyond a small warm reserve are handed back to the system
// as soon as a session ends, so that the memory of thousands of departed
// devices really leaves the process instead of staying pinned by the small
// objects that later land between them. One pool serves the whole process;
// each PooledBuffer owns its block until it is destroyed.
#pragma once

#include <cstddef>
#include <memory>

namespace varnel::handler {

inline constexpr std::size_t kPooledBufferBytes = 4096;
// Free buffers kept resident for the next sessions (1 MiB).
inline constexpr std::size_t kWarmBuffers = 256;
// Buffers mapped at a time when the pool runs dry (1 MiB).
inline constexpr std::size_t kBuffersPerMapping = 256;

struct BufferReturn {
  void operator()(char* block) const;
};
using PooledBuffer = std::unique_ptr<char[], BufferReturn>;

// A block of kPooledBufferBytes.
PooledBuffer AcquireBuffer();

}  // namespace varnel::handler
