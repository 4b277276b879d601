// The containers behind a hand-off queue (queue.h), each a standard one with
// a memory-reuse twist that the benchmark showed to matter at 30000 sessions:
// a queue must not allocate on every pass of a task that waits on it over and
// over, nor hold a large block for the one item most queues ever buffer.
// Allocations made as sessions end land among their freed memory and keep
// its pages from going back to the system.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace varnel::server {

// A first-in, first-out buffer whose oldest item is held inline. A std::deque
// allocates on construction and its first item costs a whole block; most
// queues here never buffer, or buffer one item (a session's write lock), so
// the deque, for the rest, is made on first use.
template <class T>
class InlineFirstDeque {
 public:
  bool empty() const { return !first_ && rest_empty(); }
  std::size_t size() const { return (first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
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

// A std::list that keeps the node of a removed element for the next one
// added, so that a list which one task enters and leaves over and over (the
// takers of a worker's job channel) allocates its node once. Iterators of
// elements stay valid until the element is erased, as with std::list.
template <class T>
class ListWithSpareNode {
 public:
  using iterator = typename std::list<T>::iterator;

  bool empty() const { return items_.empty(); }
  T& front() { return items_.front(); }
  iterator begin() { return items_.begin(); }

  iterator push_back(T value) {
    if (spare_.empty()) return items_.insert(items_.end(), std::move(value));
    iterator it = spare_.begin();
    *it = std::move(value);
    items_.splice(items_.end(), spare_, it);
    return it;
  }

  // Removes the element; what it holds is released at once either way.
  void erase(iterator it) {
    if (!spare_.empty()) {
      items_.erase(it);
      return;
    }
    *it = T{};
    spare_.splice(spare_.end(), items_, it);
  }

  // Removes every element and hands them over, in order.
  std::list<T> TakeAll() {
    std::list<T> all;
    all.swap(items_);
    return all;
  }

 private:
  std::list<T> items_;
  std::list<T> spare_;  // at most one unused node
};

}  // namespace varnel::server
