#include "internal/base/log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Entries waiting for the writer, at most. Beyond it a further entry is
// dropped and counted instead of making its caller wait: the callers are the
// tasks that serve the devices, and a stalled standard error (a pager, a
// terminal stopped with Ctrl-S, a console with text selected) must never
// hold them up. At a few MiB (some 30,000 entries, over ten seconds of a
// busy farm) a short stall, a second of selection or a page of a pager,
// loses nothing.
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
// When the process ends, what is pending gets this long to be written. A
// stream that takes nothing keeps the process, and with it the listening
// ports that then answer nobody, no longer than this after the window closed.
constexpr auto kExitWait = std::chrono::seconds(2);

std::string_view ShortName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// The most bytes AppendEntry can make of `text`: each byte escaped as \xHH.
std::size_t MostEntryBytes(std::string_view text, std::string_view name) {
  return name.size() + 16 + 4 * text.size();
}

// The text goes in escaped (log_escape.h): much of it comes from devices, and
// none of it may drive the terminal or start an entry of its own. Only a
// final line feed, a received line's own, is kept as it is, so that the entry
// shows an empty line after the line.
void AppendEntry(std::string& out, std::string_view text, std::string_view name, int line) {
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, line);
  (void)ec;  // an int always fits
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

// How many whole entries `data` holds from `from` on.
std::uint64_t CountEntries(std::string_view data, std::size_t from) {
  std::uint64_t entries = 0;
  while (from < data.size()) {
    from = port::LogEntryEnd(data, from);
    ++entries;
  }
  return entries;
}

// The one logger. A test's sink is called on the logging thread, under the
// lock, so it sees every entry before Log returns. Standard error is written
// by a thread of its own: Log appends the entry to the pending text under the
// lock and returns, and the writer, a few milliseconds after the first entry,
// takes all that is pending at once and writes it with one write(2). One
// lock and one writer keep entries whole and in order.
//
// Nothing that logs ever waits for the stream. While the writer is held up
// (the stream stalls) the pending text fills up to kMaxPendingBytes, and
// entries that do not fit are dropped whole and counted; entries of a batch
// the stream refuses (it failed) are counted the same way. Once the stream
// takes bytes again, the next batch begins with one entry that says how many
// were lost, at the place where they are missing: after the entries that had
// been pending when the loss began, before every entry made after it. A write
// that fails within an entry leaves the rest of that entry owed, written
// first when the stream works again, so the stream never holds half an entry
// followed by another.
//
// The writer is started on first use and never joined: when the process ends
// normally, what is pending gets kExitWait to be written, and so does each
// entry made after that.
class Logger {
 public:
  Logger() { port::PrepareLogStream(); }

  void Log(std::string_view text, const char* file, int line) {
    std::string_view name = ShortName(file);
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_) {
      std::string entry;
      entry.reserve(text.size() + 32);
      AppendEntry(entry, text, name, line);
      sink_(entry);
      return;
    }
    if (!writing_ && !unwritable_) StartWriter(lock);
    if (unwritable_) {
      // No writer thread could be made: the entry is written here, as the
      // only way left to keep it.
      std::string entry;
      AppendEntry(entry, text, name, line);
      port::WriteLogStream(entry);
      return;
    }
    // Once one entry is dropped, so is every one after it until the writer
    // takes the pending text: the entries lost are always its last ones.
    if (dropped_ > 0 || pending_.size() + MostEntryBytes(text, name) > kMaxPendingBytes) {
      ++dropped_;
      return;
    }
    bool wake = pending_.empty() && idle_;
    bool below = pending_.size() < kGatherBytes;
    AppendEntry(pending_, text, name, line);
    if (wake || (below && pending_.size() >= kGatherBytes)) ready_.notify_one();
    if (exiting_ && !stalledAtExit_) WaitWritten(lock);
  }

  void SetSink(LogSink sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Entries made before the switch reach standard error first, unless the
    // stream stalls.
    WaitWritten(lock);
    sink_ = std::move(sink);
  }

  // The process ends: what is pending is written now (within kExitWait),
  // and so is every entry made from now on, unless the stream took nothing
  // in that time.
  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    exiting_ = true;
    ready_.notify_one();
    stalledAtExit_ = !WaitWritten(lock);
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
    owed_.clear();
    dropped_ = 0;
    lost_ = 0;
    streamFailed_ = false;
    exiting_ = false;
    stalledAtExit_ = false;
    idle_ = true;
    // The parent's writer may have been waiting on these; that waiter does
    // not exist here, and a condition variable copied with it would make the
    // child's first notify wait for it forever. The child's start afresh.
    new (&ready_) std::condition_variable();
    new (&written_) std::condition_variable();
    mutex_.unlock();
  }

 private:
  // Waits, at most kExitWait, until the writer has written all there is;
  // false when the stream did not take it in that time.
  bool WaitWritten(std::unique_lock<std::mutex>& lock) {
    if (!writing_) return true;
    return written_.wait_for(lock, kExitWait, [this] { return pending_.empty() && idle_; });
  }

  // True when the writer has something to write: pending entries, or the
  // note of entries lost once the stream is working (after a failure it
  // waits for the next entry, instead of retrying a stream that is gone).
  bool HasWork() const { return !pending_.empty() || (lost_ > 0 && !streamFailed_); }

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
    if (!writing_) {
      unwritable_ = true;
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
      ready_.wait(lock, [this] { return HasWork(); });
      idle_ = false;
      if (!exiting_) {
        ready_.wait_for(lock, kGatherTime,
                        [this] { return pending_.size() >= kGatherBytes || exiting_; });
      }
      // Entries lost so far come before everything pending; entries dropped
      // while it was pending come after it, and are told at the start of
      // the next batch.
      std::uint64_t lostBefore = std::exchange(lost_, dropped_);
      dropped_ = 0;
      std::size_t owedBytes = owed_.size();
      std::size_t noteEnd = owedBytes;
      if (owedBytes == 0 && lostBefore == 0) {
        batch_.swap(pending_);
      } else {
        batch_.swap(owed_);
        if (lostBefore > 0) {
          AppendEntry(
              batch_,
              std::to_string(lostBefore) + " log entries dropped: standard error did not keep up",
              ShortName(__FILE__), __LINE__);
        }
        noteEnd = batch_.size();
        batch_.append(pending_);
        pending_.clear();
        owed_.clear();
      }
      lock.unlock();
      std::size_t taken = port::WriteLogStream(batch_);
      lock.lock();
      streamFailed_ = taken < batch_.size();
      if (streamFailed_) Refused(taken, owedBytes, noteEnd, lostBefore);
      batch_.clear();
      // A burst's large buffer is not kept for the quiet time after it.
      if (batch_.capacity() > kKeptBufferBytes) {
        std::string().swap(batch_);
        batch_.reserve(2 * kGatherBytes);
      }
      if (pending_.capacity() > kKeptBufferBytes && pending_.empty()) {
        std::string().swap(pending_);
        pending_.reserve(2 * kGatherBytes);
      }
    }
  }

  // The stream took only the first `taken` bytes of the batch, which holds
  // owedBytes of an entry begun earlier, then up to noteEnd the note of
  // `lostBefore` entries, then the entries. The rest of a begun entry is
  // owed; the whole entries after it are lost, and so is the note's count
  // unless the note was begun.
  void Refused(std::size_t taken, std::size_t owedBytes, std::size_t noteEnd,
               std::uint64_t lostBefore) {
    std::string_view batch = batch_;
    std::size_t end = taken;
    if (taken < owedBytes) {
      end = owedBytes;
    } else if (taken > 0 && batch[taken - 1] == '\n' && batch[taken] != '\n') {
      end = taken;  // it stopped between two entries
    } else if (taken > 0) {
      end = port::LogEntryEnd(batch, taken);
    }
    owed_.assign(batch.substr(taken, end - taken));
    std::size_t entriesFrom = std::max(end, noteEnd);
    if (lostBefore > 0 && taken <= owedBytes) lost_ += lostBefore;  // the note is not begun
    lost_ += CountEntries(batch, entriesFrom);
  }

  std::mutex mutex_;
  std::condition_variable ready_;    // something to write, for the writer
  std::condition_variable written_;  // the writer has written all
  LogSink sink_;
  std::string pending_;
  // What the writer is writing; a member, not the writer's local, so that a
  // forked child (which has no writer) still holds its storage.
  std::string batch_;
  std::string owed_;           // the rest of an entry the stream took part of
  std::uint64_t dropped_ = 0;  // entries that found the pending text full
  std::uint64_t lost_ = 0;     // entries lost before the next batch
  bool streamFailed_ = false;  // the last write did not take all
  port::Thread writer_;
  bool writing_ = false;
  bool unwritable_ = false;   // no writer thread: entries are written at once
  bool writerReady_ = false;  // the writer thread runs and waits for work
  bool idle_ = true;
  bool exiting_ = false;        // the process ends: no gathering, no delay
  bool stalledAtExit_ = false;  // ... and the stream took nothing in time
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

// Writes what is pending when the process ends normally (main returns or
// exit is called). Made at start-up, before anything can log, so it is
// destroyed after every static object made later, which may still log.
struct StopAtExit {
  StopAtExit() { TheLogger(); }
  ~StopAtExit() { TheLogger().Stop(); }
} stopAtExit;

}  // namespace

void Log(std::string_view text, const char* file, int line) { TheLogger().Log(text, file, line); }

void SetLogSink(LogSink sink) { TheLogger().SetSink(std::move(sink)); }

}  // namespace varnel
