#include <process.h>
#include <windows.h>

#include "internal/port/thread.h"

namespace varnel::port {
namespace {

// What the new thread runs; freed by the thread once it has read it.
struct Launch {
  void* (*run)(void*);
  void* arg;
};

unsigned __stdcall Trampoline(void* start) {
  Launch what = *static_cast<Launch*>(start);
  delete static_cast<Launch*>(start);
  what.run(what.arg);
  return 0;
}

}  // namespace

bool Thread::Start(void* (*run)(void*), void* arg) {
  auto* start = new Launch{run, arg};
  // _beginthreadex rather than CreateThread: the thread uses the C runtime.
  std::uintptr_t thread = ::_beginthreadex(nullptr, 0, Trampoline, start, 0, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  handle_ = thread;
  started_ = true;
  return true;
}

void Thread::Forget() {
  if (started_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  started_ = false;
}

// Windows has no fork: nothing to register.
void AtFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace varnel::port
