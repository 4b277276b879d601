// OneProcessor: lets the test process run on its lowest allowed processor
// only, for as long as it exists, and puts the former set back when it goes.
// On POSIX the set is the calling thread's, which is the one
// port::UsableProcessors reads; on Windows it is the process's. One file per
// platform: one_processor_posix.cpp, one_processor_windows.cpp.
#pragma once

#include <memory>

namespace varnel::testing {

class OneProcessor {
 public:
  OneProcessor();
  ~OneProcessor();
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

  // False when the set could not be read or narrowed; nothing changed then.
  bool ok() const { return before_ != nullptr; }

 private:
  struct Before;                    // the set as it was, in the system's form
  std::unique_ptr<Before> before_;  // empty unless the set was narrowed
};

}  // namespace varnel::testing
