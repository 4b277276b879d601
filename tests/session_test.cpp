// The miner session on the BTC profile, over real loopback connections:
// reply texts, the decoding rules a device can see, framing, the job push,
// the line bound and the log.
#include "internal/handler/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/handler/coins.h"
#include "internal/handler/line_reader.h"
#include "internal/handler/send_lock.h"
#include "test_support.h"

namespace varnel::handler {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::LogCapture;
using testing::ServerHarness;

constexpr int64_t kFixedTime = 1562655005;  // ntime "5d24391d"

SessionClock Quiet() {
  return SessionClock{std::chrono::hours(1), [] { return kFixedTime; }};
}

std::string Subscribe(int64_t id) {
  return "{\"id\":" + std::to_string(id) +
         R"(,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})"
         "\n";
}

class BtcSessionTest : public ::testing::Test {
 protected:
  explicit BtcSessionTest(SessionClock clock = Quiet())
      : harness(4, MakeHandleMaker(ProfileOf<btc::NewProfile>(), std::move(clock))) {}

  LogCapture log;
  ServerHarness harness;
};

TEST_F(BtcSessionTest, RepliesAreByteExactForAnyId) {
  Client device(harness.port());
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{4242}, int64_t{INT64_MAX},
                     int64_t{INT64_MIN}}) {
    std::string n = std::to_string(id);
    device.Send(R"({"id":)" + n +
                R"(,"method":"mining.subscribe","params":["cgminer/4.11"]})"
                "\n");
    EXPECT_EQ(device.ReadLine(), Subscribe(id));
    device.Send(R"({"id":)" + n +
                R"(,"method":"mining.authorize","params":["w1","x"]})"
                "\n");
    EXPECT_EQ(device.ReadLine(), R"({"id":)" + n +
                                     R"(,"result":true,"error":null})"
                                     "\n");
    EXPECT_EQ(device.ReadLine(), R"({"id":)" + n +
                                     R"(,"method":"mining.set_difficulty","params":[65536]})"
                                     "\n");
    device.Send(
        R"({"id":)" + n +
        R"(,"method":"mining.submit","params":["w1","0","0000000000000000","5d24391d","1a2b3c4d"]})"
        "\n");
    EXPECT_EQ(device.ReadLine(), R"({"id":)" + n +
                                     R"(,"error":null,"result":true})"
                                     "\n");
    device.Send(
        R"({"id":)" + n +
        R"(,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"ffffffff"}]})"
        "\n");
    EXPECT_EQ(
        device.ReadLine(),
        R"({"id":)" + n +
            R"(,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"},"error":null})"
            "\n");
  }
}

// Lines that get a subscribe reply carrying `reply` as their id, or none at
// all (reply empty) with or without a decoder error in the log.
struct IdCase {
  std::string line;
  std::string reply;  // the id as the reply writes it; empty: nothing is sent back
  bool decoderError;
};

TEST_F(BtcSessionTest, DecodingRulesDecideWhetherAndHowALineIsAnswered) {
  const std::string longText(3000, 'L');
  const IdCase cases[] = {
      {R"({"method":"mining.subscribe","params":[]})", "0", false},
      {R"({"id":null,"method":"mining.subscribe"})", "0", false},
      {R"({"ID":5,"METHOD":"mining.subscribe","Params":[]})", "5", false},
      {R"(  {"id":6,"method":"mining.subscribe"}  )", "6", false},
      {R"({"id":7,"method":"mining.subscribe","extra":{"a":[1,2,{"b":null}]}})", "7", false},
      {R"({"id":8,"method":"mining.\u0073ubscribe"})", "8", false},
      {"{\"id\":9,\"method\":\"mining.subscribe\",\"params\":[\"\xff\xfe\"]}", "9", false},
      {R"({"id":-0,"method":"mining.subscribe"})", "0", false},
      // A text id comes back as the same text, escaped afresh: whatever the
      // device wrote, the reply stays one line of valid JSON.
      {R"({"id":"auth","method":"mining.subscribe"})", R"("auth")", false},
      {R"({"Id":"1","method":"mining.subscribe"})", R"("1")", false},
      {R"({"id":"","method":"mining.subscribe"})", R"("")", false},
      {R"({"id":")" + longText + R"(","method":"mining.subscribe"})", '"' + longText + '"', false},
      {R"({"id":"q\"b\\s\/\u0041\u00e9\ud83d\ude00","method":"mining.subscribe"})",
       "\"q\\\"b\\\\s/A\xc3\xa9\xf0\x9f\x98\x80\"", false},
      {R"({"id":"\n\r\t\b\f\u0000\u001f\u007f","method":"mining.subscribe"})",
       "\"\\n\\r\\t\\b\\f\\u0000\\u001f\x7f\"", false},
      {"{\"id\":\"rig-\xc3\xa9\",\"method\":\"mining.subscribe\"}", "\"rig-\xc3\xa9\"", false},
      {"{\"id\":\"\xff\",\"method\":\"mining.subscribe\"}", "", true},
      {R"({"id":"\ud800","method":"mining.subscribe"})", "", true},
      {R"({"id":1.5,"method":"mining.subscribe"})", "", true},
      {R"({"id":1e3,"method":"mining.subscribe"})", "", true},
      {R"({"id":9223372036854775808,"method":"mining.subscribe"})", "", true},
      {R"({"id":true,"method":"mining.subscribe"})", "", true},
      {R"({"id":false,"method":"mining.subscribe"})", "", true},
      {R"({"id":[1],"method":"mining.subscribe"})", "", true},
      {R"({"id":{"n":1},"method":"mining.subscribe"})", "", true},
      {R"({"id":1,"method":7})", "", true},
      {R"({"id":1,"method":"mining.subscribe"} x)", "", true},
      {R"({"id":1,"method":"mining.subscribe"}{})", "", true},
      {R"(["mining.subscribe"])", "", true},
      {R"("mining.subscribe")", "", true},
      {R"({"id":1,"method":"mining.subscr)", "", true},
      {"", "", true},
      {R"({"id":1,"method":null})", "", false},
      {R"({"id":1})", "", false},
      {"null", "", false},
      {R"({"id":1,"method":"Mining.Subscribe"})", "", false},
      {R"({"id":1,"method":"mining.suggest_difficulty","params":[1024]})", "", false},
  };
  Client device(harness.port());
  int errors = 0;
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    device.Send(c.line + "\n");
    if (c.reply.empty()) {
      // Nothing comes back: the next request's reply is the next line.
      device.Send("{\"id\":424242,\"method\":\"mining.submit\"}\n");
      EXPECT_EQ(device.ReadLine(), "{\"id\":424242,\"error\":null,\"result\":true}\n");
    } else {
      EXPECT_EQ(
          device.ReadLine(),
          "{\"id\":" + c.reply +
              R"(,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})"
              "\n");
    }
    errors += c.decoderError;
    EXPECT_EQ(log.Count("decode request: "), errors);
  }
}

TEST_F(BtcSessionTest, FramingToleratesCrlfAndSplitsPacketsIntoLines) {
  Client device(harness.port());
  // Two requests in one packet, the first ended by CR LF.
  device.Send(
      "{\"id\":1,\"method\":\"mining.subscribe\"}\r\n{\"id\":2,\"method\":\"mining.submit\"}\n");
  EXPECT_EQ(device.ReadLine(), Subscribe(1));
  EXPECT_EQ(device.ReadLine(), "{\"id\":2,\"error\":null,\"result\":true}\n");
  // A request broken over two lines: each half fails on its own.
  device.Send("{\"id\":3,\"method\":\n\"mining.subscribe\"}\n");
  device.Send("{\"id\":4,\"method\":\"mining.submit\"}\n");
  EXPECT_EQ(device.ReadLine(), "{\"id\":4,\"error\":null,\"result\":true}\n");
  EXPECT_EQ(log.Count("decode request: "), 2);
  // A line longer than the read buffer is still read whole.
  std::string padding(3 * kReadBufferBytes, 'p');
  device.Send("{\"id\":5,\"method\":\"mining.submit\",\"params\":[\"" + padding + "\"]}\n");
  EXPECT_EQ(device.ReadLine(), "{\"id\":5,\"error\":null,\"result\":true}\n");
}

TEST_F(BtcSessionTest, ReceivedLinesAreLoggedWithTheirLineFeedAndPasswordMasked) {
  {
    Client device(harness.port());
    device.Send(R"({"id":1,"method":"mining.subscribe","params":[]})"
                "\n");
    device.ReadLine();
    device.Send(R"({"params": ["rig7.worker", "hunter2"], "id":2, "method":"mining.authorize"})"
                "\n");
    device.ReadLine();
    device.ReadLine();
    device.Send(R"({"id":3,"method":"mining.authorize","params":["rig7",12345,"extra"]})"
                "\n");
    device.ReadLine();
    device.ReadLine();
    device.Send("{\"id\":4,\"method\":null}\n");
    device.Send("{broken\n");
    device.Send("{\"id\":5,\"method\":\"mining.submit\"}\n");
    device.ReadLine();
    // Bytes after the last line feed are dropped when the device leaves.
    device.Send("{\"id\":6,\"method\":\"mining.submit\"");
  }
  ASSERT_TRUE(log.WaitFor("handler close"));
  std::vector<std::string> texts;
  for (const auto& e : log.Entries()) {
    EXPECT_EQ(e.substr(0, 12), "session.cpp:") << e;
    texts.push_back(LogCapture::Text(e));
  }
  const std::vector<std::string> expected = {
      "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}\n",
      R"({"params": ["rig7.worker", "***"], "id":2, "method":"mining.authorize"})"
      "\n",
      R"({"id":3,"method":"mining.authorize","params":["rig7","***","extra"]})"
      "\n",
      "{\"id\":4,\"method\":null}\n",
      "{broken\n",
      texts.size() > 5 ? texts[5] : "",
      "{\"id\":5,\"method\":\"mining.submit\"}\n",
      "handler close",
  };
  EXPECT_EQ(texts, expected);
  ASSERT_GT(texts.size(), 5u);
  EXPECT_EQ(texts[5].rfind("decode request: ", 0), 0u) << texts[5];
  for (const auto& t : texts) EXPECT_EQ(t.find("hunter2"), std::string::npos);
}

// The log masks the password of every line that names the authorize method,
// from the text as received: lines that decode, and lines that do not.
TEST_F(BtcSessionTest, NoLoggedLineThatNamesAuthorizeShowsItsPassword) {
  struct Case {
    const char* line;  // sent with a line feed
    const char* logged;
  };
  const Case cases[] = {
      // BFGMiner's own authorize, with its text id and spaces.
      {R"({"id": "auth", "method": "mining.authorize", "params": ["w", "hunter2"]})",
       R"({"id": "auth", "method": "mining.authorize", "params": ["w", "***"]})"},
      {R"({"id":1,"method":"mining.\u0061uthorize","params":["w","hunter2"]})",
       R"({"id":1,"method":"mining.\u0061uthorize","params":["w","***"]})"},
      {R"({"id":2,"method":"Mining.Authorize","params":["w",{"pass":"hunter2"}]})",
       R"({"id":2,"method":"Mining.Authorize","params":["w","***"]})"},
      // Lines that fail to decode.
      {R"({"id":[3],"method":"mining.authorize","params":["w","hunter2"]})",
       R"({"id":[3],"method":"mining.authorize","params":["w","***"]})"},
      {R"({"id":4,"method":"mining.authorize","params":["w","hunter2"]} x)",
       R"({"id":4,"method":"mining.authorize","params":["w","***"]} ***)"},
      {R"({"id":5,"method":"mining.authorize","params":["w","a"]}{"params":["w","hunter2"]})",
       R"({"id":5,"method":"mining.authorize","params":["w","***"]}***)"},
      {R"({"id":6,,"method":"mining.authorize","params":["w","hunter2"]})", R"({"id":6,***)"},
      {R"({"id":7,"method":"mining.authorize","params":["w","hun\qter2"]})",
       R"({"id":7,"method":"mining.authorize","params":["w",***)"},
      {R"({"id":8,"method":"mining.authorize","params":["w","hunter2)",
       R"({"id":8,"method":"mining.authorize","params":["w",***)"},
      {R"([{"id":9,"method":"mining.authorize","params":["w","hunter2"]}])",
       R"([{"id":9,"method":"mining.authorize","params":["w","***"]}])"},
      {R"({"params":["w","hunter2"],"method":7,"note":"mining.authorize"})",
       R"({"params":["w","***"],"method":7,"note":"mining.authorize"})"},
      // Lines that do not name it are logged as they came.
      {R"({"id":10,"method":"mining.submit","params":["w","0","00","5d24391d","1a"]})",
       R"({"id":10,"method":"mining.submit","params":["w","0","00","5d24391d","1a"]})"},
      {R"({"id":11,,"method":"mining.\u0073ubscribe","params":["w","x"]})",
       R"({"id":11,,"method":"mining.\u0073ubscribe","params":["w","x"]})"},
  };
  {
    Client device(harness.port());
    for (const Case& c : cases) device.Send(std::string(c.line) + "\n");
    device.Send("{\"id\":424242,\"method\":\"mining.submit\"}\n");
    while (auto reply = device.ReadLine()) {
      if (*reply == "{\"id\":424242,\"error\":null,\"result\":true}\n") break;
    }
  }
  ASSERT_TRUE(log.WaitFor("handler close"));
  std::vector<std::string> received;
  for (const auto& e : log.Entries()) {
    std::string text = LogCapture::Text(e);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    if (text.ends_with("\n")) received.push_back(text);
  }
  ASSERT_EQ(received.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received[i], std::string(cases[i].logged) + "\n") << cases[i].line;
  }
}

TEST_F(BtcSessionTest, LineLongerThanTheBoundEndsOnlyThatSession) {
  Client other(harness.port());
  Client flooder(harness.port());
  flooder.Send(std::string(kMaxLineBytes + 10, 'a'));
  EXPECT_TRUE(flooder.WaitClosed());
  EXPECT_TRUE(log.WaitFor("received line longer than 65536 bytes"));
  EXPECT_EQ(log.Count("longer than"), 1);
  other.Send("{\"id\":1,\"method\":\"mining.submit\"}\n");
  EXPECT_EQ(other.ReadLine(), "{\"id\":1,\"error\":null,\"result\":true}\n");
}

class BtcNotifyTest : public BtcSessionTest {
 protected:
  BtcNotifyTest() : BtcSessionTest(SessionClock{300ms, [] { return kFixedTime; }}) {}
};

TEST_F(BtcNotifyTest, JobComesOnlyAfterThePeriodAndThenEveryPeriod) {
  Client device(harness.port());
  device.Send("{\"id\":1,\"method\":\"mining.subscribe\"}\n");
  device.Send("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"w\",\"x\"]}\n");
  EXPECT_EQ(device.ReadLine(), Subscribe(1));
  device.ReadLine();
  device.ReadLine();
  // No job with the replies: the first one waits for the period.
  EXPECT_TRUE(device.Silent(100ms));
  auto job = device.ReadLine();
  ASSERT_TRUE(job);
  const Profile& p = ProfileOf<btc::NewProfile>();
  EXPECT_EQ(*job, p.notifyBeforeNtime + "5d24391d" + p.notifyAfterNtime + "\n");
  EXPECT_EQ(job->size(), 1476u);
  EXPECT_EQ(job->rfind("{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"0rDEdw5zENkSLr17A-<"
                       "J{sw=jz)()08<g--Jx(^G)fr4W\",",
                       0),
            0u);
  const std::string tail = "\"20000000\",\"1725fd03\",\"5d24391d\",true]}\n";
  EXPECT_EQ(job->substr(job->size() - tail.size()), tail);
  EXPECT_EQ(device.ReadLine(), *job);
  EXPECT_TRUE(log.WaitFor("tick send notify", 2));
}

// Jobs of sessions that began close together share a due instant, never
// earlier than a full period after they began.
TEST(NotifyDeadlineTest, IsAtLeastAPeriodLaterAndOnTheSharedGrid) {
  using std::chrono::steady_clock;
  struct Case {
    std::chrono::nanoseconds from, period, due;
  };
  const Case cases[] = {
      {1'000'000'000ns, 30s, 31'000'000'000ns},   // already on the grid
      {1'000'000'001ns, 30s, 31'010'000'000ns},   // rounded up, not down
      {1'009'999'999ns, 30s, 31'010'000'000ns},   // same instant as the one before
      {4'998'000'000ns, 300ms, 5'298'000'000ns},  // short period: step 3 ms
      {4'998'000'001ns, 300ms, 5'301'000'000ns}, {7ns, 50ns, 57ns},  // too short to round
  };
  for (const Case& c : cases) {
    auto due = NotifyDeadline(steady_clock::time_point(c.from), c.period);
    EXPECT_EQ(due.time_since_epoch(), c.due) << c.from.count() << " + " << c.period.count();
  }
}

// The send lock lets one task at a time in, hands itself to the waiters in
// the order they came, and is free again once the last lets go.
TEST(SendLockTest, WaitersGetTheLockInTurnAndItIsFreeAfterTheLast) {
  asio::io_context io;
  SendLock lock;
  std::vector<int> order;
  ASSERT_TRUE(lock.TryLock());
  for (int task : {1, 2}) {
    asio::co_spawn(
        io,
        [&, task]() -> asio::awaitable<void> {
          co_await lock.Lock();
          order.push_back(task);
          lock.Unlock();
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());  // both wait while the lock is held
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
}

}  // namespace
}  // namespace varnel::handler
