// glibc's heap, for the sanitizer and fuzz builds, which keep their own
// allocator.
#include <malloc.h>

#include "internal/port/allocator.h"

namespace varnel::port {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace varnel::port
