/*
 * Starts POSIX threads, keeping each id as an integer, and registers fork handlers.
 */
#include <pthread.h>

#include <type_traits>

#include "internal/port/thread.h"

namespace varnel::port {

// Start's static_cast would reject a pointer type and truncate a wider id.
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(std::uintptr_t));

bool Thread::Start(void* (*run)(void*), void* arg) {
  pthread_t thread{};
  // On failure handle_ and started_ keep their earlier values.
  if (::pthread_create(&thread, nullptr, run, arg) != 0) return false;
  handle_ = static_cast<std::uintptr_t>(thread);
  started_ = true;
  return true;
}

void Thread::Forget() { started_ = false; }

void AtFork(void (*before)(), void (*inParent)(), void (*inChild)()) {
  ::pthread_atfork(before, inParent, inChild);
}

}  // namespace varnel::port
