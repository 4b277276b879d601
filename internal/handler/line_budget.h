// LineBudget: a bound on the memory the whole process keeps for devices'
// unfinished lines. Each connection alone is bounded by kMaxLineBytes, but
// thousands of connections that each send most of a line and then hold it
// would make the process hold gigabytes; one host on the LAN can open them.
//
// What counts is what the readers keep for lines that have not ended yet:
// the capacity of the buffers that hold a partial line (bytes still waiting
// in the kernel are not the program's). Every reader charges what it holds
// through its own LineCharge. When a charge would take the total past the
// budget, connections holding the longest unfinished lines are closed until
// the rest fits again; the choice is among the lines longer than
// kShortLineBytes, so a device that holds a short partial line (a request
// split over two packets) is never the one closed. Which long line goes is
// approximate: the longest at that moment, as its reader last reported it
// (what it had read and not yet handed out).
//
// One budget serves the whole process (Process()). Charges come from every
// event loop: the total is an atomic, and the few lines long enough to be
// chosen are kept in order under a lock.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace varnel::handler {

// The most memory the unfinished lines of all connections may hold together.
// The longest line a real device sends is about 3 KB (a ZEC submit), and
// 30,000 devices rarely hold more than a packet each: 30,000 times a 4 KiB
// buffer is about 117 MiB.
inline constexpr std::size_t kLineBudgetBytes = 128 * 1024 * 1024;

// A connection whose unfinished line is at most this long is never closed for
// the budget: five times the longest line a real device sends.
inline constexpr std::size_t kShortLineBytes = 16 * 1024;

class LineCharge;

class LineBudget {
 public:
  explicit LineBudget(std::size_t limit) : limit_(limit) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // The process's budget, of kLineBudgetBytes unless a test set another.
  static LineBudget& Process();

  std::size_t limit() const { return limit_.load(); }
  // For tests that build the program's parts with a smaller budget.
  void set_limit(std::size_t limit) { limit_.store(limit); }
  // What all charges hold now.
  std::size_t held() const { return held_.load(); }

 private:
  friend class LineCharge;
  struct Holder;
  using Order = std::set<std::pair<std::size_t, Holder*>>;

  // Closes the longest lines until what is not yet being closed fits.
  void Overflow();

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  Order long_;               // the holders of lines above kShortLineBytes not closed, by length
  std::size_t closing_ = 0;  // what the holders being closed still hold
};

// What one connection's reader holds for its unfinished line, charged to a
// budget for as long as the charge lives. Used from the connection's own
// event loop only.
class LineCharge {
 public:
  // `close` is called on `loop` when the budget closes this connection; it
  // must make the connection's wait for its device end (by cancelling it).
  LineCharge(LineBudget& budget, boost::asio::any_io_executor loop, std::function<void()> close);
  ~LineCharge();
  LineCharge(const LineCharge&) = delete;
  LineCharge& operator=(const LineCharge&) = delete;

  // Charges `bytes` (the memory kept) for an unfinished line of `line`
  // bytes, in place of what was charged before. When the total would then
  // pass the budget, the longest lines are closed, this one perhaps among
  // them (closed() then tells).
  void Set(std::size_t bytes, std::size_t line);
  // Whether the budget has closed this connection.
  bool closed() const;
  std::size_t charged() const;
  // The budget's limit.
  std::size_t limit() const;

 private:
  std::shared_ptr<LineBudget::Holder> holder_;
};

}  // namespace varnel::handler
