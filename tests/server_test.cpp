// The job server and its listeners: pool limits, first-come-first-served
// hand-off, the lifecycle of Run and Stop, and listener construction/start.
#include "pkg/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/handler/coins.h"
#include "pkg/server/spreader.h"
#include "pkg/server/stratum.h"
#include "test_support.h"

namespace varnel::server {
namespace {

// Records when each job starts and ends; a job's Do runs until released.
struct Probe {
  std::vector<int> started;
  std::vector<int> destroyed;
  std::map<int, Queue<Signal>*> release;
};

class FakeHandler final : public Handler {
 public:
  FakeHandler(int id, Probe& probe, asio::any_io_executor loop)
      : id_(id), probe_(probe), loop_(std::move(loop)) {}
  ~FakeHandler() override { probe_.destroyed.push_back(id_); }

  asio::any_io_executor Loop() const override { return loop_; }

  asio::awaitable<Status> Do() override {
    probe_.started.push_back(id_);
    probe_.release[id_] = &release_;
    co_await release_.Take();
    probe_.release.erase(id_);
    co_return Status::Error("done");
  }

 private:
  int id_;
  Probe& probe_;
  asio::any_io_executor loop_;
  Queue<Signal> release_{1};
};

class JobServerTest : public ::testing::Test {
 protected:
  void Settle() {
    io.restart();
    io.poll();
  }
  template <class F>
  void Spawn(F&& body) {
    asio::co_spawn(io, std::forward<F>(body), asio::detached);
  }
  // Deals jobs with the given ids one after the other from one task, as an
  // accept task does; counts the deals that completed.
  void DealInOrder(Server& s, std::vector<int> ids) {
    Spawn([this, &s, ids]() -> asio::awaitable<void> {
      for (int id : ids) {
        Job job{std::make_unique<FakeHandler>(id, probe, io.get_executor())};
        bool taken = co_await s.Deal(std::move(job));
        dealt += taken;
      }
    });
  }
  void Release(int id) {
    Signal s;
    ASSERT_TRUE(probe.release.count(id)) << "job " << id << " is not running";
    probe.release[id]->TryPut(s);
    Settle();
  }

  asio::io_context io;
  Spreader oneLoop{io.get_executor(), 1};
  Probe probe;
  int dealt = 0;
};

TEST_F(JobServerTest, FullPoolKeepsJobsWaitingAndServesThemInArrivalOrder) {
  auto s = NewServer(oneLoop, 2);
  s->Run();
  DealInOrder(*s, {1, 2, 3, 4});
  Settle();
  // The dealer is never held up by the busy pool.
  EXPECT_EQ(dealt, 4);
  EXPECT_EQ(probe.started, (std::vector<int>{1, 2}));
  Release(2);
  EXPECT_EQ(probe.started, (std::vector<int>{1, 2, 3}));
  Release(1);
  EXPECT_EQ(probe.started, (std::vector<int>{1, 2, 3, 4}));
  Release(3);
  Release(4);
  EXPECT_EQ(probe.destroyed, (std::vector<int>{2, 1, 3, 4}));
}

TEST_F(JobServerTest, DealCompletesOnlyOnceTheServerRuns) {
  auto s = NewServer(oneLoop, 1);
  DealInOrder(*s, {1});
  Settle();
  EXPECT_EQ(dealt, 0);
  EXPECT_TRUE(probe.started.empty());
  s->Run();
  Settle();
  EXPECT_EQ(dealt, 1);
  EXPECT_EQ(probe.started, (std::vector<int>{1}));
  Release(1);
}

TEST_F(JobServerTest, StopEndsIntakeDropsWaitingJobsAndASecondStopReturnsAtOnce) {
  auto s = NewServer(oneLoop, 1);
  s->Run();
  DealInOrder(*s, {1, 2});
  Settle();
  ASSERT_EQ(probe.started, (std::vector<int>{1}));

  int stops = 0;
  Spawn([&]() -> asio::awaitable<void> {
    co_await s->Stop();
    ++stops;
    co_await s->Stop();
    ++stops;
  });
  Settle();
  EXPECT_EQ(stops, 2);
  // Job 2 was waiting for a worker: it is dropped, which closes its connection.
  EXPECT_EQ(probe.destroyed, (std::vector<int>{2}));

  // A job dealt after the stop is refused and dropped at once.
  DealInOrder(*s, {3});
  Settle();
  EXPECT_EQ(dealt, 2);
  EXPECT_EQ(probe.destroyed, (std::vector<int>{2, 3}));

  // The busy worker finishes its session and then ends.
  Release(1);
  EXPECT_EQ(probe.destroyed, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(probe.started, (std::vector<int>{1}));
}

TEST(StratumServerTest, MissingServerOrMakerIsRefused) {
  asio::io_context io;
  Spreader oneLoop(io.get_executor(), 1);
  auto s = NewServer(oneLoop, 1);
  struct Case {
    Server* server;
    HandleMaker maker;
  };
  for (const Case& c : {Case{nullptr, handler::HandleMakerOf<handler::btc::NewProfile>},
                        Case{s.get(), nullptr}, Case{nullptr, nullptr}}) {
    auto [listener, error] = NewStratumServer(c.server, 9000, c.maker);
    EXPECT_EQ(listener, nullptr);
    EXPECT_EQ(error.message(), "params error, can't make stratum server");
  }
  StratumServer orphan(nullptr, 0, handler::HandleMakerOf<handler::btc::NewProfile>);
  EXPECT_EQ(orphan.Run().message(), "server is nil");
  EXPECT_EQ(orphan.running(), kStop);
}

TEST(StratumServerTest, TakenPortReturnsTheListenErrorAndStaysStopped) {
  asio::io_context io;
  Spreader oneLoop(io.get_executor(), 1);
  auto s = NewServer(oneLoop, 1);
  // Another program's listener holds the port.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  uint16_t port = holder.local_endpoint().port();
  auto [listener, error] =
      NewStratumServer(s.get(), port, handler::HandleMakerOf<handler::btc::NewProfile>);
  ASSERT_TRUE(error.ok());
  Status run = listener->Run();
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.message().find("0.0.0.0:" + std::to_string(port)), std::string::npos)
      << run.message();
  // The system's own text for a taken address.
  const std::string inUse = boost::system::error_code(asio::error::address_in_use).message();
  EXPECT_NE(run.message().find(": " + inUse), std::string::npos) << run.message();
  EXPECT_EQ(listener->running(), kStop);
}

// Both families are served on one port, and every connection reaches its
// session with TCP_NODELAY on.
TEST(StratumServerTest, ServesIPv4AndIPv6LoopbackOnOnePortWithoutDelay) {
  std::atomic<int> delayed = 0, undelayed = 0;
  HandleMaker btc = handler::HandleMakerOf<handler::btc::NewProfile>;
  testing::ServerHarness harness(4, [&, btc](asio::ip::tcp::socket conn) {
    asio::ip::tcp::no_delay option;
    boost::system::error_code ec;
    conn.get_option(option, ec);
    ++(!ec && option.value() ? undelayed : delayed);
    return btc(std::move(conn));
  });
  ASSERT_TRUE(harness.status().ok()) << harness.status().message();
  for (const char* host : {"127.0.0.1", "::1"}) {
    testing::Client device(harness.port(), host);
    ASSERT_TRUE(device.connected()) << host;
    device.Send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}\n");
    auto reply = device.ReadLine();
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->substr(0, 12), "{\"id\":1,\"res") << host;
  }
  EXPECT_EQ(undelayed.load(), 2);
  EXPECT_EQ(delayed.load(), 0);
}

TEST(StratumServerTest, ConnectionsAcceptedAfterStopAreClosedAtOnce) {
  testing::ServerHarness harness(4, handler::HandleMakerOf<handler::btc::NewProfile>);
  std::promise<void> stopped;
  asio::co_spawn(
      harness.io(),
      [&]() -> asio::awaitable<void> {
        co_await harness.jobServer().Stop();
        stopped.set_value();
      },
      asio::detached);
  stopped.get_future().wait();
  testing::Client device(harness.port());
  ASSERT_TRUE(device.connected());
  EXPECT_TRUE(device.WaitClosed());
}

// Places are taken first come, first served; a worker that finds none waits
// until one is given back, from whichever thread, and only a give-back that
// has a waiting worker to wake posts to the job server's loop.
TEST(StartLimiterTest, WaitersGetPlacesInOrderAndOnlyTheirGiveBacksPost) {
  asio::io_context home;
  StartLimiter limiter(home.get_executor(), 2);
  std::vector<int> placed;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        home,
        [&, i]() -> asio::awaitable<void> {
          co_await limiter.Acquire();
          placed.push_back(i);
        },
        asio::detached);
  }
  home.poll();
  EXPECT_EQ(placed, (std::vector<int>{0, 1}));
  auto giveBack = [&](int places) {
    std::thread other([&] {
      for (int i = 0; i < places; ++i) limiter.Release();
    });
    other.join();
    home.restart();
    return home.poll();
  };
  EXPECT_EQ(giveBack(1), 2u);  // the post that wakes worker 2, and its resumption
  EXPECT_EQ(placed, (std::vector<int>{0, 1, 2}));
  giveBack(2);
  EXPECT_EQ(placed, (std::vector<int>{0, 1, 2, 3, 4}));
  // Nobody waits any more: giving back posts nothing.
  EXPECT_EQ(giveBack(2), 0u);
}

// A session of `loop` whose Do runs `body`.
class LoopHandler final : public Handler {
 public:
  LoopHandler(asio::any_io_executor loop, std::function<asio::awaitable<Status>()> body)
      : loop_(std::move(loop)), body_(std::move(body)) {}
  asio::any_io_executor Loop() const override { return loop_; }
  asio::awaitable<Status> Do() override { return body_(); }

 private:
  asio::any_io_executor loop_;
  std::function<asio::awaitable<Status>()> body_;
};

// With two loops the job server's loop gets the first connection of every
// kDealRound and the second loop the others, and each session runs on its
// connection's loop, its status coming back on the job server's loop; with
// one loop every connection goes to the job server's loop.
TEST(SpreaderTest, DealsConnectionsInRoundsAndRunsEachSessionOnItsLoop) {
  asio::io_context home{1};
  {
    Spreader one(home.get_executor(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(one.NextLoop() == home.get_executor());
  }
  Spreader two(home.get_executor(), 2);
  std::vector<asio::any_io_executor> loops;
  for (int i = 0; i < 2 * kDealRound; ++i) loops.push_back(two.NextLoop());
  for (int i = 0; i < 2 * kDealRound; ++i) {
    EXPECT_EQ(loops[i] == home.get_executor(), i % kDealRound == 0) << "connection " << i;
    EXPECT_TRUE(loops[i] == loops[i % kDealRound]) << "connection " << i;
  }

  const std::thread::id testThread = std::this_thread::get_id();
  std::vector<std::unique_ptr<LoopHandler>> handlers;
  std::vector<std::string> statuses;
  std::atomic<int> onAnotherLoop = 0;
  bool returnedHome = true;
  for (int i = 0; i < 4; ++i) {
    handlers.push_back(std::make_unique<LoopHandler>(
        loops[i], [&, i, onHome = loops[i] == home.get_executor()]() -> asio::awaitable<Status> {
          // The job server's loop runs on this thread, the second on its own.
          if (onHome != (std::this_thread::get_id() == testThread)) ++onAnotherLoop;
          co_return Status::Error("session " + std::to_string(i));
        }));
    asio::co_spawn(
        home,
        [&, h = handlers.back().get()]() -> asio::awaitable<void> {
          Status status = co_await two.Run(*h);
          returnedHome &= home.get_executor().running_in_this_thread();
          statuses.push_back(status.message());
        },
        asio::detached);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (statuses.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    home.restart();
    home.run_for(std::chrono::milliseconds(10));
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"session 0", "session 1", "session 2", "session 3"}));
  EXPECT_EQ(onAnotherLoop.load(), 0);
  EXPECT_TRUE(returnedHome);
}

// Sessions of the second loop started far faster than it begins them, as in
// a connect storm: every place taken under the limit is given back, so every
// start begins and returns.
TEST(SpreaderTest, EveryStartOnTheSecondLoopBeginsAndReturns) {
  asio::io_context home{1};
  Spreader spreader(home.get_executor(), 2);
  spreader.NextLoop();
  LoopHandler handler(spreader.NextLoop(),
                      []() -> asio::awaitable<Status> { co_return Status::OK(); });
  constexpr int kStarts = 20000;
  int returned = 0;
  std::promise<void> allReturned;
  for (int i = 0; i < kStarts; ++i) {
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
          co_await spreader.Run(handler);
          if (++returned == kStarts) allReturned.set_value();
        },
        asio::detached);
  }
  std::thread homeThread([&] { home.run(); });
  EXPECT_EQ(allReturned.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << returned << " of " << kStarts << " returned";
  home.stop();
  homeThread.join();
}

}  // namespace
}  // namespace varnel::server
