// Devices that misbehave: binary garbage, lines past the length bound, bytes
// that trickle in, resets in the middle of a line, crowds of silent
// connections, connect-and-close storms, and many devices pipelining requests
// while their jobs are pushed. One job server with listeners for all four
// coins on free loopback ports serves every case; after each case a fresh
// device on every port must still be served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "client_hello.inc"
#include "hostile_support.h"
#include "internal/handler/line_reader.h"
#include "internal/handler/session.h"
#include "pkg/server/service.h"

namespace varnel::hostile {
namespace {

namespace asio = boost::asio;
using testing::Client;

constexpr int64_t kWorkers = 3000;

// The one service of this test program, its event loop on a thread of its
// own. It lives until the program ends, as in the real program; only the loop
// is stopped at the end (see StopLoop).
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  // Listeners for the four coins whose sessions push a job every `period`;
  // made once per period.
  std::array<uint16_t, 4> Ports(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = ports_.find(period.count());
    if (found != ports_.end()) return found->second;
    std::promise<std::array<uint16_t, 4>> made;
    asio::post(service_->loop(), [&] {
      std::array<uint16_t, 4> ports{};
      for (size_t i = 0; i < Coins().size(); ++i) {
        handler::SessionClock clock{period, [] { return kClock; }};
        server::Endpoint endpoint{
            0, testing::CountingMaker(handler::MakeHandleMaker(*Coins()[i], clock), counts)};
        if (!service_->Listen(endpoint).ok()) continue;
        ports[i] = service_->listeners().back()->boundPort();
      }
      made.set_value(ports);
    });
    auto ports = made.get_future().get();
    ports_[period.count()] = ports;
    return ports;
  }

  // Waits until at least `made` sessions were made and all of them ended.
  bool WaitQuiet(int made, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (counts.made.load() < made || counts.ended.load() != counts.made.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void Stop() { service_->Stop(); }

  testing::LogCapture log;
  testing::SessionCounts counts;

 private:
  Pool() {
    service_ = server::NewService(kWorkers, {}).first;
    service_->Start();
  }

  std::unique_ptr<server::Service> service_;
  std::map<int64_t, std::array<uint16_t, 4>> ports_;
  std::mutex mutex_;
};

// Stops the event loop once every test has run, so that no session is busy
// while the program's statics go away.
class StopLoop : public ::testing::Environment {
 public:
  void TearDown() override { Pool::Get().Stop(); }
};
[[maybe_unused]] const auto* const kStopLoop = ::testing::AddGlobalTestEnvironment(new StopLoop);

// Log entries written since the mark was taken.
class LogSince {
 public:
  LogSince() : from_(Pool::Get().log.Entries().size()) {}
  int Count(std::string_view part) const {
    auto entries = Pool::Get().log.Entries();
    int n = 0;
    for (size_t i = from_; i < entries.size(); ++i) {
      n += testing::LogCapture::Text(entries[i]).find(part) != std::string::npos;
    }
    return n;
  }

 private:
  size_t from_;
};

std::string RandomBytes(std::mt19937& random, size_t n) {
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

class HostileDevice : public ::testing::Test {
 protected:
  void SetUp() override { ports = Pool::Get().Ports(100ms); }
  void TearDown() override { ExpectAllServed(ports); }
  std::array<uint16_t, 4> ports;
};

TEST_F(HostileDevice, GarbageGetsNoReplyAndTheSessionGoesOn) {
  std::mt19937 random(6);
  const std::vector<std::pair<std::string, std::string>> garbage = {
      {"random bytes", RandomBytes(random, 8192) + "\n"},
      {"zero bytes", std::string(64, '\0') + "\n"},
      {"invalid UTF-8 method", "{\"id\":1,\"method\":\"mining.\xff\xfe\xc0\"}\n"},
      {"deep nesting", std::string(20000, '[') + "\n"},
      {"deep objects",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "{\"a\":";
         return s + "\n";
       }()},
      {"huge exponent", R"({"id":1e999999,"method":"mining.submit"})"
                        "\n"},
      {"id past 64 bits", R"({"id":18446744073709551616,"method":"mining.submit"})"
                          "\n"},
      {"id as list", R"({"id":["5"],"method":"mining.submit"})"
                     "\n"},
      {"id as object", R"({"id":{"5":5},"method":"mining.submit"})"
                       "\n"},
      {"method as list", R"({"id":5,"method":["mining.submit"]})"
                         "\n"},
      {"trailing text", R"({"id":5,"method":"mining.submit"} x)"
                        "\n"},
      {"request over two lines", "{\"id\":5,\"method\":\"mining.submit\"\n}\n"},
      {"TLS record later in the session",
       std::string("\n\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 12) + "\n"},
      {"HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n"},
      {"blank lines", "\r\n\n \t \n\r\r\n"},
      {"lone surrogate escape", R"({"id":5,"method":"\ud800mining.submit"})"
                                "\n"},
      {"long key", "{\"" + std::string(30000, 'k') + "\":1,\"id\":5}\n"},
  };
  for (size_t coin = 0; coin < ports.size(); ++coin) {
    const handler::Profile& profile = *Coins()[coin];
    for (const auto& [name, bytes] : garbage) {
      SCOPED_TRACE(std::string(profile.coin) + ": " + name);
      Client device(ports[coin]);
      device.Send(bytes);
      device.Send(
          Request(4242, "mining.submit", R"(["rig","0","0000000000000000","5d24391d","1"])"));
      EXPECT_EQ(NextReply(device, profile), Submitted("4242"));
    }
  }
}

// A client that tries TLS first (BFGMiner does) waits for the server's hello
// until its own time-out; closed at once, it falls back to plain TCP at once.
TEST_F(HostileDevice, TlsHandshakeIsClosedAtOnceWithOneLogEntry) {
  const std::string hello(reinterpret_cast<const char*>(kClientHello), sizeof kClientHello);
  ASSERT_EQ(hello[0], '\x16');
  for (size_t coin = 0; coin < ports.size(); ++coin) {
    const handler::Profile& profile = *Coins()[coin];
    SCOPED_TRACE(profile.coin);
    Client bystander(ports[coin]);
    bystander.Send(Request(1, "mining.subscribe"));
    ASSERT_EQ(NextReply(bystander, profile), Subscribed(profile, "1"));
    LogSince log;
    Client tls(ports[coin]);
    tls.Send(hello);
    EXPECT_TRUE(tls.WaitClosed(100ms));
    EXPECT_EQ(log.Count("connection opened with a TLS handshake, not stratum, closing the "
                        "connection"),
              1);
    EXPECT_EQ(log.Count("decode request"), 0);
    EXPECT_EQ(log.Count("\x16"), 0);  // nothing of the hello itself is logged
    bystander.Send(Request(2, "mining.submit"));
    EXPECT_EQ(NextReply(bystander, profile), Submitted("2"));
  }
}

TEST_F(HostileDevice, LinePastTheBoundEndsOnlyItsSession) {
  struct Case {
    const char* name;
    size_t bytes;  // line feed included where there is one
    bool feed;
    bool ends;
  };
  const Case cases[] = {
      {"exactly at the bound", handler::kMaxLineBytes, true, false},
      {"one byte past", handler::kMaxLineBytes + 1, true, true},
      {"a megabyte without a line feed", 1 << 20, false, true},
  };
  for (size_t coin = 0; coin < ports.size(); ++coin) {
    const handler::Profile& profile = *Coins()[coin];
    Client bystander(ports[coin]);
    bystander.Send(Request(1, "mining.subscribe"));
    ASSERT_EQ(NextReply(bystander, profile), Subscribed(profile, "1"));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.coin) + ": " + c.name);
      std::string head = R"({"id":9,"method":"mining.submit","params":[")";
      std::string tail = c.feed ? "\"]}\n" : "";
      std::string line = head + std::string(c.bytes - head.size() - tail.size(), 'f') + tail;
      ASSERT_EQ(line.size(), c.bytes);
      LogSince log;
      Client device(ports[coin]);
      device.Send(line);
      if (!c.ends) {
        EXPECT_EQ(NextReply(device, profile), Submitted("9"));
        continue;
      }
      EXPECT_TRUE(device.WaitClosed(20s));
      EXPECT_EQ(log.Count("received line longer than 65536 bytes"), 1);
      EXPECT_EQ(log.Count("decode request"), 0);
      bystander.Send(Request(2, "mining.submit"));
      EXPECT_EQ(NextReply(bystander, profile), Submitted("2"));
    }
  }
}

// Many connections that each hold most of a line: past the process's budget
// for unfinished lines, the ones holding the longest are closed, each logged
// once with its address; shorter partial lines and fresh devices are served
// throughout.
TEST_F(HostileDevice, UnfinishedLinesPastTheBudgetCloseTheLongest) {
  handler::LineBudget& budget = handler::LineBudget::Process();
  const std::size_t limit = 256 * 1024;
  budget.set_limit(limit);
  struct Restore {
    handler::LineBudget& budget;
    ~Restore() { budget.set_limit(handler::kLineBudgetBytes); }
  } restore{budget};
  const std::string head = R"({"id":9,"method":"mining.submit","params":[")";
  auto partial = [&](std::size_t bytes) { return head + std::string(bytes - head.size(), 'f'); };
  LogSince log;
  // Waits until the budget holds at least `bytes` more than `from`, or has
  // closed one more connection.
  auto waitCharged = [&](std::size_t from, std::size_t bytes) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int closedBefore = log.Count("holds one of the longest");
    while (budget.held() < from + bytes && log.Count("holds one of the longest") == closedBefore &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
  };
  Client split(ports[0]);  // a request split over two packets
  const std::string request = Request(5, "mining.subscribe");
  split.Send(request.substr(0, 30));
  std::vector<std::unique_ptr<Client>> medium, longest;
  for (int i = 0; i < 3; ++i) {
    std::size_t before = budget.held();
    medium.push_back(std::make_unique<Client>(ports[i % 4]));
    medium.back()->Send(partial(20000));
    waitCharged(before, 20000);
  }
  for (int i = 0; i < 6; ++i) {
    std::size_t before = budget.held();
    longest.push_back(std::make_unique<Client>(ports[(i + 1) % 4]));
    longest.back()->Send(partial(60000));
    waitCharged(before, 60000);
    ExpectServed(ports[i % 4], *Coins()[i % 4], 100 + i);
  }
  auto logged = [&](const Client& client) {
    return log.Count("127.0.0.1:" + std::to_string(client.localPort()) +
                     " holds one of the longest");
  };
  int closed = 0;
  for (auto& device : longest) {
    if (device->WaitClosed(300ms)) {
      ++closed;
      EXPECT_EQ(logged(*device), 1);
    } else {
      EXPECT_EQ(logged(*device), 0);
    }
  }
  EXPECT_GE(closed, 1);
  EXPECT_EQ(log.Count("unfinished lines of all devices past 262144 bytes"), closed);
  EXPECT_LE(budget.held(), limit);
  // Every shorter line is still open and is answered once it ends.
  split.Send(request.substr(30));
  EXPECT_EQ(NextReply(split, *Coins()[0]), Subscribed(*Coins()[0], "5"));
  for (size_t i = 0; i < medium.size(); ++i) {
    EXPECT_EQ(logged(*medium[i]), 0);
    medium[i]->Send("\"]}\n");
    EXPECT_EQ(NextReply(*medium[i], *Coins()[i % 4]), Submitted("9"));
  }
}

TEST_F(HostileDevice, TricklingDeviceIsAnsweredAndHoldsUpNoOne) {
  for (size_t coin = 0; coin < ports.size(); ++coin) {
    const handler::Profile& profile = *Coins()[coin];
    SCOPED_TRACE(profile.coin);
    std::string line = Request(3, "mining.authorize", R"(["wallet.rig1","x"])");
    Client slow(ports[coin]);
    size_t half = line.size() / 2;
    for (size_t i = 0; i < line.size(); ++i) {
      slow.Send(line.substr(i, 1));
      std::this_thread::sleep_for(5ms);
      // Half a line in, the session must not hold up anyone else.
      if (i == half) ExpectServed(ports[coin], profile, 4);
    }
    EXPECT_EQ(NextReply(slow, profile), Authorized("3"));
    EXPECT_EQ(NextReply(slow, profile), AfterAuthorize(profile, "3"));
  }
}

TEST_F(HostileDevice, ResetMidLineEndsTheSessionQuietly) {
  for (size_t coin = 0; coin < ports.size(); ++coin) {
    SCOPED_TRACE(Coins()[coin]->coin);
    ASSERT_TRUE(Pool::Get().WaitQuiet(0));
    int before = Pool::Get().counts.made.load();
    LogSince log;
    {
      Client device(ports[coin]);
      device.Send(R"({"id":31337,"method":"mining.subscribe","params":["cgmin)");
      device.Reset();
    }
    ASSERT_TRUE(Pool::Get().WaitQuiet(before + 1));
    EXPECT_EQ(log.Count("31337"), 0);  // the unended line is dropped unlogged
    EXPECT_EQ(log.Count("decode request"), 0);
  }
}

TEST_F(HostileDevice, ThousandsOfSilentConnectionsAreAllServed) {
  // Two descriptors per connection in this process (device and session).
  int count = static_cast<int>(std::min<int64_t>(2000, (testing::OpenFileRoom() - 512) / 2));
  ASSERT_GT(count, 100);

  auto slow = Pool::Get().Ports(1s);
  int before = Pool::Get().counts.made.load();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < count; ++i) {
    silent.push_back(std::make_unique<Client>(slow[i % 4]));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // A fresh device is accepted behind all of them: under Wine, which relays
  // every accept through its server process, that takes tens of seconds on
  // a busy machine.
  ExpectAllServed(slow, 60s);
  // Every silent device has a session of its own: each gets the job.
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(silent[i]->ReadLine(60s), Notify(*Coins()[i % 4])) << i;
  }
  silent.clear();
  EXPECT_TRUE(Pool::Get().WaitQuiet(before + count + 4));
}

TEST_F(HostileDevice, ConnectAndCloseStormLeavesNoSessionBehind) {
  // More connections than workers: a session that never ended would keep its
  // worker, and the pool would run dry before the storm is over.
  const int storm = static_cast<int>(kWorkers) + 500;
  int before = Pool::Get().counts.made.load();
  LogSince log;
  for (int i = 0; i < storm; ++i) {
    Client device(ports[i % 4]);
    ASSERT_TRUE(device.connected()) << i;
    switch (i % 4) {
      case 0:
        break;  // closes at once
      case 1:
        device.Reset();
        break;
      case 2:
        device.Send(R"({"id":1,"method":"mining.sub)");
        break;
      case 3:
        device.Send(Request(1, "mining.authorize", R"(["rig","x"])"));
        device.Reset();  // the replies meet a closed socket
        break;
    }
  }
  // Every connection became a session that has ended, or (on Windows, for
  // one reset before it was accepted) a failed accept that was logged.
  testing::SessionCounts& counts = Pool::Get().counts;
  auto accounted = [&] {
    return counts.made.load() - before + log.Count("do accept connect failed") >= storm;
  };
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!accounted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accounted()) << counts.made.load() - before << " sessions";
  EXPECT_TRUE(Pool::Get().WaitQuiet(counts.made.load(), 120s));
}

// A device that pipelines a mix of requests in odd-sized pieces; it holds
// back the second half of its requests until a job has reached it, so that
// replies and jobs interleave.
struct Pipeliner {
  std::unique_ptr<asio::ip::tcp::socket> socket;
  // Cancelled when the first job arrives, which lets the second half go.
  std::unique_ptr<asio::steady_timer> jobSeen;
  const handler::Profile* coin = nullptr;
  std::string script;
  size_t sent = 0;
  size_t half = 0;
  std::vector<std::string> expected;
  size_t answered = 0;
  int notifies = 0;
  std::string in;
  std::string fault;

  bool done() const { return answered == expected.size() || !fault.empty(); }
  bool mayWrite() const { return sent < script.size() && (sent < half || notifies > 0); }

  // A line of the script and the replies it gets, in order.
  void Add(std::string line, std::vector<std::string> replies = {}) {
    script += line;
    for (auto& r : replies) expected.push_back(std::move(r));
  }

  void Received(const std::string& notify) {
    for (size_t feed; (feed = in.find('\n')) != std::string::npos;) {
      std::string line = in.substr(0, feed + 1);
      in.erase(0, feed + 1);
      if (line == notify) {
        ++notifies;
      } else if (answered < expected.size() && line == expected[answered]) {
        ++answered;
      } else {
        fault = "unexpected line after " + std::to_string(answered) + " replies: " + line;
        return;
      }
    }
  }
};

TEST_F(HostileDevice, EveryRequestIsAnsweredInOrderAmongTheJobs) {
  auto fast = Pool::Get().Ports(20ms);
  std::mt19937 random(42);
  asio::io_context io{1};
  std::vector<Pipeliner> devices(24);
  for (size_t d = 0; d < devices.size(); ++d) {
    Pipeliner& p = devices[d];
    size_t coin = d % 4;
    p.coin = Coins()[coin];
    p.socket = std::make_unique<asio::ip::tcp::socket>(io);
    p.jobSeen = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    p.socket->connect({asio::ip::address_v4::loopback(), fast[coin]}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const handler::Profile& c = *p.coin;
    for (int n = 0; n < 400; ++n) {
      int64_t id = static_cast<int64_t>(d) * 1000 + n;
      const std::string i = std::to_string(id);
      switch (random() % 10) {
        case 0:
          p.Add(Request(id, "mining.subscribe", R"(["bmminer/2.0.0",null])"), {Subscribed(c, i)});
          break;
        case 1:
          p.Add(R"({"params":["wallet.rig","x"],"id":)" + i +
                    R"(,"method":"mining.authorize"})"
                    "\n",
                {Authorized(i), AfterAuthorize(c, i)});
          break;
        case 2:
          p.Add(Request(id, "mining.configure",
                        R"([["version-rolling"],{"version-rolling.mask":"ffffffff"}])"),
                {Configured(i)});
          break;
        case 3:
          p.Add(R"({"id":"s\u0075bmit-)" + i +
                    R"(","method":"mining.submit"})"
                    "\n",
                {Submitted("\"submit-" + i + "\"")});
          break;
        case 4:
          p.Add(Request(id, "mining.suggest_difficulty", "[1024]"));  // unanswered
          break;
        case 5:
          p.Add(R"({"method":"mining.submit","params":[]})"
                "\r\n",
                {Submitted("0")});
          break;
        case 6:
          p.Add(R"({"id":-9223372036854775808,"method":"mining.s\u0075bmit"})"
                "\n",
                {Submitted("-9223372036854775808")});
          break;
        case 7:
          p.Add(R"({"id":[")" + i +
                R"("],"method":"mining.submit"})"
                "\n");  // does not decode
          break;
        default:
          p.Add(Request(id, "mining.submit",
                        R"(["wallet.rig","0rDEdw5z","00000000deadbeef","5d24391d","a1b2c3d4"])"),
                {Submitted(i)});
          break;
      }
      if (n == 200) p.half = p.script.size();
    }
    p.Add(Request(999999, "mining.submit"), {Submitted("999999")});  // the last word
  }

  // Each device writes its script in pieces of 1 to 300 bytes and reads
  // until every reply has come; the devices run side by side on one loop.
  auto write = [&random](Pipeliner& p) -> asio::awaitable<void> {
    while (p.sent < p.script.size() && p.fault.empty()) {
      boost::system::error_code ec;
      if (!p.mayWrite()) {
        co_await p.jobSeen->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      size_t piece = std::min<size_t>(1 + random() % 300, p.script.size() - p.sent);
      if (p.sent < p.half) piece = std::min(piece, p.half - p.sent);
      co_await asio::async_write(*p.socket, asio::buffer(p.script.data() + p.sent, piece),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the reader tells
      p.sent += piece;
    }
  };
  size_t finished = 0;
  auto read = [&](Pipeliner& p) -> asio::awaitable<void> {
    char buffer[16384];
    while (!p.done()) {
      boost::system::error_code ec;
      size_t n = co_await p.socket->async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        p.fault = "connection lost";
        break;
      }
      p.in.append(buffer, n);
      p.Received(Notify(*p.coin));
      if (p.notifies > 0) p.jobSeen->cancel();
    }
    if (++finished == devices.size()) io.stop();
  };
  for (auto& p : devices) {
    asio::co_spawn(io, write(p), asio::detached);
    asio::co_spawn(io, read(p), asio::detached);
  }
  io.run_for(120s);
  ASSERT_EQ(finished, devices.size()) << "the devices were not all answered in time";
  for (auto& p : devices) {
    EXPECT_EQ(p.fault, "") << p.coin->coin;
    EXPECT_EQ(p.answered, p.expected.size()) << p.coin->coin;
    EXPECT_GT(p.notifies, 0) << p.coin->coin;
  }
}

}  // namespace
}  // namespace varnel::hostile
