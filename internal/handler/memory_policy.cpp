#include "internal/handler/memory_policy.h"

#include <mutex>

#include "internal/port/allocator.h"

namespace varnel::handler {
namespace {

class SessionCount {
 public:
  void Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
    if (live_ > peak_) peak_ = live_;
  }
  void Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    ++endedSinceTrim_;
    bool halved = peak_ - live_ >= kTrimAfterSessionsEnded && live_ * 2 <= peak_;
    bool allGone = live_ == 0 && endedSinceTrim_ >= kTrimWhenAllGone;
    if (halved || allGone) {
      port::ReleaseFreeMemory();
      peak_ = live_;
      endedSinceTrim_ = 0;
    }
  }

 private:
  std::mutex mutex_;
  int live_ = 0;
  int peak_ = 0;
  int endedSinceTrim_ = 0;
};

SessionCount& Sessions() {
  static SessionCount* count = new SessionCount();  // lives as long as any session
  return *count;
}

}  // namespace

void SessionStarted() { Sessions().Started(); }
void SessionEnded() { Sessions().Ended(); }

}  // namespace varnel::handler
