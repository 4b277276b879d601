/*
 * Pins the calling thread to the lowest processor in its affinity set and restores the saved set
 * on destruction.
 */
#include <sched.h>

#include "one_processor.h"

namespace varnel::testing {

struct OneProcessor::Before {
  cpu_set_t set;
};

OneProcessor::OneProcessor() {
  auto before = std::make_unique<Before>();
  if (::sched_getaffinity(0, sizeof before->set, &before->set) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &before->set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Saved only on success, so after a failure the destructor has nothing to restore.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) before_ = std::move(before);
    return;
  }
}

OneProcessor::~OneProcessor() {
  if (before_) ::sched_setaffinity(0, sizeof before_->set, &before_->set);
}

}  // namespace varnel::testing
