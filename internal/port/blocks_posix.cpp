#include <new>

#include "internal/port/blocks.h"

namespace varnel::port {

// The heap (jemalloc in the program) hands its free pages back when the
// process's memory policy purges it.
char* TakeBlock(std::size_t bytes) { return new (std::nothrow) char[bytes]; }
void GiveBlock(char* block, std::size_t) { delete[] block; }

}  // namespace varnel::port
