// Waiter: one suspended task, as the hand-off queues (queue.h) hold it. A task
// that waits on one or more sources (queues, a timer) registers one Waiter in
// each; the first source that serves it calls Finish, which removes it from
// the others and schedules the task to resume. A Waiter is shared
// (std::shared_ptr) by the task and the sources it waits in, so the source
// that wakes it can still read it after the task has run on.
//
// A woken task resumes through its own executor, as Asio's channels resume
// theirs: Finish posts it there and returns. So no source runs another task's
// code inside its own call.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace varnel {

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
  // and posts the task's resumption to its executor. Later calls change
  // nothing.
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

  // Suspends the calling coroutine until Finish.
  asio::awaitable<void> Wait() {
    if (done_) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          resume_ = std::make_unique<Resumer<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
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
      H h = std::move(*handler);
      handler.reset();
      asio::post(std::move(h));
    }
    void Drop() override { handler.reset(); }
    std::optional<H> handler;
  };

  struct Registration {
    const void* queue;
    std::function<void()> unregister;
  };

  void UnregisterAll() {
    for (auto& r : std::exchange(registrations_, {})) r.unregister();
  }

  std::unique_ptr<ResumerBase> resume_;
  std::vector<Registration> registrations_;
  bool done_ = false;
  int source_ = -1;
};

}  // namespace varnel
