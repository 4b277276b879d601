// Queue: the hand-off queue through which the tasks of this program pass work
// and stop signals to each other. The tasks that share a queue are coroutines
// on one event loop (the job server's, or a session's), so a Queue is used
// from that loop's thread only and needs no lock.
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
// A waiting task is a Waiter (waiter.h) registered in one or two queues. The
// first queue (or timer) that serves it removes it from the others, so an
// item is never handed to a task that has already been served elsewhere.
//
// A task that a call wakes resumes later, through its own executor
// (waiter.h): TryPut, Put, TryTake, TakeReady and Close never run another
// task's code before they return.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/waiter.h"

namespace varnel {

// The item of a stop signal: it carries nothing.
struct Signal {};

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waiters still here are never woken: their tasks are released.
  ~Queue() {
    closed_ = true;
    for (auto& t : std::exchange(takers_, {})) Drop(*t.waiter);
    for (auto& p : std::exchange(putters_, {})) Drop(*p.waiter);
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
      takers_.erase(takers_.begin());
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
    std::list<Taker> takers = std::exchange(takers_, {});
    std::list<Putter> putters = std::exchange(putters_, {});
    for (auto& t : takers) t.waiter->Forget(this);
    for (auto& p : putters) p.waiter->Forget(this);
    for (auto& t : takers) t.waiter->Finish(t.source);
    for (auto& p : putters) p.waiter->Finish(0);
  }

  // For waiting on several sources at once (TakeEither, TakeUntil): whether
  // TakeReady would return at once.
  bool Ready() const { return !items_.empty() || !putters_.empty() || closed_; }

  // The oldest buffered item, or else the oldest waiting putter's (which is
  // then released); empty when the queue is closed and drained.
  std::optional<T> TakeReady() {
    std::optional<T> item;
    if (!items_.empty()) {
      item = std::move(items_.front());
      items_.pop_front();
      // The room just made goes to the oldest waiting putter.
      if (!putters_.empty()) {
        Putter putter = PopPutter();
        items_.push_back(std::move(*putter.item));
        Release(putter);
      }
    } else if (!putters_.empty()) {
      Putter putter = PopPutter();
      item = std::move(*putter.item);
      Release(putter);
    }
    return item;
  }

  // Registers `waiter` as the last taker: the item it is given goes to
  // `*slot`, and it is finished with `source`.
  void AddTaker(const std::shared_ptr<Waiter>& waiter, std::optional<T>* slot, int source) {
    auto it = takers_.insert(takers_.end(), Taker{waiter, slot, source});
    waiter->OnServed(this, [this, it] { takers_.erase(it); });
  }

 private:
  struct Taker {
    std::shared_ptr<Waiter> waiter;
    std::optional<T>* slot = nullptr;
    int source = 0;
  };
  struct Putter {
    std::shared_ptr<Waiter> waiter;
    T* item;
    bool* accepted;
  };

  Putter PopPutter() {
    Putter putter = std::move(putters_.front());
    putters_.pop_front();
    return putter;
  }

  void Release(Putter& putter) {
    *putter.accepted = true;
    putter.waiter->Forget(this);
    putter.waiter->Finish(0);
  }

  void Drop(Waiter& waiter) {
    waiter.Forget(this);
    waiter.Abandon();
  }

  size_t capacity_;
  bool closed_ = false;
  // Lists rather than deques: an empty list allocates nothing, and most
  // queues here (a worker's job channel, a session's stop signal) never
  // buffer an item.
  std::list<T> items_;
  std::list<Taker> takers_;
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
template <class A, class B>
asio::awaitable<Either<A, B>> TakeEither(Queue<A>& a, Queue<B>& b) {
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
  auto waiter = std::make_shared<Waiter>();
  a.AddTaker(waiter, &result.first, 0);
  b.AddTaker(waiter, &result.second, 1);
  co_await waiter->Wait();
  result.index = waiter->source();
  co_return result;
}

// The next item of a task's own queue, or empty once the task is to end: its
// stop signal came on `stop`, or `items` was closed. The forwarding task, the
// dispatcher and every worker take their work this way.
template <class T>
asio::awaitable<std::optional<T>> TakeOrStop(Queue<T>& items, Queue<Signal>& stop) {
  auto next = co_await TakeEither(items, stop);
  if (next.index != 0) co_return std::nullopt;
  co_return std::move(next.first);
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

}  // namespace varnel
