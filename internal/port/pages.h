// Pages: memory taken straight from the system rather than from the heap, for
// the session buffer pool, whose blocks must be able to give their pages back
// one by one while the rest of the heap stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::port {

// The size of the blocks DiscardPages is given: the smallest page of the
// systems the program runs on. A system's own page may be larger (16 KiB on
// the Raspberry Pi 5's default kernel, 64 KiB on some arm64 servers);
// DiscardPages then hands back only the system's pages that lie wholly
// inside the range it is given, as the system would otherwise take the
// blocks beside it too.
inline constexpr std::size_t kPageBytes = 4096;

// Maps `bytes` (a multiple of kPageBytes) of zero-filled read-write memory,
// already resident so that its first use costs no page fault. Null when the
// system refuses. The mapping is never returned.
char* MapPages(std::size_t bytes);

// Hands the pages of [block, block + bytes) back to the system, those of
// them that are whole pages of the system. The range stays usable; what it
// holds afterwards is undefined until written. Memory outside it keeps what
// it holds.
void DiscardPages(char* block, std::size_t bytes);

struct PageRun {
  char* begin;
  std::size_t bytes;  // 0 when there is none
};

// The pages of `pageBytes` (a power of two) that lie wholly inside
// [block, block + bytes).
inline PageRun WholePagesWithin(char* block, std::size_t bytes, std::size_t pageBytes) {
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (start + pageBytes - 1) & ~(pageBytes - 1);
  std::uintptr_t end = (start + bytes) & ~(pageBytes - 1);
  if (end <= first) return {block, 0};
  return {block + (first - start), end - first};
}

}  // namespace varnel::port
