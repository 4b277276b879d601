#include <windows.h>

#include <bit>

#include "internal/port/processors.h"

namespace varnel::port {

// The mask covers the process's processor group, at most 64 processors; the
// event loops stop well short of that.
int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 0;
  return std::popcount(static_cast<unsigned long long>(process));
}

}  // namespace varnel::port
