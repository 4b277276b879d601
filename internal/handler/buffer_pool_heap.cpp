// The buffer pool of the AddressSanitizer builds (sanitizer and fuzz builds):
// every buffer comes from the heap and goes straight back to it, where the
// sanitizer sees an overflow past its end or a use after its return.
#include "internal/handler/buffer_pool.h"

namespace varnel::handler {

PooledBuffer AcquireBuffer() { return PooledBuffer(new char[kPooledBufferBytes]); }
void BufferReturn::operator()(char* block) const { delete[] block; }
void TrimBuffers() {}

}  // namespace varnel::handler
