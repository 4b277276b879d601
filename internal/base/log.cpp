#include "internal/base/log.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "internal/base/log_escape.h"
#include "internal/port/log_stream.h"
#include "internal/port/thread.h"

namespace varnel {
namespace {

// Entries that wait for the writer beyond this make the logging thread wait
// until the writer has caught up, so a stalled standard error costs bounded
// memory and loses nothing.
constexpr std::size_t kMaxPendingBytes = 4 << 20;
// Once woken, the writer waits this long, or until this much is pending, for
// further entries, so that a steady trickle (a notify every few hundred
// microseconds) costs one write(2) per few milliseconds, not one per entry.
constexpr auto kGatherTime = std::chrono::milliseconds(5);
constexpr std::size_t kGatherBytes = 64 << 10;
// The pending text and the writer's batch swap places on every write and
// keep their storage up to this size, so that a busy log's entries are
// appended to memory already there instead of a buffer grown afresh (and
// copied a dozen times) per batch.
constexpr std::size_t kKeptBufferBytes = 4 * kGatherBytes;

std::string_view ShortName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// The text goes in escaped (log_escape.h): much of it comes from devices, and
// none of it may drive the terminal or start an entry of its own. Only a
// final line feed, a received line's own, is kept as it is, so that the entry
// shows an empty line after the line.
void AppendEntry(std::string& out, std::string_view text, const char* file, int line) {
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, line);
  (void)ec;  // an int always fits
  std::string_view name = ShortName(file);
  // A received line keeps its own ending, a line feed or the carriage return
  // and line feed some devices send: either only ends the line.
  std::string_view ending;
  if (text.ends_with("\r\n")) {
    ending = "\r\n";
  } else if (text.ends_with('\n')) {
    ending = "\n";
  }
  text.remove_suffix(ending.size());
  out.append(name).append(":").append(number, end).append(": ");
  AppendEscaped(out, text);
  out.append(ending).push_back('\n');
}

// The one logger. A test's sink is called on the logging thread, under the
// lock, so it sees every entry before Log returns. Standard error is written
// by a thread of its own: Log appends the entry to the pending text under the
// lock, and the writer, a few milliseconds after the first entry, takes all
// that is pending at once and writes it with one write(2). One lock and one
// writer keep entries whole and in order. The writer is started on first use
// and drained and stopped when the process ends normally; from then on
// entries are written at once.
class Logger {
 public:
  void Log(std::string_view text, const char* file, int line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_) {
      std::string entry;
      entry.reserve(text.size() + 32);
      AppendEntry(entry, text, file, line);
      sink_(entry);
      return;
    }
    if (!writing_ && !stopped_) StartWriter(lock);
    if (stopped_) {
      written_.wait(lock, [this] { return pending_.empty() && idle_; });
      std::string entry;
      AppendEntry(entry, text, file, line);
      port::WriteLogStream(entry);
      return;
    }
    room_.wait(lock, [this] { return pending_.size() < kMaxPendingBytes; });
    bool wake = pending_.empty() && idle_;
    bool below = pending_.size() < kGatherBytes;
    AppendEntry(pending_, text, file, line);
    if (wake || (below && pending_.size() >= kGatherBytes)) ready_.notify_one();
  }

  void SetSink(LogSink sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Entries made before the switch reach standard error first.
    written_.wait(lock, [this] { return pending_.empty() && idle_; });
    sink_ = std::move(sink);
  }

  // Writes what is pending and stops the writer.
  void Stop() {
    bool writing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      writing = std::exchange(writing_, false);
    }
    ready_.notify_one();
    if (writing) writer_.Join();
  }

  // A forked child has no writer thread, and what is pending is the
  // parent's to write: the child starts afresh. The lock is held across
  // fork so that the child's copy of the state is consistent.
  void BeforeFork() { mutex_.lock(); }
  void AfterForkInParent() { mutex_.unlock(); }
  void AfterForkInChild() {
    writing_ = false;
    writer_.Forget();  // the writer is the parent's thread, not ours to join
    writerReady_ = false;
    pending_.clear();
    idle_ = true;
    // The parent's writer may have been waiting on these; that waiter does
    // not exist here, and a condition variable copied with it would make the
    // child's first notify wait for it forever. The child's start afresh.
    new (&ready_) std::condition_variable();
    new (&room_) std::condition_variable();
    new (&written_) std::condition_variable();
    mutex_.unlock();
  }

 private:
  // A plain thread (port::Thread), not std::thread: a forked child must be
  // able to drop the parent's handle without joining it. Returns once the thread runs and
  // waits for work, so that no fork happens while it is still starting up
  // (inside the allocator, whose locks the child would inherit taken).
  void StartWriter(std::unique_lock<std::mutex>& lock) {
    auto run = [](void* self) -> void* {
      static_cast<Logger*>(self)->Drain();
      return nullptr;
    };
    writing_ = writer_.Start(run, this);
    // Without a thread, entries are written at once.
    if (!writing_) {
      stopped_ = true;
      return;
    }
    written_.wait(lock, [this] { return writerReady_; });
  }

  // The writer allocates and frees only while it holds the lock, which a
  // fork also takes: a child is never forked while the writer is inside the
  // allocator, whose locks it would otherwise inherit taken (a sanitizer's
  // allocator has no fork handler of its own).
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    batch_.reserve(2 * kGatherBytes);
    pending_.reserve(2 * kGatherBytes);
    writerReady_ = true;
    for (;;) {
      idle_ = true;
      written_.notify_all();
      ready_.wait(lock, [this] { return !pending_.empty() || stopped_; });
      if (pending_.empty()) return;  // stopped, nothing left
      idle_ = false;
      ready_.wait_for(lock, kGatherTime,
                      [this] { return pending_.size() >= kGatherBytes || stopped_; });
      batch_.swap(pending_);
      room_.notify_all();
      lock.unlock();
      port::WriteLogStream(batch_);
      batch_.clear();
      lock.lock();
      // A burst's large buffer is not kept for the quiet time after it.
      if (batch_.capacity() > kKeptBufferBytes) {
        std::string().swap(batch_);
        batch_.reserve(2 * kGatherBytes);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;    // pending text or stop, for the writer
  std::condition_variable room_;     // pending text below the limit again
  std::condition_variable written_;  // the writer has written all
  LogSink sink_;
  std::string pending_;
  // What the writer is writing; a member, not the writer's local, so that a
  // forked child (which has no writer) still holds its storage.
  std::string batch_;
  port::Thread writer_;
  bool writing_ = false;
  bool writerReady_ = false;  // the writer thread runs and waits for work
  bool idle_ = true;
  bool stopped_ = false;
};

Logger& TheLogger() {
  // Never destroyed: threads may log until the very end.
  static Logger* logger = [] {
    auto* made = new Logger();
    port::AtFork([] { TheLogger().BeforeFork(); }, [] { TheLogger().AfterForkInParent(); },
                 [] { TheLogger().AfterForkInChild(); });
    return made;
  }();
  return *logger;
}

// Drains and stops the writer when the process ends normally (main returns
// or exit is called). Made at start-up, before anything can log, so it is
// destroyed after every static object made later, which may still log.
struct StopAtExit {
  StopAtExit() { TheLogger(); }
  ~StopAtExit() { TheLogger().Stop(); }
} stopAtExit;

}  // namespace

void Log(std::string_view text, const char* file, int line) { TheLogger().Log(text, file, line); }

void SetLogSink(LogSink sink) { TheLogger().SetSink(std::move(sink)); }

}  // namespace varnel
