/*
 * Narrows the process to one processor of its affinity mask and restores the mask on destruction.
 */
#include <windows.h>

#include "one_processor.h"

namespace varnel::testing {

struct OneProcessor::Before {
  DWORD_PTR mask = 0;
};

OneProcessor::OneProcessor() {
  auto before = std::make_unique<Before>();
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &before->mask, &system)) return;
  // Isolates the lowest set bit: 1100 gives 0100 in binary, and 0 stays 0.
  DWORD_PTR lowest = before->mask & (~before->mask + 1);
  if (lowest != 0 && ::SetProcessAffinityMask(::GetCurrentProcess(), lowest)) {
    before_ = std::move(before);
  }
}

OneProcessor::~OneProcessor() {
  if (before_) ::SetProcessAffinityMask(::GetCurrentProcess(), before_->mask);
}

}  // namespace varnel::testing
