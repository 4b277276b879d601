// Blocks for the buffers a reader grows for long lines: memory that must
// leave the process as soon as the line is done with, whatever the heap
// keeps of what it is given back.
#pragma once

#include <cstddef>
#include <memory>

namespace varnel::port {

// `bytes` of writable memory, contents undefined; null when the system
// refuses.
char* TakeBlock(std::size_t bytes);
// Gives back a block TakeBlock made with the same `bytes`.
void GiveBlock(char* block, std::size_t bytes);

struct BlockReturn {
  std::size_t bytes = 0;
  void operator()(char* block) const { GiveBlock(block, bytes); }
};
using Block = std::unique_ptr<char[], BlockReturn>;

inline Block MakeBlock(std::size_t bytes) { return Block(TakeBlock(bytes), BlockReturn{bytes}); }

}  // namespace varnel::port
