// Waiter: one suspended task, as the hand-off queues (queue.h) hold it. A task
// that waits on one or more sources (queues, a timer) registers one Waiter in
// each; the first source that serves it calls Finish, which removes it from
// the others and resumes the task. A Waiter is shared (std::shared_ptr) by
// the task and the sources it waits in, so the source that wakes it can still
// read it after the task has run on.
//
// Re-entrancy: Finish resumes the task at once, on the calling thread, before
// Finish returns. Posting it to the back of the event loop's queue instead
// would make every hand-off wait behind all other pending work. The woken
// task may do anything before Finish returns, destroying the source that
// called Finish included. So a caller leaves its own state consistent before
// it calls Finish, and touches nothing of itself afterwards unless it knows it
// still exists.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::server {

namespace asio = boost::asio;

class Waiter {
 public:
  bool done() const { return done_; }
  // Which source served the waiter (the number it passed to Finish).
  int source() const { return source_; }

  // Records how to remove this waiter from `queue` when another source serves it.
  void OnServed(const void* queue, std::function<void()> unregister) {
    registrations_.push_back({queue, std::move(unregister)});
  }

  // `queue` has already removed this waiter itself.
  void Forget(const void* queue) {
    std::erase_if(registrations_, [queue](const Registration& r) { return r.queue == queue; });
  }

  // Wakes the task on behalf of `source`: removes it from every other source
  // and resumes it before returning (see the re-entrancy rule above). Later
  // calls change nothing.
  void Finish(int source) {
    if (done_) return;
    done_ = true;
    source_ = source;
    UnregisterAll();
    if (resume_) resume_->Resume();
  }

  // The source is being destroyed: the task is never woken and is released.
  void Abandon() {
    done_ = true;
    UnregisterAll();
    if (resume_) resume_->Drop();
  }

  // Makes a woken waiter ready to wait again. Only its owner may call this,
  // once no source refers to it (see ReuseWaiter).
  void Reset() {
    done_ = false;
    source_ = -1;
  }

  // Suspends the calling coroutine until Finish.
  asio::awaitable<void> Wait() {
    if (done_) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { Hold(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  // The suspended task's completion handler, whatever its type.
  struct ResumerBase {
    virtual ~ResumerBase() = default;
    virtual void Resume() = 0;
    virtual void Drop() = 0;
  };
  template <class H>
  struct Resumer final : ResumerBase {
    explicit Resumer(H h) : handler(std::move(h)) {}
    void Resume() override {
      if (!handler) return;
      // The task may destroy this waiter while it runs: nothing of it is
      // touched after the call.
      H h = std::move(*handler);
      handler.reset();
      std::move(h)();
    }
    void Drop() override { handler.reset(); }
    std::optional<H> handler;
  };

  struct Registration {
    const void* queue;
    std::function<void()> unregister;
  };

  // Memory reuse: the holder of the handler outlives the handler, so that
  // the next Wait of the same waiter allocates nothing.
  template <class H>
  void Hold(H handler) {
    using Held = Resumer<H>;
    if (auto* held = dynamic_cast<Held*>(resume_.get())) {
      held->handler.emplace(std::move(handler));
    } else {
      resume_ = std::make_unique<Held>(std::move(handler));
    }
  }

  void UnregisterAll() {
    std::vector<Registration> registrations;
    registrations.swap(registrations_);
    for (auto& r : registrations) r.unregister();
    // Memory reuse: the vector's storage is kept for the next wait.
    registrations.clear();
    if (registrations_.empty()) registrations_.swap(registrations);
  }

  std::unique_ptr<ResumerBase> resume_;
  std::vector<Registration> registrations_;
  bool done_ = false;
  int source_ = -1;
};

// The waiter for a task's next wait. A task that waits again and again (a
// worker, the dispatcher) keeps its waiter in `*keep`: it is reused when no
// source refers to it any more, so that such a task allocates nothing per
// pass. State made when a session ends would otherwise land among the
// session's freed memory and keep its pages from going back to the system.
// Without `keep`, a fresh waiter.
inline std::shared_ptr<Waiter> ReuseWaiter(std::shared_ptr<Waiter>* keep) {
  if (keep != nullptr && *keep && keep->use_count() == 1) {
    (*keep)->Reset();
    return *keep;
  }
  auto waiter = std::make_shared<Waiter>();
  if (keep != nullptr) *keep = waiter;
  return waiter;
}

}  // namespace varnel::server
