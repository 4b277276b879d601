// varnel_loadgen: the load generator. One process, one thread, one epoll set;
// it plays many mining devices against a server on 127.0.0.1 and prints, per
// scenario, one "RESULT" line of key=value figures and a short table.
//
//   varnel_loadgen capacity   --ports 9000,9001,9002,9003 --devices N [--hold S]
//                             [--sources K] [--window W] [--server-pid PID]
//                             [--established E] [--baseline-ports 9100,...]
//   varnel_loadgen throughput --port P --baseline-port B [--conns C] [--depth D]
//                             [--seconds T] [--rounds R] [--label L]
//   varnel_loadgen churn      --port P --baseline-port B [--parallel K] [--seconds T]
//                             [--rounds R] [--server-pid PID] [--baseline-pid PID] [--label L]
//   varnel_loadgen saturation --port P --workers W --devices N [--server-pid PID]
//   varnel_loadgen storm      --ports P0,.. --baseline-ports B0,.. [--connections N]
//                             [--parallel K] [--established E] [--fresh-every-ms M]
//                             [--rounds R] [--sources K] [--server-pid PID]
//                             [--baseline-pid PID] [--label L]
//   varnel_loadgen waves      --ports P0,.. --devices N [--waves W] [--settle S]
//                             [--watch S] [--server-pid PID]
//
// Capacity, with --established, keeps E devices submitting through the burst
// and times their replies; with --baseline-ports it first runs the same burst
// against the baseline and prints the ready time beside it. Storm keeps E
// established devices submitting while N connections connect and close at
// once (every other one after half a line), and a fresh device sets up every
// M ms; the server and the baseline alternate round by round.
// Throughput and churn measure the server and the baseline alternately, round
// by round, and print each figure beside the baseline's as a ratio. Waves
// sets up N devices and lets them all leave, W times, and reads the server's
// RSS after each wave and for a while after the last.
// The exit status is 0 when every request was answered and nothing was lost,
// 1 otherwise; the time figures never change it.
#include <cinttypes>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "net.h"

namespace bench {
namespace {

using Args = std::map<std::string, std::string>;

long Int(const Args& a, const std::string& key, long fallback) {
  auto it = a.find(key);
  return it == a.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

std::string Text(const Args& a, const std::string& key, const std::string& fallback) {
  auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

std::vector<int> Ports(const std::string& list) {
  std::vector<int> ports;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) ports.push_back(std::atoi(p.c_str()));
  return ports;
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / kSec; }
double Millis(int64_t ns) { return static_cast<double>(ns) / kMs; }

// ---- the opening of every device: subscribe, then authorize ----

enum class Stage { kIdle, kConnecting, kSubscribing, kAuthorizing, kReady, kDone };

struct Device {
  Conn conn;
  Stage stage = Stage::kIdle;
  int64_t called = 0;     // when connect() was called (on loopback: established)
  int64_t connected = 0;  // when the completed connect was seen
  bool authorized = false;
  bool followed = false;  // the difficulty or target after the authorize reply
};

// Counts what went wrong, by kind, for the summary.
struct Faults {
  long connectErrors = 0;
  long protocolErrors = 0;  // a reply with a wrong id, a refusal, a missing message
  long closedByServer = 0;
  long unanswered = 0;
  std::map<int, long> errnos;
  long Total() const { return connectErrors + protocolErrors + closedByServer + unanswered; }
  std::string Errnos() const {
    std::string s;
    for (auto& [e, n] : errnos)
      s += (s.empty() ? "" : ",") + std::string(strerror(e)) + ":" + std::to_string(n);
    return s.empty() ? "-" : s;
  }
};

// Advances the opening on one received line. Returns true when the device
// has just become ready; sets `bad` on a line that does not fit.
bool Opening(Device& d, Loop& loop, uint32_t slot, long device, const Line& l, bool& bad) {
  if (d.stage == Stage::kSubscribing) {
    if (l.kind != Kind::kReply || l.idNull || l.id != 1 || !l.granted) {
      bad = true;
      return false;
    }
    d.stage = Stage::kAuthorizing;
    if (!d.conn.Write(loop, slot, AuthorizeLine(2, device))) bad = true;
    return false;
  }
  if (d.stage != Stage::kAuthorizing) return false;
  if (l.kind == Kind::kReply && !l.idNull && l.id == 2 && l.granted && !d.authorized) {
    d.authorized = true;
  } else if (d.authorized &&
             ((l.kind == Kind::kDifficulty && l.id == 2) || l.kind == Kind::kTarget)) {
    d.followed = true;
  } else {
    bad = true;
    return false;
  }
  if (d.authorized && d.followed) {
    d.stage = Stage::kReady;
    return true;
  }
  return false;
}

// Starts device `slot`'s connect; false (counted) when it fails at once.
bool Open(Device& d, Loop& loop, uint32_t slot, int port, uint32_t source, Faults& f) {
  d = Device{};
  d.conn.generation = static_cast<uint32_t>(Now());
  int fd = StartConnect(source, port);
  if (fd < 0) {
    ++f.connectErrors;
    ++f.errnos[errno];
    d.stage = Stage::kDone;
    return false;
  }
  d.called = Now();
  d.conn.fd = fd;
  d.conn.port = port;
  d.stage = Stage::kConnecting;
  d.conn.wantWrite = true;
  loop.Add(fd, EPOLLIN | EPOLLOUT, d.conn.Tag(slot));
  return true;
}

// The connect of `d` completed (writable): check it and send the subscribe.
bool Connected(Device& d, Loop& loop, uint32_t slot, Faults& f) {
  int err = SocketError(d.conn.fd);
  if (err != 0) {
    ++f.connectErrors;
    ++f.errnos[err];
    return false;
  }
  d.connected = Now();
  d.stage = Stage::kSubscribing;
  return d.conn.Write(loop, slot, SubscribeLine(1));
}

void PrintProc(const char* when, const ProcSample& s) {
  if (!s.ok) return;
  std::printf("  %-22s rss %8ld KiB  cpu %8.2f s  fds %6ld\n", when, s.rssKiB, s.cpuSeconds, s.fds);
}

// Waits until the server holds at most `fds` descriptors (its sessions have
// closed) or `limit` has passed.
ProcSample SettledProc(int pid, long fds, int64_t limit) {
  int64_t until = Now() + limit;
  ProcSample s = ReadProc(pid);
  while (s.ok && s.fds > fds && Now() < until) {
    usleep(100000);
    s = ReadProc(pid);
  }
  usleep(500000);  // let freed memory reach the figures
  return ReadProc(pid);
}

// ---- established devices: served throughout another scenario ----

// The established devices are polled after this many connects of a burst's
// window too, so that a reply is not timed a whole window of connects late.
constexpr long kOpensPerPoll = 32;

// A few devices that are set up before a burst or a storm and then each keep
// one mining.submit in flight (a new one per reply) for as long as it runs.
// Their own epoll set is itself watched by the scenario's set (Watch), and
// the scenario also polls it every few events it handles, so that their
// replies are timed when they arrive rather than after a whole batch of the
// scenario's own work.
class Established {
 public:
  // Opens `count` devices on `ports` (round robin) and waits until all are
  // set up; false when one of them could not be.
  bool Start(const std::vector<int>& ports, long count) {
    devices_.resize(static_cast<size_t>(count));
    nextId_.assign(static_cast<size_t>(count), 100);
    sentAt_.assign(static_cast<size_t>(count), 0);
    long ready = 0;
    for (long i = 0; i < count; ++i) {
      if (!Open(devices_[i], loop_, static_cast<uint32_t>(i),
                ports[static_cast<size_t>(i) % ports.size()], htonl(INADDR_LOOPBACK), f_))
        return false;
    }
    int64_t until = Now() + 10 * kSec;
    while (ready < count && Now() < until && f_.Total() == 0) {
      loop_.Poll(5, [&](uint64_t tag, uint32_t events) {
        uint32_t slot = static_cast<uint32_t>(tag);
        Device& d = devices_[slot];
        if (d.conn.fd < 0) return;
        if (d.stage == Stage::kConnecting) {
          if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !Connected(d, loop_, slot, f_))
            Fail(slot, false);
          return;
        }
        bool bad = false;
        bool alive = d.conn.Read([&](std::string_view text) {
          if (d.stage != Stage::kReady &&
              Opening(d, loop_, slot, 1000000 + static_cast<long>(slot), Classify(text), bad))
            ++ready;
        });
        if (!alive || bad) Fail(slot, bad);
      });
    }
    if (ready < count) return false;
    int64_t now = Now();
    for (long i = 0; i < count; ++i) Submit(static_cast<uint32_t>(i), now);
    return f_.Total() == 0;
  }

  // Lets `outer` report when any of these devices has something to read.
  void Watch(Loop& outer, uint64_t tag) { outer.Add(loop_.fd(), EPOLLIN, tag); }

  // Handles what has arrived, without waiting.
  void Poll() {
    loop_.Poll(0, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = devices_[slot];
      if (d.conn.fd < 0) return;
      if ((events & EPOLLOUT) && !d.conn.Flush(loop_, slot)) return Fail(slot, false);
      int64_t at = Now();
      bool answered = false, bad = false;
      bool alive = d.conn.Read([&](std::string_view text) {
        Line l = Classify(text);
        if (l.kind == Kind::kNotify) return;
        if (l.kind != Kind::kReply || l.idNull || !sentAt_[slot] || l.id != nextId_[slot] - 1 ||
            !l.granted) {
          bad = true;
          return;
        }
        latency_.push_back(at - sentAt_[slot]);
        sentAt_[slot] = 0;
        answered = true;
      });
      if (!alive || bad) return Fail(slot, bad);
      if (answered && !stopping_) Submit(slot, at);
    });
  }

  // Stops sending, waits up to `limit` for the replies in flight, closes the
  // devices; returns how many requests went unanswered or wrong.
  long Stop(int64_t limit) {
    stopping_ = true;
    int64_t until = Now() + limit;
    while (InFlight() > 0 && Now() < until) {
      usleep(1000);
      Poll();
    }
    long lost = InFlight() + f_.Total();
    for (auto& d : devices_) d.conn.Close();
    return lost;
  }

  // The reply latencies so far (ns); Clear starts a new measurement.
  std::vector<int64_t>& latency() { return latency_; }
  void Clear() { latency_.clear(); }

 private:
  long InFlight() const {
    long n = 0;
    for (size_t i = 0; i < devices_.size(); ++i) n += devices_[i].conn.fd >= 0 && sentAt_[i] != 0;
    return n;
  }

  void Submit(uint32_t slot, int64_t now) {
    Device& d = devices_[slot];
    if (d.conn.fd < 0) return;
    batch_.clear();
    AppendSubmit(batch_, nextId_[slot]++);
    sentAt_[slot] = now;
    if (!d.conn.Write(loop_, slot, batch_)) Fail(slot, false);
  }

  void Fail(uint32_t slot, bool bad) {
    Device& d = devices_[slot];
    if (d.conn.fd < 0) return;
    ++(bad ? f_.protocolErrors : f_.closedByServer);
    if (sentAt_[slot]) ++f_.unanswered;
    sentAt_[slot] = 0;
    d.conn.Close();
    d.stage = Stage::kDone;
  }

  Loop loop_;
  Faults f_;
  std::vector<Device> devices_;
  std::vector<long long> nextId_;
  std::vector<int64_t> sentAt_;  // when the submit in flight was sent; 0: none
  std::vector<int64_t> latency_;
  std::string batch_;
  bool stopping_ = false;
};

// p50 / p99 / max of `v` in ms (0 when empty).
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
  long count = 0;
};
Spread SpreadOf(std::vector<int64_t> v) {
  Spread s;
  s.count = static_cast<long>(v.size());
  if (v.empty()) return s;
  s.max = Millis(*std::max_element(v.begin(), v.end()));
  s.p99 = Millis(Quantile(v, 0.99));
  s.p50 = Millis(Quantile(v, 0.50));
  return s;
}

// Connects `n` devices over `ports` (round robin, `window` connects open at a
// time) and waits until each has subscribed and authorized, while `served`
// (when set) is polled; returns the seconds until all were ready, and counts
// the failures. The devices are closed on return.
double BurstReady(const std::vector<int>& ports, long n, long window, int sources,
                  Established* served, long& failures) {
  constexpr uint64_t kServedTag = ~0ull;
  std::vector<Device> devices(static_cast<size_t>(n));
  Loop loop;
  Faults f;
  if (served) served->Watch(loop, kServedTag);
  long opened = 0, ready = 0, done = 0, handled = 0;
  const int64_t start = Now(), limit = start + 120 * kSec;
  auto finish = [&](uint32_t slot, bool isReady) {
    Device& d = devices[slot];
    if (isReady) {
      ++ready;
      d.stage = Stage::kReady;
      return;
    }
    ++f.closedByServer;
    ++done;
    d.conn.Close();
    d.stage = Stage::kDone;
  };
  while (ready + done < n && Now() < limit) {
    while (opened < n && opened - done - ready < window) {
      uint32_t slot = static_cast<uint32_t>(opened);
      int port = ports[static_cast<size_t>(opened) % ports.size()];
      if (!Open(devices[slot], loop, slot, port,
                SourceAddress(static_cast<int>(opened / ports.size()), sources), f))
        ++done;
      ++opened;
      // A window's worth of connects takes tens of milliseconds here.
      if (served && opened % kOpensPerPoll == 0) served->Poll();
    }
    if (served) served->Poll();
    loop.Poll(5, [&](uint64_t tag, uint32_t events) {
      if (served && ++handled % 32 == 0) served->Poll();
      if (tag == kServedTag) {
        if (served) served->Poll();
        return;
      }
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = devices[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage == Stage::kReady || d.stage == Stage::kDone) return;
      if (d.stage == Stage::kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !Connected(d, loop, slot, f))
          finish(slot, false);
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return finish(slot, false);
      bool bad = false, isReady = false;
      bool alive = d.conn.Read([&](std::string_view text) {
        if (!isReady && Opening(d, loop, slot, static_cast<long>(slot), Classify(text), bad))
          isReady = true;
      });
      if (isReady) return finish(slot, true);
      if (!alive || bad) finish(slot, false);
    });
  }
  double seconds = Seconds(Now() - start);
  failures = f.Total() + (n - ready - done);
  for (auto& d : devices) d.conn.Close();
  return seconds;
}

// ---- capacity ----

int Capacity(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const long n = Int(a, "devices", 2000);
  const int64_t hold = Int(a, "hold", 70) * kSec;
  const long window = Int(a, "window", 1000);
  const int pid = static_cast<int>(Int(a, "server-pid", 0));
  const int64_t readyLimit = Int(a, "ready-timeout", 120) * kSec;
  int sources = static_cast<int>(Int(a, "sources", 0));
  if (sources <= 0) sources = SourcesFor(n, static_cast<int>(ports.size()));
  const long establishedN = Int(a, "established", 0);
  const std::vector<int> basePorts = Ports(Text(a, "baseline-ports", ""));

  // The same burst against the baseline first, for the ready time's ratio
  // and its established devices' replies.
  double baseReady = 0;
  long baseFailures = 0;
  Spread baseServed;
  if (!basePorts.empty()) {
    Established baseEst;
    if (establishedN > 0 && !baseEst.Start(basePorts, establishedN)) baseFailures += establishedN;
    baseReady = BurstReady(basePorts, n, window, sources, establishedN > 0 ? &baseEst : nullptr,
                           baseFailures);
    if (establishedN > 0) baseFailures += baseEst.Stop(5 * kSec);
    baseServed = SpreadOf(baseEst.latency());
    usleep(500000);  // let the baseline close its side
  }

  struct Held {
    int notifies = 0;
    int64_t firstReply = 0;  // the subscribe reply: the session has begun by then
  };
  std::vector<Device> devices(static_cast<size_t>(n));
  std::vector<Held> held(static_cast<size_t>(n));
  std::vector<int64_t> lateness[2];  // first and second notify, ns after due
  std::vector<int64_t> allLateness;
  std::vector<int64_t> timerLateness;  // after the first reply + 30 s k: the timer alone
  std::vector<int64_t> startLag;       // connect() to the subscribe reply
  long extraNotifies = 0;
  Faults f;
  Loop loop;

  // Devices already served while the burst connects.
  Established served;
  constexpr uint64_t kServedTag = ~0ull;
  long servedLost = 0;
  if (establishedN > 0) {
    if (!served.Start(ports, establishedN)) servedLost += establishedN;
    served.Watch(loop, kServedTag);
  }
  Spread servedSpread;
  long handled = 0;

  ProcSample before = ReadProc(pid);
  const int64_t start = Now();
  long opened = 0, ready = 0, done = 0;
  int64_t allReady = 0, lastConnected = 0;
  bool holding = false;
  int64_t holdEnd = 0, settleAt = 0;
  ProcSample atReady, settled;

  // The server closed the device, or it sent what does not fit (`bad`).
  auto fail = [&](uint32_t slot, bool bad) {
    Device& d = devices[slot];
    if (d.stage == Stage::kDone) return;
    if (d.stage == Stage::kReady) --ready;
    ++done;
    ++(bad ? f.protocolErrors : f.closedByServer);
    d.conn.Close();
    d.stage = Stage::kDone;
  };

  for (;;) {
    int64_t now = Now();
    while (!holding && opened < n && opened - done - ready < window) {
      uint32_t slot = static_cast<uint32_t>(opened);
      int port = ports[static_cast<size_t>(opened) % ports.size()];
      if (!Open(devices[slot], loop, slot, port,
                SourceAddress(static_cast<int>(opened / ports.size()), sources), f))
        ++done;
      ++opened;
      if (establishedN > 0 && opened % kOpensPerPoll == 0) served.Poll();
    }
    if (!holding && opened == n && ready + done >= n) {
      allReady = now;
      // The established devices' last replies are taken before the server's
      // figures are read: reading /proc for 19,500 descriptors takes tens of
      // milliseconds, which would be counted to those replies.
      if (establishedN > 0) {
        servedLost += served.Stop(5 * kSec);
        servedSpread = SpreadOf(served.latency());
      }
      atReady = ReadProc(pid);
      holding = true;
      for (auto& d : devices) lastConnected = std::max(lastConnected, d.connected);
      holdEnd = lastConnected + hold;
      settleAt = now + 2 * kSec;
    }
    if (!holding && now - start > readyLimit) {
      std::fprintf(stderr, "capacity: not all devices ready after %" PRId64 " s\n",
                   readyLimit / kSec);
      for (long i = 0; i < n; ++i) {
        if (devices[i].stage != Stage::kReady && devices[i].stage != Stage::kDone) {
          ++f.unanswered;
          devices[i].conn.Close();
          devices[i].stage = Stage::kDone;
          ++done;
        }
      }
      continue;
    }
    if (holding && settleAt && now >= settleAt) {
      settled = ReadProc(pid);
      settleAt = 0;
    }
    if (holding && now >= holdEnd) break;
    if (!holding && establishedN > 0) served.Poll();
    loop.Poll(holding ? 20 : 5, [&](uint64_t tag, uint32_t events) {
      if (!holding && establishedN > 0 && ++handled % 32 == 0) served.Poll();
      if (tag == kServedTag) {
        if (!holding) served.Poll();
        return;
      }
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = devices[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      int64_t at = Now();
      if (d.stage == Stage::kConnecting) {
        if (!(events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) return;
        if (!Connected(d, loop, slot, f)) {
          d.conn.Close();
          d.stage = Stage::kDone;
          ++done;
        }
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return fail(slot, false);
      bool bad = false;
      bool alive = d.conn.Read([&](std::string_view text) {
        Line l = Classify(text);
        if (l.kind == Kind::kNotify) {
          Held& h = held[slot];
          ++h.notifies;
          int64_t late = at - (d.called + 30 * kSec * h.notifies);
          if (h.notifies <= 2) lateness[h.notifies - 1].push_back(late);
          allLateness.push_back(late);
          timerLateness.push_back(at - (h.firstReply + 30 * kSec * h.notifies));
          return;
        }
        if (d.stage == Stage::kSubscribing && !held[slot].firstReply) {
          held[slot].firstReply = at;
          startLag.push_back(at - d.called);
        }
        if (d.stage == Stage::kReady) {
          ++extraNotifies;  // nothing else should come once ready
          return;
        }
        if (Opening(d, loop, slot, static_cast<long>(slot), l, bad)) ++ready;
      });
      if (!alive || bad) {
        if (!alive && errno) ++f.errnos[errno];
        fail(slot, bad);
      }
    });
  }
  const int64_t end = Now();
  ProcSample atEnd = ReadProc(pid);

  // Every due time up to half a second before the end must have had its notify.
  long expected = 0, received = 0, missing = 0, onTime = 0;
  for (long i = 0; i < n; ++i) {
    if (devices[i].stage != Stage::kReady) continue;
    long due = static_cast<long>((end - kSec / 2 - devices[i].connected) / (30 * kSec));
    expected += due;
    received += held[i].notifies;
    missing += std::max(0L, due - held[i].notifies);
  }
  for (int64_t late : allLateness) onTime += (late >= -100 * kMs && late <= 100 * kMs);
  for (auto& d : devices) d.conn.Close();
  ProcSample after = SettledProc(pid, before.ok ? before.fds : 0, 30 * kSec);

  auto stats = [](std::vector<int64_t> v, double& p50, double& p99, double& mx, double& mn) {
    p50 = p99 = mx = mn = 0;
    if (v.empty()) return;
    mx = Millis(*std::max_element(v.begin(), v.end()));
    mn = Millis(*std::min_element(v.begin(), v.end()));
    p99 = Millis(Quantile(v, 0.99));
    p50 = Millis(Quantile(v, 0.50));
  };
  double p50[4], p99[4], mx[4], mn[4];
  for (int k = 0; k < 2; ++k) stats(lateness[k], p50[k], p99[k], mx[k], mn[k]);
  stats(timerLateness, p50[2], p99[2], mx[2], mn[2]);
  stats(startLag, p50[3], p99[3], mx[3], mn[3]);
  double rssPer =
      before.ok && atReady.ok && ready > 0
          ? static_cast<double>(atReady.rssKiB - before.rssKiB) / static_cast<double>(ready)
          : 0;
  double idleSpan = settled.ok ? Seconds(end - allReady) - 2 : 0;
  double idleCpu = settled.ok && atEnd.ok && idleSpan > 0
                       ? 100.0 * (atEnd.cpuSeconds - settled.cpuSeconds) / idleSpan
                       : 0;
  double rampCpu = before.ok && atReady.ok ? atReady.cpuSeconds - before.cpuSeconds : 0;
  double back = before.ok && after.ok ? 100.0 * (after.rssKiB - before.rssKiB) / before.rssKiB : 0;
  long lost = f.Total() + missing + extraNotifies + servedLost + baseFailures;

  std::printf(
      "RESULT scenario=capacity devices=%ld ready=%ld failures=%ld sources=%d ready_s=%.3f "
      "hold_s=%.1f notifies=%ld expected_notifies=%ld missing_notifies=%ld stray_lines=%ld "
      "within_100ms=%ld/%zu late1_p50_ms=%.1f late1_p99_ms=%.1f late1_max_ms=%.1f "
      "late1_min_ms=%.1f late2_p50_ms=%.1f late2_p99_ms=%.1f late2_max_ms=%.1f late2_min_ms=%.1f "
      "timer_late_p50_ms=%.1f timer_late_p99_ms=%.1f timer_late_max_ms=%.1f "
      "start_lag_p50_ms=%.1f start_lag_p99_ms=%.1f start_lag_max_ms=%.1f "
      "rss_before_kib=%ld rss_ready_kib=%ld rss_end_kib=%ld rss_after_kib=%ld "
      "rss_per_device_kib=%.2f rss_after_vs_before_pct=%.1f cpu_ramp_s=%.2f "
      "cpu_idle_pct=%.2f established=%ld est_p50_ms=%.2f est_p99_ms=%.2f est_max_ms=%.2f "
      "est_replies=%ld est_lost=%ld baseline_ready_s=%.3f ready_vs_baseline=%.2f "
      "baseline_failures=%ld baseline_est_p50_ms=%.2f baseline_est_p99_ms=%.2f "
      "baseline_est_max_ms=%.2f errors=%s\n",
      n, ready, f.Total(), sources, Seconds(allReady - start), Seconds(end - allReady), received,
      expected, missing, extraNotifies, onTime, allLateness.size(), p50[0], p99[0], mx[0], mn[0],
      p50[1], p99[1], mx[1], mn[1], p50[2], p99[2], mx[2], p50[3], p99[3], mx[3], before.rssKiB,
      atReady.rssKiB, atEnd.rssKiB, after.rssKiB, rssPer, back, rampCpu, idleCpu, establishedN,
      servedSpread.p50, servedSpread.p99, servedSpread.max, servedSpread.count, servedLost,
      baseReady, baseReady > 0 ? Seconds(allReady - start) / baseReady : 0, baseFailures,
      baseServed.p50, baseServed.p99, baseServed.max, f.Errnos().c_str());
  std::printf("capacity: %ld devices on %zu ports from %d source address(es)\n", n, ports.size(),
              sources);
  std::printf(
      "  ready            %ld in %.2f s, failures %ld (connect %ld, protocol %ld, closed %ld, "
      "unanswered %ld)\n",
      ready, Seconds(allReady - start), f.Total(), f.connectErrors, f.protocolErrors,
      f.closedByServer, f.unanswered);
  if (baseReady > 0) {
    std::printf("  baseline         %ld in %.2f s, failures %ld; program / baseline %.2f\n", n,
                baseReady, baseFailures, Seconds(allReady - start) / baseReady);
  }
  if (establishedN > 0) {
    std::printf(
        "  established      %ld devices, one submit in flight each, during the burst: reply "
        "p50 %.2f p99 %.2f max %.2f ms (%ld replies, %ld lost)\n",
        establishedN, servedSpread.p50, servedSpread.p99, servedSpread.max, servedSpread.count,
        servedLost);
    if (baseReady > 0) {
      std::printf("    against the baseline's burst: p50 %.2f p99 %.2f max %.2f ms (%ld replies)\n",
                  baseServed.p50, baseServed.p99, baseServed.max, baseServed.count);
    }
  }
  std::printf("  notifies         %ld of %ld due, missing %ld, within 100 ms %ld/%zu\n", received,
              expected, missing, onTime, allLateness.size());
  std::printf("  lateness (ms)    %8s %8s %8s %8s\n", "p50", "p99", "max", "min");
  const char* rows[4] = {"30 s notify", "60 s notify", "timer alone", "start lag"};
  for (int k = 0; k < 4; ++k) {
    std::printf("    %-12s %8.1f %8.1f %8.1f %8.1f\n", rows[k], p50[k], p99[k], mx[k], mn[k]);
  }
  std::printf(
      "    (notify: after connect() + 30 s k; timer alone: after the subscribe reply + 30 s k;\n"
      "     start lag: connect() to the subscribe reply)\n");
  PrintProc("server before", before);
  PrintProc("server all ready", atReady);
  PrintProc("server end of hold", atEnd);
  PrintProc("server after leave", after);
  if (before.ok) {
    std::printf(
        "  rss per device   %.2f KiB; after leave %+.1f%% of before; idle cpu %.2f%% of one core\n",
        rssPer, back, idleCpu);
  }
  return lost == 0 && ready == n ? 0 : 1;
}

// ---- waves ----

// W waves of N devices over the four ports: each wave connects every device,
// sets it up and, once all are ready, closes them all. The server's RSS is
// read before the first wave, after each (once its descriptors are back to
// where they were, and `settle` seconds more), and then every second for up
// to `watch` seconds after the last: memory that a wave leaves behind shows
// as RSS that grows from wave to wave, or that does not come back.
int Waves(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const long n = Int(a, "devices", 2000);
  const long waves = Int(a, "waves", 5);
  const long window = Int(a, "window", 1000);
  const int64_t settle = Int(a, "settle", 2) * kSec;
  const int64_t watch = Int(a, "watch", 60) * kSec;
  const int pid = static_cast<int>(Int(a, "server-pid", 0));
  int sources = static_cast<int>(Int(a, "sources", 0));
  if (sources <= 0) sources = SourcesFor(n, static_cast<int>(ports.size()));

  ProcSample before = ReadProc(pid);
  std::vector<long> afterWave;
  std::vector<double> readySeconds;
  long failures = 0;
  for (long w = 0; w < waves; ++w) {
    long lost = 0;
    readySeconds.push_back(BurstReady(ports, n, window, sources, nullptr, lost));
    failures += lost;
    SettledProc(pid, before.ok ? before.fds : 0, 30 * kSec);
    usleep(static_cast<useconds_t>(settle / 1000));
    afterWave.push_back(ReadProc(pid).rssKiB);
  }
  // After the last wave: when RSS is back within 10 % of before.
  const int64_t left = Now();
  double backAfter = -1;
  long last = afterWave.empty() ? 0 : afterWave.back();
  while (before.ok) {
    ProcSample s = ReadProc(pid);
    if (!s.ok) break;
    last = s.rssKiB;
    if (backAfter < 0 && s.rssKiB <= before.rssKiB * 11 / 10) backAfter = Seconds(Now() - left);
    if (backAfter >= 0 || Now() - left >= watch) break;
    usleep(1000000);
  }
  auto pct = [](long to, long from) {
    return from > 0 ? 100.0 * static_cast<double>(to - from) / static_cast<double>(from) : 0.0;
  };
  long first = afterWave.empty() ? 0 : afterWave.front();
  long fifth = afterWave.empty() ? 0 : afterWave.back();
  std::string each;
  for (long rss : afterWave) each += (each.empty() ? "" : ",") + std::to_string(rss);
  std::printf(
      "RESULT scenario=waves devices=%ld waves=%ld failures=%ld rss_before_kib=%ld "
      "rss_after_waves_kib=%s last_vs_first_pct=%.1f rss_watched_kib=%ld "
      "back_within_10pct_s=%.1f\n",
      n, waves, failures, before.rssKiB, each.c_str(), pct(fifth, first), last, backAfter);
  std::printf("waves: %ld waves of %ld devices connecting, setting up and leaving\n", waves, n);
  std::printf("  server rss before        %8ld KiB\n", before.rssKiB);
  for (size_t w = 0; w < afterWave.size(); ++w) {
    std::printf(
        "  after wave %zu             %8ld KiB  (%+.1f%% of after the first; ready in %.2f s)\n",
        w + 1, afterWave[w], pct(afterWave[w], first), readySeconds[w]);
  }
  if (backAfter >= 0) {
    std::printf("  back within 10%% of before %.1f s after the last wave (%ld KiB)\n", backAfter,
                last);
  } else {
    std::printf("  not back within 10%% of before %.0f s after the last wave (%ld KiB)\n",
                Seconds(watch), last);
  }
  return failures == 0 ? 0 : 1;
}

// ---- throughput ----

struct Round {
  long replies = 0;  // answered inside the window
  long served = 0;   // answered at all
  double seconds = 0;
  long lost = 0;
  long wrong = 0;
  long failures = 0;
  std::vector<uint32_t> latencyUs;
};

Round Pipeline(int port, long conns, long depth, int64_t span) {
  struct Pipe {
    Device d;
    long long nextId = 100;
    std::deque<std::pair<long long, int64_t>> inflight;
  };
  std::vector<Pipe> pipes(static_cast<size_t>(conns));
  Loop loop;
  Faults f;
  Round r;
  long ready = 0, done = 0;
  for (long i = 0; i < conns; ++i) {
    if (!Open(pipes[i].d, loop, static_cast<uint32_t>(i), port, htonl(INADDR_LOOPBACK), f)) ++done;
  }
  int64_t start = 0, stopAt = 0, giveUp = Now() + 30 * kSec;
  std::string batch;
  auto top = [&](Pipe& p, uint32_t slot, long count, int64_t now) {
    batch.clear();
    for (long k = 0; k < count; ++k) {
      AppendSubmit(batch, p.nextId);
      p.inflight.emplace_back(p.nextId++, now);
    }
    return p.d.conn.Write(loop, slot, batch);
  };
  auto drop = [&](uint32_t slot) {
    Pipe& p = pipes[slot];
    if (p.d.stage == Stage::kDone) return;
    r.lost += static_cast<long>(p.inflight.size());
    p.inflight.clear();
    p.d.conn.Close();
    p.d.stage = Stage::kDone;
    ++done;
    ++r.failures;
  };
  for (;;) {
    int64_t now = Now();
    if (!start && ready + done >= conns) {
      start = now;
      stopAt = start + span;
      giveUp = stopAt + 10 * kSec;
      for (long i = 0; i < conns; ++i) {
        if (pipes[i].d.stage == Stage::kReady &&
            !top(pipes[i], static_cast<uint32_t>(i), depth, now))
          drop(static_cast<uint32_t>(i));
      }
    }
    if (start && now >= stopAt) {
      bool drained = true;
      for (auto& p : pipes) drained = drained && p.inflight.empty();
      if (drained) break;
    }
    if (now >= giveUp) break;
    loop.Poll(5, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Pipe& p = pipes[slot];
      Device& d = p.d;
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage == Stage::kConnecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        if (!Connected(d, loop, slot, f)) drop(slot);
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return drop(slot);
      int64_t at = Now();
      long answered = 0;
      bool bad = false;
      bool alive = d.conn.Read([&](std::string_view text) {
        Line l = Classify(text);
        if (d.stage != Stage::kReady) {
          if (Opening(d, loop, slot, static_cast<long>(slot), l, bad)) ++ready;
          return;
        }
        if (l.kind == Kind::kNotify) return;
        if (l.kind != Kind::kReply || p.inflight.empty() || l.idNull ||
            l.id != p.inflight.front().first || !l.granted) {
          ++r.wrong;
          return;
        }
        int64_t sent = p.inflight.front().second;
        p.inflight.pop_front();
        if (sent < stopAt) {
          ++r.replies;
          r.latencyUs.push_back(
              static_cast<uint32_t>(std::min<int64_t>((at - sent) / 1000, UINT32_MAX)));
        }
        ++answered;
        ++r.served;
      });
      if (!alive || bad) return drop(slot);
      if (answered && at < stopAt && !top(p, slot, answered, at)) drop(slot);
    });
  }
  r.seconds = Seconds(std::min(Now(), stopAt) - start);
  for (auto& p : pipes) {
    r.lost += static_cast<long>(p.inflight.size());
    p.d.conn.Close();
  }
  r.failures += f.Total();
  return r;
}

struct Totals {
  long replies = 0, lost = 0, wrong = 0, failures = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // the server's, over its rounds
  long served = 0;        // replies of every round, window or not
  std::vector<uint32_t> latencyUs;
  void Add(Round& r) {
    replies += r.replies;
    lost += r.lost;
    wrong += r.wrong;
    failures += r.failures;
    seconds += r.seconds;
    latencyUs.insert(latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
  }
  double Rate() const { return seconds > 0 ? replies / seconds : 0; }
  double CpuUsPerReply() const { return served > 0 ? 1e6 * cpuSeconds / served : 0; }
  double CpuShare() const { return seconds > 0 ? 100.0 * cpuSeconds / seconds : 0; }
};

int Throughput(const Args& a) {
  const int port = static_cast<int>(Int(a, "port", 9001));
  const int basePort = static_cast<int>(Int(a, "baseline-port", 9101));
  const long conns = Int(a, "conns", 100);
  const long depth = Int(a, "depth", 16);
  const int64_t span = Int(a, "seconds", 10) * kSec;
  const long rounds = Int(a, "rounds", 3);
  const std::string label = Text(a, "label", "server");
  const int pids[2] = {static_cast<int>(Int(a, "server-pid", 0)),
                       static_cast<int>(Int(a, "baseline-pid", 0))};
  Totals t[2];
  std::printf("throughput %s: %ld connections x %ld submits in flight, %ld rounds of %.0f s each\n",
              label.c_str(), conns, depth, rounds, Seconds(span));
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      ProcSample cpu0 = ReadProc(pids[which]);
      Round r = Pipeline(which ? basePort : port, conns, depth, span);
      ProcSample cpu1 = ReadProc(pids[which]);
      double cpu = cpu0.ok && cpu1.ok ? cpu1.cpuSeconds - cpu0.cpuSeconds : 0;
      std::printf(
          "  round %ld %-8s %10.0f replies/s  cpu %5.1f%%  lost %ld wrong %ld failures %ld\n",
          i + 1, which ? "baseline" : "server", r.seconds > 0 ? r.replies / r.seconds : 0,
          r.seconds > 0 ? 100 * cpu / r.seconds : 0, r.lost, r.wrong, r.failures);
      t[which].Add(r);
      t[which].cpuSeconds += cpu;
      t[which].served += r.served;
    }
  }
  double p50[2], p99[2], mx[2];
  for (int k = 0; k < 2; ++k) {
    auto& v = t[k].latencyUs;
    mx[k] = v.empty() ? 0 : *std::max_element(v.begin(), v.end()) / 1000.0;
    p99[k] = Quantile(v, 0.99) / 1000.0;
    p50[k] = Quantile(v, 0.50) / 1000.0;
  }
  double ratio = t[1].Rate() > 0 ? t[0].Rate() / t[1].Rate() : 0;
  std::printf(
      "RESULT scenario=throughput label=%s conns=%ld depth=%ld seconds=%.1f rounds=%ld "
      "replies_per_s=%.0f baseline_replies_per_s=%.0f ratio=%.3f p50_ms=%.3f p99_ms=%.3f "
      "max_ms=%.3f baseline_p50_ms=%.3f baseline_p99_ms=%.3f baseline_max_ms=%.3f replies=%ld "
      "lost=%ld wrong=%ld failures=%ld baseline_lost=%ld baseline_wrong=%ld "
      "baseline_failures=%ld cpu_pct=%.1f baseline_cpu_pct=%.1f cpu_us_per_reply=%.2f "
      "baseline_cpu_us_per_reply=%.2f\n",
      label.c_str(), conns, depth, Seconds(span), rounds, t[0].Rate(), t[1].Rate(), ratio, p50[0],
      p99[0], mx[0], p50[1], p99[1], mx[1], t[0].replies, t[0].lost, t[0].wrong, t[0].failures,
      t[1].lost, t[1].wrong, t[1].failures, t[0].CpuShare(), t[1].CpuShare(), t[0].CpuUsPerReply(),
      t[1].CpuUsPerReply());
  std::printf("  %-10s %12s %9s %9s %9s %6s %6s %7s %10s\n", "", "replies/s", "p50 ms", "p99 ms",
              "max ms", "lost", "wrong", "cpu %", "cpu us/rep");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %12.0f %9.3f %9.3f %9.3f %6ld %6ld %7.1f %10.2f\n",
                k ? "baseline" : label.c_str(), t[k].Rate(), p50[k], p99[k], mx[k], t[k].lost,
                t[k].wrong, t[k].CpuShare(), t[k].CpuUsPerReply());
  }
  std::printf("  ratio server/baseline %.3f\n", ratio);
  long bad = 0;
  for (auto& x : t) bad += x.lost + x.wrong + x.failures;
  return bad == 0 && t[0].replies > 0 ? 0 : 1;
}

// ---- churn ----

struct ChurnRound {
  long sessions = 0;
  double seconds = 0;
  long failures = 0;
  std::string errnos;
};

ChurnRound Churn(int port, long parallel, int64_t span, int sources) {
  std::vector<Device> slots(static_cast<size_t>(parallel));
  Loop loop;
  Faults f;
  ChurnRound r;
  long next = 0;
  const int64_t start = Now(), stopAt = start + span;
  int64_t giveUp = stopAt + 10 * kSec;
  long active = 0;
  auto begin = [&](uint32_t slot) {
    if (Now() >= stopAt) return;
    if (Open(slots[slot], loop, slot, port, SourceAddress(static_cast<int>(next++), sources), f))
      ++active;
  };
  auto finish = [&](uint32_t slot, bool ok) {
    Device& d = slots[slot];
    if (ok) {
      ++r.sessions;
    } else {
      ++r.failures;
    }
    d.conn.Close();
    d.stage = Stage::kDone;
    --active;
    begin(slot);
  };
  for (long i = 0; i < parallel; ++i) begin(static_cast<uint32_t>(i));
  while (active > 0 && Now() < giveUp) {
    loop.Poll(5, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = slots[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage == Stage::kConnecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        if (!Connected(d, loop, slot, f)) finish(slot, false);
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return finish(slot, false);
      bool bad = false, ready = false;
      bool alive = d.conn.Read([&](std::string_view text) {
        if (!ready && Opening(d, loop, slot, static_cast<long>(slot), Classify(text), bad))
          ready = true;
      });
      if (ready) return finish(slot, true);
      if (!alive && errno) ++f.errnos[errno];
      if (!alive || bad) finish(slot, false);
    });
  }
  for (auto& d : slots) {
    if (d.conn.fd >= 0) {
      ++r.failures;  // still open after the grace time: unanswered
      d.conn.Close();
    }
  }
  r.seconds = Seconds(std::min(Now(), stopAt) - start);
  r.failures += f.connectErrors;
  r.errnos = f.Errnos();
  return r;
}

int ChurnScenario(const Args& a) {
  const int port = static_cast<int>(Int(a, "port", 9001));
  const int basePort = static_cast<int>(Int(a, "baseline-port", 9101));
  const long parallel = Int(a, "parallel", 32);
  const int64_t span = Int(a, "seconds", 10) * kSec;
  const long rounds = Int(a, "rounds", 3);
  const int pids[2] = {static_cast<int>(Int(a, "server-pid", 0)),
                       static_cast<int>(Int(a, "baseline-pid", 0))};
  const int sources = static_cast<int>(Int(a, "sources", 8));
  const std::string label = Text(a, "label", "server");
  std::printf("churn %s: %ld at a time, %ld rounds of %.0f s, %d source addresses\n", label.c_str(),
              parallel, rounds, Seconds(span), sources);
  ProcSample before[2] = {ReadProc(pids[0]), ReadProc(pids[1])};
  long sessions[2] = {0, 0}, failures[2] = {0, 0};
  double seconds[2] = {0, 0}, cpu[2] = {0, 0};
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      ProcSample from = ReadProc(pids[which]);
      ChurnRound r = Churn(which ? basePort : port, parallel, span, sources);
      ProcSample to = ReadProc(pids[which]);
      if (from.ok && to.ok) cpu[which] += to.cpuSeconds - from.cpuSeconds;
      std::printf("  round %ld %-8s %10.0f sessions/s  failures %ld (%s)\n", i + 1,
                  which ? "baseline" : "server", r.seconds > 0 ? r.sessions / r.seconds : 0,
                  r.failures, r.errnos.c_str());
      sessions[which] += r.sessions;
      failures[which] += r.failures;
      seconds[which] += r.seconds;
    }
  }
  ProcSample after[2];
  for (int k = 0; k < 2; ++k)
    after[k] = SettledProc(pids[k], before[k].ok ? before[k].fds : 0, 20 * kSec);
  double rate[2] = {seconds[0] > 0 ? sessions[0] / seconds[0] : 0,
                    seconds[1] > 0 ? sessions[1] / seconds[1] : 0};
  double ratio = rate[1] > 0 ? rate[0] / rate[1] : 0;
  // Server CPU per cycle (connect, subscribe, authorize, close), in µs.
  double perCycle[2] = {sessions[0] > 0 ? 1e6 * cpu[0] / static_cast<double>(sessions[0]) : 0,
                        sessions[1] > 0 ? 1e6 * cpu[1] / static_cast<double>(sessions[1]) : 0};
  std::printf(
      "RESULT scenario=churn label=%s parallel=%ld seconds=%.1f rounds=%ld sessions_per_s=%.0f "
      "baseline_sessions_per_s=%.0f ratio=%.3f sessions=%ld failures=%ld baseline_failures=%ld "
      "rss_before_kib=%ld rss_after_kib=%ld fds_before=%ld fds_after=%ld "
      "baseline_rss_before_kib=%ld baseline_rss_after_kib=%ld cpu_us_per_cycle=%.2f "
      "baseline_cpu_us_per_cycle=%.2f\n",
      label.c_str(), parallel, Seconds(span), rounds, rate[0], rate[1], ratio, sessions[0],
      failures[0], failures[1], before[0].rssKiB, after[0].rssKiB, before[0].fds, after[0].fds,
      before[1].rssKiB, after[1].rssKiB, perCycle[0], perCycle[1]);
  std::printf("  %-10s %12s %9s %14s %14s %14s\n", "", "sessions/s", "failures", "rss before KiB",
              "rss after KiB", "cpu µs/cycle");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %12.0f %9ld %14ld %14ld %14.2f\n", k ? "baseline" : label.c_str(), rate[k],
                failures[k], before[k].rssKiB, after[k].rssKiB, perCycle[k]);
  }
  std::printf("  ratio server/baseline %.3f\n", ratio);
  return failures[0] + failures[1] == 0 && sessions[0] > 0 ? 0 : 1;
}

// ---- storm ----

struct StormRound {
  long connections = 0;  // connected and closed
  long halfLines = 0;    // of which sent half a line first
  long stalled = 0;      // not connected within the limit (dropped SYN, full backlog)
  long connectErrors = 0;
  double seconds = 0;
  std::vector<int64_t> established;  // reply latencies of the established devices
  std::vector<int64_t> fresh;        // connect() to a fresh device's last opening reply
  long lost = 0;                     // established or fresh requests unanswered or wrong
  ProcSample before, after;
};

// While `count` connections connect and close as fast as they can (`parallel`
// connects open at a time; every other one sends half a subscribe line
// before it closes), `established` devices keep one submit in flight each and
// a fresh device connects and sets up every `freshEvery`.
StormRound Storm(const std::vector<int>& ports, long count, long parallel, long established,
                 int64_t freshEvery, int sources, int pid) {
  StormRound r;
  r.before = ReadProc(pid);
  Established served;
  if (!served.Start(ports, established)) {
    std::fprintf(stderr, "storm: the established devices could not be set up\n");
    r.lost += established;
    return r;
  }
  constexpr uint64_t kServedTag = ~0ull;
  constexpr uint32_t kFreshBit = 1u << 31;
  Loop loop;
  served.Watch(loop, kServedTag);
  Faults f;
  std::vector<Device> slots(static_cast<size_t>(parallel));
  std::vector<Device> fresh(64);
  std::vector<bool> freshBusy(fresh.size(), false);
  const std::string half = SubscribeLine(1).substr(0, SubscribeLine(1).size() / 2);
  const int64_t stallLimit = 5 * kSec;
  long started = 0, finished = 0, active = 0, freshOpened = 0, freshActive = 0;
  const int64_t start = Now();
  int64_t nextFresh = start + freshEvery;

  auto begin = [&](uint32_t slot) {
    while (started < count) {
      long k = started++;
      int port = ports[static_cast<size_t>(k) % ports.size()];
      if (Open(slots[slot], loop, slot, port,
               SourceAddress(static_cast<int>(k / static_cast<long>(ports.size())), sources), f)) {
        ++active;
        return;
      }
      ++finished;  // counted in connectErrors
    }
  };
  auto end = [&](uint32_t slot) {
    slots[slot].conn.Close();
    slots[slot].stage = Stage::kDone;
    --active;
    ++finished;
    begin(slot);
  };
  auto freshDone = [&](uint32_t k, bool ok) {
    if (!ok) ++r.lost;
    fresh[k].conn.Close();
    fresh[k].stage = Stage::kDone;
    freshBusy[k] = false;
    --freshActive;
  };

  for (long i = 0; i < parallel && started < count; ++i) begin(static_cast<uint32_t>(i));
  long handled = 0;
  while (active > 0 || freshActive > 0) {
    int64_t now = Now();
    if (active > 0 && now >= nextFresh) {
      nextFresh += freshEvery;
      for (uint32_t k = 0; k < fresh.size(); ++k) {
        if (freshBusy[k]) continue;
        int port = ports[static_cast<size_t>(freshOpened++) % ports.size()];
        if (Open(fresh[k], loop, kFreshBit | k, port, htonl(INADDR_LOOPBACK), f)) {
          freshBusy[k] = true;
          ++freshActive;
        } else {
          ++r.lost;
        }
        break;
      }
    }
    for (uint32_t k = 0; k < fresh.size(); ++k) {
      if (freshBusy[k] && now - fresh[k].called > 10 * kSec) freshDone(k, false);
    }
    for (uint32_t s = 0; s < slots.size(); ++s) {
      if (slots[s].stage == Stage::kConnecting && now - slots[s].called > stallLimit) {
        ++r.stalled;
        end(s);
      }
    }
    served.Poll();
    loop.Poll(1, [&](uint64_t tag, uint32_t events) {
      if (++handled % 32 == 0) served.Poll();
      if (tag == kServedTag) return served.Poll();
      uint32_t slot = static_cast<uint32_t>(tag);
      if (slot & kFreshBit) {
        uint32_t k = slot & ~kFreshBit;
        Device& d = fresh[k];
        if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
        if (d.stage == Stage::kConnecting) {
          if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !Connected(d, loop, slot, f))
            freshDone(k, false);
          return;
        }
        if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return freshDone(k, false);
        bool bad = false, ready = false;
        int64_t at = Now();
        bool alive = d.conn.Read([&](std::string_view text) {
          if (!ready && Opening(d, loop, slot, 2000000 + k, Classify(text), bad)) ready = true;
        });
        if (ready) {
          r.fresh.push_back(at - d.called);
          return freshDone(k, true);
        }
        if (!alive || bad) freshDone(k, false);
        return;
      }
      Device& d = slots[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage != Stage::kConnecting) return;
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      if (SocketError(d.conn.fd) != 0) {
        ++r.connectErrors;
        return end(slot);
      }
      if (r.connections % 2) {
        ++r.halfLines;
        (void)send(d.conn.fd, half.data(), half.size(), MSG_NOSIGNAL);
      }
      ++r.connections;
      end(slot);
    });
  }
  r.seconds = Seconds(Now() - start);
  r.lost += served.Stop(5 * kSec);
  r.established = std::move(served.latency());
  r.connectErrors += f.connectErrors;
  r.after = SettledProc(pid, r.before.ok ? r.before.fds : 0, 10 * kSec);
  return r;
}

int StormScenario(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const std::vector<int> basePorts = Ports(Text(a, "baseline-ports", "9100,9101,9102,9103"));
  const long count = Int(a, "connections", 20000);
  const long parallel = Int(a, "parallel", 256);
  const long established = Int(a, "established", 4);
  const int64_t freshEvery = Int(a, "fresh-every-ms", 50) * kMs;
  const long rounds = Int(a, "rounds", 2);
  const int sources = static_cast<int>(Int(a, "sources", 8));
  const std::string label = Text(a, "label", "server");
  const int pids[2] = {static_cast<int>(Int(a, "server-pid", 0)),
                       static_cast<int>(Int(a, "baseline-pid", 0))};
  std::printf(
      "storm %s: %ld connect-and-close connections (%ld connecting at a time, every other one "
      "sends half a line), %ld established devices with one submit in flight each, a fresh "
      "device every %.0f ms; %ld rounds\n",
      label.c_str(), count, parallel, established, Millis(freshEvery), rounds);
  std::vector<int64_t> est[2], fr[2];
  double rate[2] = {0, 0}, worst[2] = {0, 0}, best[2] = {1e9, 1e9};
  long lost[2] = {0, 0}, stalled[2] = {0, 0}, errors[2] = {0, 0};
  double cpu[2] = {0, 0};
  long rssAfter = 0, rssBefore = 0;
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      StormRound r = Storm(which ? basePorts : ports, count, parallel, established, freshEvery,
                           sources, pids[which]);
      Spread e = SpreadOf(r.established), fs = SpreadOf(r.fresh);
      double perS = r.seconds > 0 ? r.connections / r.seconds : 0;
      double used = r.before.ok && r.after.ok ? r.after.cpuSeconds - r.before.cpuSeconds : 0;
      std::printf(
          "  round %ld %-8s %7.0f conn/s  established p50 %6.2f p99 %7.2f max %7.2f ms (%ld "
          "replies)  fresh p50 %6.1f max %6.1f ms (%ld)  stalled %ld  lost %ld\n",
          i + 1, which ? "baseline" : "server", perS, e.p50, e.p99, e.max, e.count, fs.p50, fs.max,
          fs.count, r.stalled, r.lost);
      est[which].insert(est[which].end(), r.established.begin(), r.established.end());
      fr[which].insert(fr[which].end(), r.fresh.begin(), r.fresh.end());
      rate[which] += perS / static_cast<double>(rounds);
      worst[which] = std::max(worst[which], e.max);
      best[which] = std::min(best[which], e.max);
      lost[which] += r.lost;
      stalled[which] += r.stalled;
      errors[which] += r.connectErrors;
      cpu[which] += used;
      if (which == 0 && r.after.ok) {
        if (!rssBefore) rssBefore = r.before.rssKiB;
        rssAfter = r.after.rssKiB;
      }
    }
  }
  Spread e[2] = {SpreadOf(est[0]), SpreadOf(est[1])};
  Spread fs[2] = {SpreadOf(fr[0]), SpreadOf(fr[1])};
  std::printf(
      "RESULT scenario=storm label=%s connections=%ld parallel=%ld established=%ld rounds=%ld "
      "conn_per_s=%.0f baseline_conn_per_s=%.0f est_p50_ms=%.2f est_p99_ms=%.2f est_max_ms=%.2f "
      "est_max_best_ms=%.2f est_replies=%ld baseline_est_p50_ms=%.2f baseline_est_p99_ms=%.2f "
      "baseline_est_max_ms=%.2f fresh_p50_ms=%.1f fresh_max_ms=%.1f fresh=%ld "
      "baseline_fresh_p50_ms=%.1f baseline_fresh_max_ms=%.1f stalled=%ld baseline_stalled=%ld "
      "connect_errors=%ld lost=%ld baseline_lost=%ld cpu_s=%.2f baseline_cpu_s=%.2f "
      "rss_before_kib=%ld rss_after_kib=%ld\n",
      label.c_str(), count, parallel, established, rounds, rate[0], rate[1], e[0].p50, e[0].p99,
      e[0].max, best[0], e[0].count, e[1].p50, e[1].p99, e[1].max, fs[0].p50, fs[0].max,
      fs[0].count, fs[1].p50, fs[1].max, stalled[0], stalled[1], errors[0] + errors[1], lost[0],
      lost[1], cpu[0], cpu[1], rssBefore, rssAfter);
  std::printf("  %-10s %9s %10s %10s %10s %11s %11s %8s %6s\n", "", "conn/s", "est p50", "est p99",
              "est max", "fresh p50", "fresh max", "stalled", "lost");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %9.0f %10.2f %10.2f %10.2f %11.1f %11.1f %8ld %6ld\n",
                k ? "baseline" : label.c_str(), rate[k], e[k].p50, e[k].p99, e[k].max, fs[k].p50,
                fs[k].max, stalled[k], lost[k]);
  }
  std::printf(
      "  (ms; established: reply to a submit; fresh: connect() to the last opening reply)\n");
  // Storm connections carry no request: a stalled or refused one is shown,
  // never failed; an established or fresh device's unanswered request is.
  return lost[0] + lost[1] == 0 && e[0].count > 0 ? 0 : 1;
}

// ---- saturation ----

int Saturation(const Args& a) {
  const int port = static_cast<int>(Int(a, "port", 9201));
  const long workers = Int(a, "workers", 100);
  const long n = Int(a, "devices", 150);
  std::vector<Device> devices(static_cast<size_t>(n));
  std::vector<int64_t> answeredAt(static_cast<size_t>(n), 0);
  std::vector<long> order;  // devices in the order their subscribe was answered
  Loop loop;
  Faults f;
  long lost = 0;

  auto pump = [&](int timeoutMs) {
    loop.Poll(timeoutMs, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = devices[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage == Stage::kConnecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        if (!Connected(d, loop, slot, f)) {
          d.conn.Close();
          d.stage = Stage::kDone;
        }
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop, slot)) return;
      bool alive = d.conn.Read([&](std::string_view text) {
        Line l = Classify(text);
        if (l.kind == Kind::kReply && !l.idNull && l.id == 1 && !answeredAt[slot]) {
          answeredAt[slot] = Now();
          order.push_back(static_cast<long>(slot));
        }
      });
      if (!alive) {
        ++lost;  // the server closed a device that had not left
        d.conn.Close();
        d.stage = Stage::kDone;
      }
    });
  };
  auto waitFor = [&](auto done, int64_t limit) {
    int64_t until = Now() + limit;
    while (!done() && Now() < until) pump(5);
    return done();
  };

  // One at a time, so that the server accepts them in this order.
  for (long i = 0; i < n; ++i) {
    Open(devices[i], loop, static_cast<uint32_t>(i), port, htonl(INADDR_LOOPBACK), f);
    waitFor([&] { return devices[i].stage != Stage::kConnecting; }, 5 * kSec);
    if (i < workers) waitFor([&] { return answeredAt[i] != 0; }, 5 * kSec);
  }
  // Those beyond the pool must be kept waiting: open and unanswered.
  int64_t quiet = Now() + kSec;
  while (Now() < quiet) pump(20);
  long servedAtOnce = static_cast<long>(order.size());
  long waiting = 0;
  for (long i = 0; i < n; ++i) waiting += devices[i].conn.fd >= 0 && !answeredAt[i];

  // As each served device leaves, the longest-waiting device must be next.
  long fifo = 0, outOfOrder = 0, neverServed = 0;
  double maxWaitMs = 0;
  for (long k = 0; k < waiting; ++k) {
    size_t seen = order.size();
    int64_t left = Now();
    devices[k].conn.Close();
    devices[k].stage = Stage::kDone;
    if (!waitFor([&] { return order.size() > seen; }, 5 * kSec)) {
      ++neverServed;
      continue;
    }
    maxWaitMs = std::max(maxWaitMs, Millis(answeredAt[order[seen]] - left));
    if (order[seen] == servedAtOnce + k) {
      ++fifo;
    } else {
      ++outOfOrder;
    }
  }
  long stillOpen = 0;
  for (long i = 0; i < n; ++i) {
    stillOpen += devices[i].conn.fd >= 0;
    devices[i].conn.Close();
  }
  long failures = f.Total() + lost + neverServed;
  std::printf(
      "RESULT scenario=saturation devices=%ld workers=%ld served_at_once=%ld waited=%ld "
      "served_fifo=%ld out_of_order=%ld never_served=%ld lost=%ld failures=%ld "
      "max_handover_ms=%.2f\n",
      n, workers, servedAtOnce, waiting, fifo, outOfOrder, neverServed, lost, failures, maxWaitMs);
  std::printf("saturation: %ld devices on a pool of %ld\n", n, workers);
  std::printf("  served at once   %ld\n  kept waiting     %ld (open, unanswered)\n", servedAtOnce,
              waiting);
  std::printf("  served in order  %ld of %ld as sessions ended (out of order %ld, never %ld)\n",
              fifo, waiting, outOfOrder, neverServed);
  std::printf("  lost             %ld; slowest hand-over %.2f ms; still open at the end %ld\n",
              lost, maxWaitMs, stillOpen);
  bool ok = servedAtOnce == std::min(workers, n) && waiting == n - servedAtOnce &&
            fifo == waiting && failures == 0;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s capacity|throughput|churn|saturation|storm|waves [--key value ...]\n",
                 argv[0]);
    return 2;
  }
  bench::Args args;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    args[argv[i] + 2] = argv[i + 1];
  }
  long files = bench::RaiseFileLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string scenario = argv[1];
  if (scenario == "capacity") {
    long need = bench::Int(args, "devices", 2000) + 64;
    if (files < need) {
      std::fprintf(stderr, "capacity: open-file limit %ld < %ld; raise it (ulimit -n)\n", files,
                   need);
      return 2;
    }
    return bench::Capacity(args);
  }
  if (scenario == "throughput") return bench::Throughput(args);
  if (scenario == "churn") return bench::ChurnScenario(args);
  if (scenario == "saturation") return bench::Saturation(args);
  if (scenario == "storm") return bench::StormScenario(args);
  if (scenario == "waves") {
    long need = bench::Int(args, "devices", 2000) + 64;
    if (files < need) {
      std::fprintf(stderr, "waves: open-file limit %ld < %ld; raise it (ulimit -n)\n", files, need);
      return 2;
    }
    return bench::Waves(args);
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
