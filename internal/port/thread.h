// The one system thread of the program beside the GUI and the event loops:
// the log's writer, which is never joined (it may be held up by a stalled
// standard error when the process ends). On POSIX it is a plain thread that a forked child can
// forget without joining, and the log registers what a fork must do to its
// lock and state; Windows has no fork, so those hooks are never called there.
#pragma once

#include <cstdint>

namespace varnel::port {

class Thread {
 public:
  // Starts run(arg) on a thread of its own; false when no thread could be
  // made (the caller then works without one).
  bool Start(void* (*run)(void*), void* arg);
  // Drops the handle without waiting: in a forked child the thread is the
  // parent's, not there to be joined.
  void Forget();

 private:
  // The system's handle of the thread, held inline: forgetting it in a
  // forked child must not touch the allocator.
  std::uintptr_t handle_ = 0;
  bool started_ = false;
};

// Registers what to do around a fork(): before it in the parent, and after it
// in the parent and in the child. Does nothing where there is no fork.
void AtFork(void (*before)(), void (*inParent)(), void (*inChild)());

}  // namespace varnel::port
