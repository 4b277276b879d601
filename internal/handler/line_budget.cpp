#include "internal/handler/line_budget.h"

#include <boost/asio/post.hpp>
#include <iterator>

namespace varnel::handler {

// One charge as the budget sees it. The budget may pick it from any event
// loop, and closes it on its own loop; the charge lives on until both are
// done with it.
struct LineBudget::Holder : std::enable_shared_from_this<Holder> {
  Holder(LineBudget& b, boost::asio::any_io_executor l, std::function<void()> c)
      : budget(b), loop(std::move(l)), close(std::move(c)) {}

  LineBudget& budget;
  boost::asio::any_io_executor loop;
  std::function<void()> close;
  // Written by the charge's own loop; under the budget's lock while the
  // charge is listed or closed.
  std::size_t bytes = 0;
  std::size_t line = 0;  // the key in long_
  std::atomic<bool> closed{false};
  bool listed = false;  // in long_ (under the lock)
  bool alive = true;    // false once the charge is gone (under the lock)
};

LineBudget& LineBudget::Process() {
  static LineBudget* budget = new LineBudget(kLineBudgetBytes);  // outlives every charge
  return *budget;
}

void LineBudget::Overflow() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    std::size_t held = held_.load();
    // What is being closed already will be given back: it is not counted
    // again. Seen from another loop, a charge may have moved ahead of the
    // total for a moment.
    std::size_t staying = held > closing_ ? held - closing_ : 0;
    if (staying <= limit_.load() || long_.empty()) return;
    auto longest = std::prev(long_.end());
    Holder* holder = longest->second;
    long_.erase(longest);
    holder->listed = false;
    holder->closed.store(true);
    closing_ += holder->bytes;
    boost::asio::post(holder->loop, [this, target = holder->shared_from_this()] {
      std::lock_guard<std::mutex> closing(mutex_);
      if (target->alive) target->close();
    });
  }
}

LineCharge::LineCharge(LineBudget& budget, boost::asio::any_io_executor loop,
                       std::function<void()> close)
    : holder_(std::make_shared<LineBudget::Holder>(budget, std::move(loop), std::move(close))) {}

LineCharge::~LineCharge() {
  LineBudget::Holder& holder = *holder_;
  LineBudget& budget = holder.budget;
  {
    std::lock_guard<std::mutex> lock(budget.mutex_);
    if (holder.listed) budget.long_.erase({holder.line, &holder});
    if (holder.closed.load()) budget.closing_ -= holder.bytes;
    holder.listed = false;
    holder.alive = false;
  }
  budget.held_.fetch_sub(holder.bytes);
}

void LineCharge::Set(std::size_t bytes, std::size_t line) {
  LineBudget::Holder& holder = *holder_;
  LineBudget& budget = holder.budget;
  std::size_t before = holder.bytes;
  if (bytes == before && line == holder.line) return;
  // Short lines change the total alone; the lock is taken only for lines
  // long enough to be chosen, and for the ones being closed.
  if (holder.line > kShortLineBytes || line > kShortLineBytes || holder.closed.load()) {
    std::lock_guard<std::mutex> lock(budget.mutex_);
    if (holder.listed) budget.long_.erase({holder.line, &holder});
    holder.listed = false;
    if (holder.closed.load()) {
      budget.closing_ = budget.closing_ - before + bytes;
    } else if (line > kShortLineBytes) {
      budget.long_.insert({line, &holder});
      holder.listed = true;
    }
    holder.bytes = bytes;
    holder.line = line;
  } else {
    holder.bytes = bytes;
    holder.line = line;
  }
  if (bytes < before) {
    budget.held_.fetch_sub(before - bytes);
    return;
  }
  std::size_t held = budget.held_.fetch_add(bytes - before) + (bytes - before);
  if (bytes > before && held > budget.limit()) budget.Overflow();
}

bool LineCharge::closed() const { return holder_->closed.load(); }
std::size_t LineCharge::charged() const { return holder_->bytes; }
std::size_t LineCharge::limit() const { return holder_->budget.limit(); }

}  // namespace varnel::handler
