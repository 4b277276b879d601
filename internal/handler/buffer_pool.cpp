#include "internal/handler/buffer_pool.h"

#include <mutex>
#include <new>
#include <vector>

#include "internal/port/pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_HEAP_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_HEAP_BUFFERS 1
#endif
#endif

namespace varnel::handler {
namespace {

#if !defined(VARNEL_HEAP_BUFFERS)
class Pool {
 public:
  char* Acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (warm_.empty() && cold_.empty()) Map();
    std::vector<char*>& from = warm_.empty() ? cold_ : warm_;
    char* block = from.back();
    from.pop_back();
    return block;
  }

  void Release(char* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (warm_.size() < kWarmBuffers) {
      warm_.push_back(block);
      return;
    }
    // The block's page goes back to the system.
    port::DiscardPages(block, kPooledBufferBytes);
    cold_.push_back(block);
  }

 private:
  void Map() {
    std::size_t bytes = kPooledBufferBytes * kBuffersPerMapping;
    // The pages are made resident at once: touching them one by one as
    // sessions start would cost a page fault each, a large share of a
    // session's set-up.
    char* base = port::MapPages(bytes);
    if (base == nullptr) throw std::bad_alloc();
    for (std::size_t i = kBuffersPerMapping; i-- > 0;)
      cold_.push_back(base + i * kPooledBufferBytes);
  }

  std::mutex mutex_;
  std::vector<char*> warm_;  // resident, ready for reuse
  std::vector<char*> cold_;  // fresh from a mapping, or pages given back
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // lives as long as any buffer may
  return *pool;
}
#endif

}  // namespace

#if defined(VARNEL_HEAP_BUFFERS)
// Under AddressSanitizer buffers come from the heap, where overflows are seen.
PooledBuffer AcquireBuffer() { return PooledBuffer(new char[kPooledBufferBytes]); }
void BufferReturn::operator()(char* block) const { delete[] block; }
#else
PooledBuffer AcquireBuffer() { return PooledBuffer(ThePool().Acquire()); }
void BufferReturn::operator()(char* block) const {
  if (block != nullptr) ThePool().Release(block);
}
#endif

}  // namespace varnel::handler
