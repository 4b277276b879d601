#include "internal/base/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log_format.h"
#include "internal/port/log_stream.h"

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
// The writer takes what is pending at most this often, so that a busy log
// costs one write(2) and one wake-up of the writer per interval, whatever
// the number of entries...
constexpr auto kGatherTime = std::chrono::milliseconds(5);
// ... or sooner, once this much is pending: a burst then reaches the stream
// before it fills the bound.
constexpr std::size_t kWakeBytes = kMaxPendingBytes / 4;
// The pending text and the writer's batch swap places on every write and
// keep their storage up to this size, so that a busy log's entries are
// appended to memory already there; a burst's larger buffer is not kept for
// the quiet time after it.
constexpr std::size_t kKeptBufferBytes = 1 << 20;
// When the process ends, what is pending gets this long to be written. A
// stream that takes nothing keeps the process, and with it the listening
// ports that then answer nobody, no longer than this after the window closed.
constexpr auto kExitWait = std::chrono::seconds(2);

// Entries a thread keeps in its own stage, at most, beside the pending text:
// past it the thread moves them to the pending text itself, where the bound
// applies. Otherwise the writer gathers them.
constexpr std::size_t kStageBytes = 256 << 10;

// One per thread that logs: the entries it made since the writer last
// gathered them. Only that thread appends here, and the writer swaps the text
// for the empty spare once per gathering, so the lock is all but never
// contended and the thread appends to memory already there. A stage lives as
// long as the process: a thread that ends leaves it empty (the writer
// gathers what it held), and its end needs no hook.
struct Stage {
  std::mutex mutex;
  std::string text;
  std::string spare;  // the writer's, outside the lock
  // The short name of the source file of the thread's last entry: a
  // thread's entries mostly come from one file.
  const char* file = nullptr;
  std::string_view name;
};

// The one logger: the threads' stages, a bounded pending text of whole
// entries, and the thread that writes it to standard error (or a test's sink,
// called on the logging thread).
//
// Log formats its entry and appends it to its thread's stage: no lock shared
// with other threads, no system call, no wake-up. The writer wakes once per
// gathering interval (or when the pending text crosses kWakeBytes), moves
// every stage into the pending text and writes that with one write(2); a
// writer with nothing to do sleeps until a thread appends to an empty stage.
// Each thread's entries stay in their order and every entry stays whole;
// entries that different threads made within one gathering interval may be
// written in another order than they were made.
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
// entry made after that. While a sink is set, and from the end of the
// process on, entries skip the stages.
class Logger {
 public:
  Logger() { port::PrepareLogStream(); }

  void Log(std::string_view text, const char* file, int line) {
    if (direct_.load(std::memory_order_acquire)) {
      std::string entry;
      AppendEntry(entry, text, ShortName(file), line);
      return LogDirect(entry);
    }
    Stage* stage = MyStage();
    bool wasEmpty;
    std::size_t staged;
    {
      std::lock_guard<std::mutex> hold(stage->mutex);
      wasEmpty = stage->text.empty();
      if (file != stage->file) {
        stage->file = file;
        stage->name = ShortName(file);
      }
      AppendEntry(stage->text, text, stage->name, line);
      staged = stage->text.size();
    }
    if (direct_.load(std::memory_order_acquire)) {
      // A sink, the end or a writer that could not be made came meanwhile:
      // the entry must not wait in the stage.
      std::unique_lock<std::mutex> lock(mutex_);
      Gather(*stage);
      if (unwritable_) {
        port::WriteLogStream(pending_);
        pending_.clear();
      }
      ready_.notify_one();
      return;
    }
    if (staged >= kStageBytes) {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::size_t before = pending_.size();
      Gather(*stage);
      if ((before < kWakeBytes && pending_.size() >= kWakeBytes) || idle_.load()) {
        ready_.notify_one();
      }
    } else if (wasEmpty && idle_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeUp_ = true;
      ready_.notify_one();
    }
  }

  void SetSink(LogSink sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Entries made before the switch reach standard error first, unless the
    // stream stalls.
    GatherAll();
    ready_.notify_one();
    WaitWritten(lock);
    sink_ = std::move(sink);
    direct_.store(sink_ || exiting_ || unwritable_, std::memory_order_release);
  }

  // The process ends: what is pending is written now (within kExitWait),
  // and so is every entry made from now on, unless the stream took nothing
  // in that time.
  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    exiting_ = true;
    direct_.store(true, std::memory_order_release);
    GatherAll();
    ready_.notify_one();
    stalledAtExit_ = !WaitWritten(lock);
  }

 private:
  // The calling thread's stage, made on its first entry.
  Stage* MyStage();

  // Entries that skip the stages: a sink's, and those made at the end.
  void LogDirect(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_) {
      sink_(entry);
      return;
    }
    if (!started_) Start();
    if (unwritable_) {
      // No writer thread could be made: the entry is written here, as the
      // only way left to keep it.
      port::WriteLogStream(entry);
      return;
    }
    Append(entry);
    ready_.notify_one();
    if (exiting_ && !stalledAtExit_) WaitWritten(lock);
  }

  void Start() {
    started_ = true;
    try {
      std::thread([this] { Drain(); }).detach();
    } catch (const std::system_error&) {
      unwritable_ = true;
      direct_.store(true, std::memory_order_release);
    }
  }

  // Registers a new thread's stage (and starts the writer on the first).
  Stage* NewStage() {
    auto* stage = new Stage;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) Start();
    stages_.push_back(stage);
    return stage;
  }

  // Appends whole entries to the pending text, as many as fit. Once one is
  // dropped, so is every one after it until the writer takes the pending
  // text: the entries lost are always its last ones.
  void Append(std::string_view entries) {
    std::size_t fit = 0;
    if (dropped_ == 0) {
      if (pending_.size() + entries.size() <= kMaxPendingBytes) {
        fit = entries.size();
      } else {
        for (std::size_t end;
             fit < entries.size() &&
             pending_.size() + (end = EntryEnd(entries, fit)) <= kMaxPendingBytes;) {
          fit = end;
        }
      }
    }
    pending_.append(entries.substr(0, fit));
    for (std::size_t at = fit; at < entries.size(); at = EntryEnd(entries, at)) ++dropped_;
  }

  // Moves a stage's entries to the pending text. Called with mutex_ held;
  // the stage's own lock is held only to swap its text for the spare.
  void Gather(Stage& stage) {
    {
      std::lock_guard<std::mutex> hold(stage.mutex);
      if (stage.text.empty()) return;
      stage.text.swap(stage.spare);
    }
    Append(stage.spare);
    stage.spare.clear();
    if (stage.spare.capacity() > 2 * kStageBytes) std::string().swap(stage.spare);
  }
  void GatherAll() {
    for (Stage* stage : stages_) Gather(*stage);
  }
  bool StagesEmpty() {
    for (Stage* stage : stages_) {
      std::lock_guard<std::mutex> hold(stage->mutex);
      if (!stage->text.empty()) return false;
    }
    return true;
  }

  // Waits, at most kExitWait, until the writer has written all there is;
  // false when the stream did not take it in that time.
  bool WaitWritten(std::unique_lock<std::mutex>& lock) {
    if (!started_ || unwritable_) return true;
    return written_.wait_for(lock, kExitWait, [this] { return pending_.empty() && idle_; });
  }

  // True when the writer has something to write: pending entries, or the
  // note of entries lost once the stream is working (after a failure it
  // waits for the next entry, instead of retrying a stream that is gone).
  bool HasWork() const { return !pending_.empty() || (lost_ > 0 && !streamFailed_); }

  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string batch;
    for (;;) {
      if (!HasWork()) {
        // Idle is told before the stages are looked at: a thread that
        // appends to its stage after this look sees it, and wakes the writer.
        idle_.store(true);
        if (StagesEmpty()) {
          written_.notify_all();
          ready_.wait(lock, [this] { return wakeUp_ || HasWork(); });
        }
        idle_.store(false);
        wakeUp_ = false;
      }
      if (!exiting_) {
        ready_.wait_for(lock, kGatherTime,
                        [this] { return pending_.size() >= kWakeBytes || exiting_; });
      }
      GatherAll();
      // Entries lost so far come before everything pending; entries dropped
      // while it was pending come after it, and are told at the start of
      // the next batch.
      const std::uint64_t lostBefore = std::exchange(lost_, dropped_);
      dropped_ = 0;
      const std::size_t owedBytes = owed_.size();
      std::size_t noteEnd = owedBytes;
      if (owedBytes == 0 && lostBefore == 0) {
        batch.swap(pending_);
      } else {
        batch.swap(owed_);
        if (lostBefore > 0) {
          AppendEntry(
              batch,
              std::to_string(lostBefore) + " log entries dropped: standard error did not keep up",
              ShortName(__FILE__), __LINE__);
        }
        noteEnd = batch.size();
        batch.append(pending_);
        pending_.clear();
        owed_.clear();
      }
      lock.unlock();
      const std::size_t taken = port::WriteLogStream(batch);
      lock.lock();
      streamFailed_ = taken < batch.size();
      if (streamFailed_) {
        Refusal refusal = Refused(batch, taken, owedBytes, noteEnd, lostBefore);
        owed_.assign(refusal.owed);
        lost_ += refusal.lost;
      }
      batch.clear();
      if (batch.capacity() > kKeptBufferBytes) std::string().swap(batch);
      if (pending_.empty() && pending_.capacity() > kKeptBufferBytes) std::string().swap(pending_);
    }
  }

  // Read without the lock on every entry, written rarely.
  std::atomic<bool> direct_{false};  // entries skip the stages (a sink, the end)
  std::atomic<bool> idle_{false};    // the writer waits for work

  std::mutex mutex_;                 // everything below; taken before a stage's own
  std::condition_variable ready_;    // something to write, for the writer
  std::condition_variable written_;  // the writer has written all
  std::vector<Stage*> stages_;
  LogSink sink_;
  std::string pending_;
  std::string owed_;            // the rest of an entry the stream took part of
  std::uint64_t dropped_ = 0;   // entries that found the pending text full
  std::uint64_t lost_ = 0;      // entries lost before the next batch
  bool streamFailed_ = false;   // the last write did not take all
  bool started_ = false;        // the writer was started (or could not be)
  bool unwritable_ = false;     // no writer thread: entries are written at once
  bool wakeUp_ = false;         // a thread appended to its empty stage
  bool exiting_ = false;        // the process ends: no gathering, no delay
  bool stalledAtExit_ = false;  // ... and the stream took nothing in time
};

Logger& TheLogger() {
  // Never destroyed: threads may log until the very end.
  static Logger* logger = new Logger();
  return *logger;
}

// Writes what is pending when the process ends normally (main returns or
// exit is called). Made at start-up, before anything can log, so it is
// destroyed after every static object made later, which may still log.
struct StopAtExit {
  StopAtExit() { TheLogger(); }
  ~StopAtExit() { TheLogger().Stop(); }
} stopAtExit;

thread_local Stage* tStage = nullptr;

Stage* Logger::MyStage() {
  if (tStage == nullptr) tStage = NewStage();
  return tStage;
}

}  // namespace

void Log(std::string_view text, const char* file, int line) { TheLogger().Log(text, file, line); }

void SetLogSink(LogSink sink) { TheLogger().SetSink(std::move(sink)); }

}  // namespace varnel
