#include <windows.h>

#include "internal/port/pages.h"

namespace varnel::port {
namespace {

// DiscardVirtualMemory (Windows 8.1 on) drops the pages at once; where the
// system lacks it (Wine), MEM_RESET marks them as of no further interest,
// which lets the system take them without writing them out.
using DiscardFunction = DWORD(WINAPI*)(PVOID, SIZE_T);

DiscardFunction FindDiscard() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<DiscardFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "DiscardVirtualMemory")));
}

}  // namespace

char* MapPages(std::size_t bytes) {
  void* mapping = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (mapping == nullptr) return nullptr;
  // Committed pages are zero-filled on first touch; touching them here makes
  // the whole mapping resident now rather than a page at a time as sessions
  // start.
  auto* page = static_cast<volatile char*>(mapping);
  for (std::size_t at = 0; at < bytes; at += kPageBytes) page[at] = 0;
  return static_cast<char*>(mapping);
}

void DiscardPages(char* block, std::size_t bytes) {
  static const DiscardFunction discard = FindDiscard();
  if (discard == nullptr || discard(block, bytes) != ERROR_SUCCESS) {
    ::VirtualAlloc(block, bytes, MEM_RESET, PAGE_READWRITE);
  }
  // Unlocking pages that are not locked takes them out of the process's
  // working set, so they stop counting as resident at once. It reports
  // ERROR_NOT_LOCKED, which is expected.
  ::VirtualUnlock(block, bytes);
}

}  // namespace varnel::port
