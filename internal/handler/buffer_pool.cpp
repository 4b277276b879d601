// The buffer pool of the program: blocks carved from mappings of their own
// (buffer_pool.h). Builds with AddressSanitizer take buffer_pool_heap.cpp
// instead.
#include "internal/handler/buffer_pool.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "internal/port/pages.h"

namespace varnel::handler {
namespace {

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
    warm_.push_back(block);
    if (warm_.size() > kWarmBuffersMost) DiscardDownTo(kWarmBuffers);
  }

  void Trim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (warm_.size() > kWarmBuffers) DiscardDownTo(kWarmBuffers);
  }

 private:
  void Map() {
    std::size_t bytes = kPooledBufferBytes * kBuffersPerMapping;
    // The pages are made resident at once: touching them one by one as
    // sessions start would cost a page fault each, a large share of a
    // session's set-up.
    char* base = port::MapPages(bytes);
    if (base == nullptr) throw std::bad_alloc();
    mappings_.insert(std::upper_bound(mappings_.begin(), mappings_.end(), base, std::less<>()),
                     base);
    for (std::size_t i = kBuffersPerMapping; i-- > 0;)
      cold_.push_back(base + i * kPooledBufferBytes);
  }

  // Hands the pages of the longest-free warm blocks back until `keep` are
  // left. Every discard makes the system flush the other processors' views of
  // the mapping, so the blocks go back in address order, each run of adjacent
  // blocks of one mapping in one call: blocks of sessions that ended together
  // mostly lie side by side.
  void DiscardDownTo(std::size_t keep) {
    std::size_t count = warm_.size() - keep;
    std::vector<char*> blocks(warm_.begin(), warm_.begin() + static_cast<std::ptrdiff_t>(count));
    warm_.erase(warm_.begin(), warm_.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(blocks.begin(), blocks.end(), std::less<>());
    auto startsMapping = [this](char* block) {
      return std::binary_search(mappings_.begin(), mappings_.end(), block, std::less<>());
    };
    for (std::size_t i = 0; i < blocks.size();) {
      std::size_t j = i + 1;
      while (j < blocks.size() && blocks[j] == blocks[j - 1] + kPooledBufferBytes &&
             !startsMapping(blocks[j]))
        ++j;
      port::DiscardPages(blocks[i], (j - i) * kPooledBufferBytes);
      i = j;
    }
    cold_.insert(cold_.end(), blocks.rbegin(), blocks.rend());
  }

  std::mutex mutex_;
  std::vector<char*> warm_;  // resident, ready for reuse; the longest free first
  std::vector<char*> cold_;  // fresh from a mapping, or pages given back
  // Where each mapping begins, in address order: a run of blocks handed back
  // at once never spans two mappings, which may happen to lie side by side.
  std::vector<char*> mappings_;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // lives as long as any buffer may
  return *pool;
}

}  // namespace

PooledBuffer AcquireBuffer() { return PooledBuffer(ThePool().Acquire()); }
void BufferReturn::operator()(char* block) const {
  if (block != nullptr) ThePool().Release(block);
}
void TrimBuffers() { ThePool().Trim(); }

}  // namespace varnel::handler
