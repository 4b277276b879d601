// Pages: memory taken straight from the system rather than from the heap, for
// the session buffer pool, whose blocks must be able to give their pages back
// one by one while the rest of the heap stays as it is.
#pragma once

#include <cstddef>

namespace varnel::port {

// The size of the blocks DiscardPages works on.
inline constexpr std::size_t kPageBytes = 4096;

// Maps `bytes` (a multiple of kPageBytes) of zero-filled read-write memory,
// already resident so that its first use costs no page fault. Null when the
// system refuses. The mapping is never returned.
char* MapPages(std::size_t bytes);

// Hands the pages of [block, block + bytes) back to the system. The range
// stays usable; what it holds afterwards is undefined until written.
void DiscardPages(char* block, std::size_t bytes);

}  // namespace varnel::port
