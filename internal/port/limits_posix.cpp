#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "internal/port/limits.h"

namespace varnel::port {

std::string RaiseOpenFileLimit(int64_t devices) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  const rlim_t spare = static_cast<rlim_t>(kSpareDescriptors);
  const rlim_t wanted = static_cast<rlim_t>(devices) + spare;
  if (limit.rlim_cur != RLIM_INFINITY) {
    // An unlimited hard limit cannot be the soft one (the kernel caps open
    // files anyway); asking for what is needed is enough then.
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? std::max(limit.rlim_cur, wanted) : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlim_t fit = limit.rlim_cur > spare ? limit.rlim_cur - spare : 0;
    return "open file limit " + std::to_string(limit.rlim_cur) + " allows " + std::to_string(fit) +
           " devices at once, not " + std::to_string(devices);
  }
  return {};
}

int64_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace varnel::port
