// varnel_loadgen: the load generator. One process, one thread, one epoll set;
// it plays many mining devices against a server on 127.0.0.1 and prints, per
// scenario, one "RESULT" line of key=value figures and a short table.
//
//   varnel_loadgen capacity   --ports 9000,9001,9002,9003 --devices N [--hold S]
//                             [--sources K] [--window W] [--server-pid PID]
//   varnel_loadgen throughput --port P --baseline-port B [--conns C] [--depth D]
//                             [--seconds T] [--rounds R] [--label L]
//   varnel_loadgen churn      --port P --baseline-port B [--parallel K] [--seconds T]
//                             [--rounds R] [--server-pid PID] [--baseline-pid PID] [--label L]
//   varnel_loadgen saturation --port P --workers W --devices N [--server-pid PID]
//
// Throughput and churn measure the server and the baseline alternately, round
// by round, and print each figure beside the baseline's as a ratio.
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
    }
    if (!holding && opened == n && ready + done >= n) {
      allReady = now;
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
    loop.Poll(holding ? 20 : 5, [&](uint64_t tag, uint32_t events) {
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
  long lost = f.Total() + missing + extraNotifies;

  std::printf(
      "RESULT scenario=capacity devices=%ld ready=%ld failures=%ld sources=%d ready_s=%.3f "
      "hold_s=%.1f notifies=%ld expected_notifies=%ld missing_notifies=%ld stray_lines=%ld "
      "within_100ms=%ld/%zu late1_p50_ms=%.1f late1_p99_ms=%.1f late1_max_ms=%.1f "
      "late1_min_ms=%.1f late2_p50_ms=%.1f late2_p99_ms=%.1f late2_max_ms=%.1f late2_min_ms=%.1f "
      "timer_late_p50_ms=%.1f timer_late_p99_ms=%.1f timer_late_max_ms=%.1f "
      "start_lag_p50_ms=%.1f start_lag_p99_ms=%.1f start_lag_max_ms=%.1f "
      "rss_before_kib=%ld rss_ready_kib=%ld rss_end_kib=%ld rss_after_kib=%ld "
      "rss_per_device_kib=%.2f rss_after_vs_before_pct=%.1f cpu_ramp_s=%.2f "
      "cpu_idle_pct=%.2f errors=%s\n",
      n, ready, f.Total(), sources, Seconds(allReady - start), Seconds(end - allReady), received,
      expected, missing, extraNotifies, onTime, allLateness.size(), p50[0], p99[0], mx[0], mn[0],
      p50[1], p99[1], mx[1], mn[1], p50[2], p99[2], mx[2], p50[3], p99[3], mx[3], before.rssKiB,
      atReady.rssKiB, atEnd.rssKiB, after.rssKiB, rssPer, back, rampCpu, idleCpu,
      f.Errnos().c_str());
  std::printf("capacity: %ld devices on %zu ports from %d source address(es)\n", n, ports.size(),
              sources);
  std::printf(
      "  ready            %ld in %.2f s, failures %ld (connect %ld, protocol %ld, closed %ld, "
      "unanswered %ld)\n",
      ready, Seconds(allReady - start), f.Total(), f.connectErrors, f.protocolErrors,
      f.closedByServer, f.unanswered);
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
  double seconds[2] = {0, 0};
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      ChurnRound r = Churn(which ? basePort : port, parallel, span, sources);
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
  std::printf(
      "RESULT scenario=churn label=%s parallel=%ld seconds=%.1f rounds=%ld sessions_per_s=%.0f "
      "baseline_sessions_per_s=%.0f ratio=%.3f sessions=%ld failures=%ld baseline_failures=%ld "
      "rss_before_kib=%ld rss_after_kib=%ld fds_before=%ld fds_after=%ld "
      "baseline_rss_before_kib=%ld baseline_rss_after_kib=%ld\n",
      label.c_str(), parallel, Seconds(span), rounds, rate[0], rate[1], ratio, sessions[0],
      failures[0], failures[1], before[0].rssKiB, after[0].rssKiB, before[0].fds, after[0].fds,
      before[1].rssKiB, after[1].rssKiB);
  std::printf("  %-10s %12s %9s %14s %14s\n", "", "sessions/s", "failures", "rss before KiB",
              "rss after KiB");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %12.0f %9ld %14ld %14ld\n", k ? "baseline" : label.c_str(), rate[k],
                failures[k], before[k].rssKiB, after[k].rssKiB);
  }
  std::printf("  ratio server/baseline %.3f\n", ratio);
  return failures[0] + failures[1] == 0 && sessions[0] > 0 ? 0 : 1;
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
    std::fprintf(stderr, "usage: %s capacity|throughput|churn|saturation [--key value ...]\n",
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
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
