// How many processors the program may run on. A machine may have more than
// the process is allowed to use: an affinity set by the user (taskset, the
// task manager's "Set affinity"), a container's CPU set. Event loops beyond
// the processors the process may use only wake each other up.
#pragma once

namespace varnel::port {

// The processors this process may run on now; 0 when the system does not say.
int UsableProcessors();

}  // namespace varnel::port
