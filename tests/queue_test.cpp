// The hand-off queue: rendezvous, bounded buffering, first-come-first-served
// waiters, waiting on two queues at once, time limits and closing.
#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Tasks run only inside Settle or io.run, on the test's own thread, so what has happened between
// two calls is fixed and the checks need no locks.
class QueueTest : public ::testing::Test {
 protected:
  template <class F>
  void Spawn(F&& body) {
    // co_spawn keeps the closure alive as long as its task, but the locals it captured by
    // reference must outlive it as well. An exception in a task is dropped by detached and shows
    // only through the checks that follow.
    asio::co_spawn(io, std::forward<F>(body), asio::detached);
  }
  // Runs every task until all of them wait.
  void Settle() {
    // A poll that runs out of work leaves the context stopped; without the restart the next poll
    // would return at once.
    io.restart();
    io.poll();
  }

  asio::io_context io;
};

TEST_F(QueueTest, RendezvousPutWaitsForTaker) {
  // Capacity 0 means no buffer: a put completes only when a taker accepts the item.
  Queue<int> q(0);
  bool put = false;
  Spawn([&]() -> asio::awaitable<void> { put = co_await q.Put(7); });
  Settle();
  EXPECT_FALSE(put);
  std::optional<int> got;
  Spawn([&]() -> asio::awaitable<void> { got = co_await q.Take(); });
  Settle();
  EXPECT_TRUE(put);
  EXPECT_EQ(got, 7);
}

// A put, a take or a close that wakes a task runs none of its code: the task
// resumes later, on its own event loop. Here the woken tasks belong to
// another loop than the one that puts, takes and closes.
TEST_F(QueueTest, WokenTaskResumesOnItsOwnLoopNotInsideTheCallThatWokeIt) {
  asio::io_context theirs;
  Queue<int> items(0), room(0), closing(0);
  std::vector<std::string> events;
  auto onTheirs = [&](std::string event) {
    events.push_back(event + (theirs.get_executor().running_in_this_thread() ? "" : " elsewhere"));
  };
  asio::co_spawn(
      theirs,
      [&]() -> asio::awaitable<void> {
        onTheirs("took " + std::to_string(*co_await items.Take()));
      },
      asio::detached);
  asio::co_spawn(
      theirs,
      [&]() -> asio::awaitable<void> { onTheirs(co_await room.Put(5) ? "put" : "refused"); },
      asio::detached);
  asio::co_spawn(
      theirs,
      [&]() -> asio::awaitable<void> { onTheirs(co_await closing.Take() ? "item" : "closed"); },
      asio::detached);
  theirs.poll();
  ASSERT_TRUE(events.empty());
  int item = 7;
  EXPECT_TRUE(items.TryPut(item));
  EXPECT_EQ(room.TryTake(), 5);
  closing.Close();
  EXPECT_TRUE(events.empty()) << events.front();
  theirs.restart();
  theirs.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"took 7", "put", "closed"}));
}

TEST_F(QueueTest, BoundedPutWaitsOnlyWhenFull) {
  Queue<int> q(2);
  std::vector<int> done;
  for (int i = 1; i <= 3; ++i) {
    Spawn([&, i]() -> asio::awaitable<void> {
      co_await q.Put(i);
      done.push_back(i);
    });
  }
  Settle();
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  std::optional<int> got;
  Spawn([&]() -> asio::awaitable<void> { got = co_await q.Take(); });
  Settle();
  EXPECT_EQ(got, 1);
  // Taking 1 frees a place, the waiting put of 3 moves in, and the queue is full again with 2 and
  // 3.
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.size(), 2u);
}

TEST_F(QueueTest, WaitingTakersAndPuttersAreServedInArrivalOrder) {
  Queue<int> takers(0);
  std::vector<std::string> order;
  for (std::string name : {"a", "b", "c"}) {
    Spawn([&, name]() -> asio::awaitable<void> {
      auto item = co_await takers.Take();
      order.push_back(name + std::to_string(*item));
    });
  }
  Settle();
  for (int i = 1; i <= 3; ++i) Spawn([&, i]() -> asio::awaitable<void> { co_await takers.Put(i); });
  Settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b2", "c3"}));

  Queue<int> putters(0);
  for (int i = 1; i <= 3; ++i)
    Spawn([&, i]() -> asio::awaitable<void> { co_await putters.Put(i); });
  Settle();
  std::vector<int> taken;
  Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) taken.push_back(*co_await putters.Take());
  });
  Settle();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

TEST_F(QueueTest, TakeEitherTakesExactlyOneWhenBothAreReady) {
  Queue<int> a(1), b(1);
  Spawn([&]() -> asio::awaitable<void> {
    co_await a.Put(1);
    co_await b.Put(2);
  });
  Settle();
  Either<int, int> got;
  Spawn([&]() -> asio::awaitable<void> { got = co_await TakeEither(a, b); });
  Settle();
  ASSERT_TRUE(got.index == 0 || got.index == 1);
  EXPECT_EQ(a.size() + b.size(), 1u);  // the other item is still there
  EXPECT_EQ(got.index == 0 ? got.first : got.second, got.index == 0 ? 1 : 2);
}

TEST_F(QueueTest, TakeEitherLosesNothingUnderLoad) {
  // Two rendezvous queues fed by many putters, drained by two tasks that
  // each wait on both: every item arrives exactly once.
  Queue<int> a(0), b(0);
  constexpr int kItems = 2000;
  std::vector<int> seen(2 * kItems, 0);
  // Queue a carries 0 to 1999 and b 2000 to 3999, so each item has its own counter in seen.
  for (int i = 0; i < kItems; ++i) {
    Spawn([&, i]() -> asio::awaitable<void> { co_await a.Put(i); });
    Spawn([&, i]() -> asio::awaitable<void> { co_await b.Put(kItems + i); });
  }
  int taken = 0;
  for (int consumer = 0; consumer < 2; ++consumer) {
    Spawn([&]() -> asio::awaitable<void> {
      while (taken < 2 * kItems) {
        auto got = co_await TakeEither(a, b);
        if (got.index == 0 && got.first) ++seen[*got.first];
        if (got.index == 1 && got.second) ++seen[*got.second];
        // The count is raised for empty results too. The consumer taking the 4000th item closes
        // both queues; if the other is woken empty-handed it makes the count 4001, so it leaves
        // the loop without closing again.
        if (++taken == 2 * kItems) {
          a.Close();  // wakes the other consumer
          b.Close();
        }
      }
    });
  }
  // Returns once no task is left, so a consumer that stayed suspended would keep the test from
  // ending.
  io.run();
  for (int i = 0; i < 2 * kItems; ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
}

TEST_F(QueueTest, WaiterServedByOneQueueLeavesTheOther) {
  Queue<int> a(0), b(0);
  Either<int, int> first;
  std::optional<int> second;
  // Waits in both queues at once; a leftover entry in b would accept the 2 put there later and
  // lose it.
  Spawn([&]() -> asio::awaitable<void> { first = co_await TakeEither(a, b); });
  Settle();
  Spawn([&]() -> asio::awaitable<void> { co_await a.Put(1); });
  Settle();
  ASSERT_EQ(first.index, 0);
  // The waiter must be gone from b: a put there waits for a new taker.
  bool put = false;
  Spawn([&]() -> asio::awaitable<void> { put = co_await b.Put(2); });
  Settle();
  EXPECT_FALSE(put);
  Spawn([&]() -> asio::awaitable<void> { second = co_await b.Take(); });
  Settle();
  EXPECT_TRUE(put);
  EXPECT_EQ(second, 2);
}

TEST_F(QueueTest, CloseWakesEveryWaiterAndRefusesItems) {
  Queue<int> q(0);
  std::vector<std::string> events;
  Spawn([&]() -> asio::awaitable<void> {
    auto item = co_await q.Take();
    events.push_back(item ? "item" : "taker woken");
  });
  Queue<int> full(0);
  Spawn([&]() -> asio::awaitable<void> {
    bool accepted = co_await full.Put(1);
    events.push_back(accepted ? "accepted" : "putter woken");
  });
  Queue<Signal> other(0);
  Spawn([&]() -> asio::awaitable<void> {
    auto got = co_await TakeEither(other, q);
    events.push_back(got.index == 1 && !got.second ? "either woken" : "wrong");
  });
  Settle();
  q.Close();
  full.Close();
  Settle();
  // q closes first and wakes its two waiters in arrival order; the put on full comes last although
  // it was started second.
  EXPECT_EQ(events, (std::vector<std::string>{"taker woken", "either woken", "putter woken"}));
  // Starts true so that false proves the put returned with a refusal.
  bool late = true;
  Spawn([&]() -> asio::awaitable<void> { late = co_await q.Put(2); });
  Settle();
  EXPECT_FALSE(late);
}

TEST_F(QueueTest, ClosedQueueStillHandsOutBufferedItems) {
  Queue<int> q(2);
  Spawn([&]() -> asio::awaitable<void> { co_await q.Put(5); });
  Settle();
  q.Close();
  std::vector<std::optional<int>> got;
  Spawn([&]() -> asio::awaitable<void> {
    got.push_back(co_await q.Take());
    got.push_back(co_await q.Take());
  });
  Settle();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST_F(QueueTest, TakeWithinReportsTimeoutOrItem) {
  Queue<Signal> q(0);
  std::vector<std::string> events;
  Spawn([&]() -> asio::awaitable<void> {
    // Nothing is put until 50 ms, so the 10 ms limit runs out first; the second wait then has
    // about 40 ms to go.
    auto first = co_await TakeWithin(q, 10ms);
    events.push_back(first ? "signal" : "timeout");
    auto second = co_await TakeWithin(q, 10s);
    events.push_back(second ? "signal" : "timeout");
  });
  Spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await q.Put(Signal{});
  });
  // run waits for the timers, which poll, and so Settle, would not.
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"timeout", "signal"}));
}

TEST_F(QueueTest, DestroyingAQueueReleasesItsWaiters) {
  // Run under LeakSanitizer: the suspended tasks must not be leaked.
  auto q = std::make_unique<Queue<std::string>>(0);
  Spawn([&]() -> asio::awaitable<void> { co_await q->Take(); });
  Spawn([&]() -> asio::awaitable<void> { co_await q->Put(std::string(100, 'x')); });
  // The put of x meets the waiting taker, so this put of y is the one still suspended when the
  // queue is destroyed. 100 characters exceed the in-place string buffer, so a lost item would
  // show as a heap leak.
  Spawn([&]() -> asio::awaitable<void> { co_await q->Put(std::string(100, 'y')); });
  Settle();
  q.reset();
  Settle();
}

}  // namespace
}  // namespace varnel
