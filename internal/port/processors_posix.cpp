/*
 * Counts the CPUs in the calling thread's affinity mask; a failed query gives 0.
 */
#include <sched.h>

#include "internal/port/processors.h"

namespace varnel::port {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace varnel::port
