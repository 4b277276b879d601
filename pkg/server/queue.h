// Queue: the hand-off queue through which the tasks of this program pass work
// and stop signals to each other. Every task is a coroutine on one event loop
// thread, so a Queue is used from that thread only and needs no lock.
//
//  - Capacity 0 is a rendezvous: Put returns once a taker has the item.
//    A bounded capacity buffers that many items; Put waits while it is full.
//  - Takers and putters that wait are served first come, first served.
//  - TakeEither waits on two queues at once and takes exactly one item, from
//    whichever is ready first; TakeUntil and TakeWithin wait on one queue
//    with a deadline or a time limit.
//  - Close makes the queue accept nothing more and wakes every waiter:
//    takers see no item (once the buffer is drained), putters see false.
//
// A waiting task is a Waiter registered in one or two queues. The first queue
// (or timer) that serves it removes it from the others, so an item is never
// handed to a task that has already been served elsewhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::server {

namespace asio = boost::asio;

// The item of a stop signal: it carries nothing.
struct Signal {};

// One suspended task. Queues hold it while it waits; Finish wakes it once.
// A waiter is shared by the task and the queues it waits in, so the queue
// that wakes it can still read it after the task has run on.
class Waiter {
 public:
  bool done() const { return done_; }
  int source() const { return source_; }

  // Records how to remove this waiter from `queue` when another source serves it.
  void OnServed(const void* queue, std::function<void()> unregister) {
    registrations_.push_back({queue, std::move(unregister)});
  }

  // `queue` has already removed this waiter itself.
  void Forget(const void* queue) {
    std::erase_if(registrations_, [queue](const Registration& r) { return r.queue == queue; });
  }

  // Wakes the task on behalf of `source`; later calls change nothing.
  void Finish(int source) {
    if (done_) return;
    done_ = true;
    source_ = source;
    UnregisterAll();
    // The task resumes at once, on this thread, before the caller goes on:
    // posting it to the back of the event loop's queue would make every
    // hand-off wait behind all other pending work. Callers therefore leave
    // their queue consistent before they finish a waiter and touch nothing of
    // it afterwards, since the woken task may have destroyed it.
    if (resume_) resume_->Resume();
  }

  // The queue is being destroyed: the task is never woken and is released.
  void Abandon() {
    done_ = true;
    UnregisterAll();
    if (resume_) resume_->Drop();
  }

  // Makes a woken waiter ready to wait again, keeping what it has allocated,
  // so that a task that waits over and over (a worker) allocates nothing per
  // pass. Only its owner may call this, once no queue or timer refers to it.
  void Reset() {
    done_ = false;
    source_ = -1;
  }

  // Suspends the calling coroutine until Finish.
  asio::awaitable<void> Wait() {
    if (done_) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          using Held = Resumer<decltype(handler)>;
          if (auto* held = dynamic_cast<Held*>(resume_.get())) {
            held->handler.emplace(std::move(handler));
          } else {
            resume_ = std::make_unique<Held>(std::move(handler));
          }
        },
        asio::use_awaitable);
  }

 private:
  // The suspended task's completion handler, whatever its type. The holder
  // outlives the handler so that the next Wait can reuse it.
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

  void UnregisterAll() {
    std::vector<Registration> registrations;
    registrations.swap(registrations_);
    for (auto& r : registrations) r.unregister();
    // Keeps the vector's storage for the next wait.
    registrations.clear();
    if (registrations_.empty()) registrations_.swap(registrations);
  }

  std::unique_ptr<ResumerBase> resume_;
  std::vector<Registration> registrations_;
  bool done_ = false;
  int source_ = -1;
};

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  ~Queue() {
    closed_ = true;
    auto takers = std::move(takers_);
    auto putters = std::move(putters_);
    for (auto& t : takers) {
      t.waiter->Forget(this);
      t.waiter->Abandon();
    }
    for (auto& p : putters) {
      p.waiter->Forget(this);
      p.waiter->Abandon();
    }
  }

  size_t capacity() const { return capacity_; }
  size_t size() const { return items_.size(); }
  bool closed() const { return closed_; }

  // Hands `item` on; true once a taker has it (capacity 0) or it is buffered.
  // False when the queue is or becomes closed: the item is then dropped.
  asio::awaitable<bool> Put(T item) {
    if (TryPut(item)) co_return true;
    if (closed_) co_return false;
    bool accepted = false;
    auto waiter = std::make_shared<Waiter>();
    auto it = putters_.insert(putters_.end(), Putter{waiter, &item, &accepted});
    waiter->OnServed(this, [this, it] { putters_.erase(it); });
    co_await waiter->Wait();
    co_return accepted;
  }

  // Puts without waiting when a taker waits or there is room; false otherwise
  // (the item is then left with the caller).
  bool TryPut(T& item) {
    if (closed_) return false;
    if (!takers_.empty()) {
      Taker taker = std::move(takers_.front());
      RecycleTaker(takers_.begin());
      taker.waiter->Forget(this);
      *taker.slot = std::move(item);
      taker.waiter->Finish(taker.source);
      return true;
    }
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      return true;
    }
    return false;
  }

  // Takes an item without waiting: empty when none is ready (or the queue is
  // closed and drained).
  std::optional<T> TryTake() {
    if (!Ready()) return std::nullopt;
    return TakeReady();
  }

  // Takes the next item, waiting for one; empty once the queue is closed and drained.
  asio::awaitable<std::optional<T>> Take() {
    if (Ready()) co_return TakeReady();
    std::optional<T> slot;
    auto waiter = std::make_shared<Waiter>();
    AddTaker(waiter, &slot, 0);
    co_await waiter->Wait();
    co_return slot;
  }

  // Closes the queue: nothing more is accepted and every waiter is woken.
  void Close() {
    if (closed_) return;
    closed_ = true;
    // Waking a task runs it at once, and it may destroy this queue: take the
    // waiters out first and touch only them from then on.
    std::list<Taker> takers;
    std::list<Putter> putters;
    takers.swap(takers_);
    putters.swap(putters_);
    for (auto& t : takers) t.waiter->Forget(this);
    for (auto& p : putters) p.waiter->Forget(this);
    for (auto& t : takers) t.waiter->Finish(t.source);
    for (auto& p : putters) p.waiter->Finish(0);
  }

  // For waiting on several sources at once (TakeEither, TakeUntil).
  bool Ready() const { return !items_.empty() || !putters_.empty() || closed_; }

  std::optional<T> TakeReady() {
    std::optional<T> item;
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
      if (!putters_.empty()) {
        Putter putter = std::move(putters_.front());
        putters_.pop_front();
        items_.push_back(std::move(*putter.item));
        Release(putter);
      }
    } else if (!putters_.empty()) {
      Putter putter = std::move(putters_.front());
      putters_.pop_front();
      item = std::move(*putter.item);
      Release(putter);
    }
    return item;
  }

  void AddTaker(const std::shared_ptr<Waiter>& waiter, std::optional<T>* slot, int source) {
    typename std::list<Taker>::iterator it;
    if (spareTaker_.empty()) {
      it = takers_.insert(takers_.end(), Taker{waiter, slot, source});
    } else {
      it = spareTaker_.begin();
      *it = Taker{waiter, slot, source};
      takers_.splice(takers_.end(), spareTaker_, it);
    }
    waiter->OnServed(this, [this, it] { RecycleTaker(it); });
  }

 private:
  struct Taker {
    std::shared_ptr<Waiter> waiter;
    std::optional<T>* slot;
    int source;
  };
  struct Putter {
    std::shared_ptr<Waiter> waiter;
    T* item;
    bool* accepted;
  };

  // Removes a taker's entry and keeps one node for the next: a queue that
  // one task waits on over and over (a worker's channel) allocates it once.
  void RecycleTaker(typename std::list<Taker>::iterator it) {
    if (!spareTaker_.empty()) {
      takers_.erase(it);
      return;
    }
    it->waiter.reset();
    spareTaker_.splice(spareTaker_.end(), takers_, it);
  }

  void Release(Putter& putter) {
    *putter.accepted = true;
    putter.waiter->Forget(this);
    putter.waiter->Finish(0);
  }

  // The buffered items. A std::deque allocates on construction and its first
  // item costs a whole block; most queues here never buffer, or buffer one
  // item (a session's write lock), so the oldest item is held inline and the
  // deque, for the rest, is made on first use.
  class Buffer {
   public:
    bool empty() const { return !first_ && rest_empty(); }
    size_t size() const { return (first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
    T& front() { return first_ ? *first_ : rest_->front(); }
    void pop_front() {
      if (first_) {
        first_.reset();
      } else {
        rest_->pop_front();
      }
    }
    void push_back(T item) {
      if (!first_ && rest_empty()) {
        first_.emplace(std::move(item));
        return;
      }
      if (!rest_) rest_ = std::make_unique<std::deque<T>>();
      rest_->push_back(std::move(item));
    }

   private:
    bool rest_empty() const { return !rest_ || rest_->empty(); }

    std::optional<T> first_;  // the oldest item, when the deque holds none older
    std::unique_ptr<std::deque<T>> rest_;
  };

  size_t capacity_;
  bool closed_ = false;
  Buffer items_;
  std::list<Taker> takers_;
  std::list<Taker> spareTaker_;  // at most one unused node
  std::list<Putter> putters_;
};

// What a wait on two sources produced: `index` names the source that served
// it (0 or 1); that source's item is set unless it was a closed queue.
template <class A, class B>
struct Either {
  int index = -1;
  std::optional<A> first;
  std::optional<B> second;
};

// Takes exactly one item from whichever queue is ready first. When both are
// ready at once, neither is preferred by design; the first one is taken.
// A task that waits again and again passes `keep`: the waiter it holds is
// reused when nothing else refers to it any more, instead of a new one.
template <class A, class B>
asio::awaitable<Either<A, B>> TakeEither(Queue<A>& a, Queue<B>& b,
                                         std::shared_ptr<Waiter>* keep = nullptr) {
  Either<A, B> result;
  if (a.Ready()) {
    result.index = 0;
    result.first = a.TakeReady();
    co_return result;
  }
  if (b.Ready()) {
    result.index = 1;
    result.second = b.TakeReady();
    co_return result;
  }
  std::shared_ptr<Waiter> waiter;
  if (keep != nullptr && *keep && keep->use_count() == 1) {
    waiter = *keep;
    waiter->Reset();
  } else {
    waiter = std::make_shared<Waiter>();
    if (keep != nullptr) *keep = waiter;
  }
  a.AddTaker(waiter, &result.first, 0);
  b.AddTaker(waiter, &result.second, 1);
  co_await waiter->Wait();
  result.index = waiter->source();
  co_return result;
}

// Waits for an item of `q` until `deadline`. Empty outer optional: the time
// ran out. Otherwise the inner optional is the item (empty: `q` was closed).
template <class T>
asio::awaitable<std::optional<std::optional<T>>> TakeUntil(
    Queue<T>& q, std::chrono::steady_clock::time_point deadline) {
  if (q.Ready()) co_return std::optional<std::optional<T>>(q.TakeReady());
  std::optional<T> slot;
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  q.AddTaker(waiter, &slot, 0);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([waiter](const boost::system::error_code& ec) {
    if (!ec) waiter->Finish(1);
  });
  co_await waiter->Wait();
  timer.cancel();
  if (waiter->source() == 1) co_return std::nullopt;
  co_return std::optional<std::optional<T>>(std::move(slot));
}

// TakeUntil with the deadline `limit` from now.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> TakeWithin(Queue<T>& q,
                                                            std::chrono::nanoseconds limit) {
  return TakeUntil(q, std::chrono::steady_clock::now() + limit);
}

}  // namespace varnel::server
