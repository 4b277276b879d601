// varnel_loadgen: the load generator. It plays many mining devices against a
// server on 127.0.0.1 and prints, per scenario, one "RESULT" line of
// key=value figures and a short table.
//
//   varnel_loadgen capacity   --ports 9000,9001,9002,9003 --devices N [--hold S]
//                             [--sources K] [--window W] [--server-pid PID]
//                             [--established E] [--baseline-ports 9100,...]
//                             [--baseline-pid PID]
//   varnel_loadgen throughput --port P --baseline-port B [--conns C] [--depth D]
//                             [--seconds T] [--rounds R] [--label L]
//                             [--server-pid PID] [--baseline-pid PID]
//   varnel_loadgen churn      --port P --baseline-port B [--parallel K] [--seconds T]
//                             [--rounds R] [--server-pid PID] [--baseline-pid PID] [--label L]
//   varnel_loadgen saturation --port P --workers W --devices N [--server-pid PID]
//   varnel_loadgen storm      --ports P0,.. --baseline-ports B0,.. [--connections N]
//                             [--parallel K] [--established E] [--fresh-every-ms M]
//                             [--rounds R] [--sources K] [--server-pid PID]
//                             [--baseline-pid PID] [--label L]
//   varnel_loadgen waves      --ports P0,.. --devices N [--waves W] [--settle S]
//                             [--watch S] [--server-pid PID]
//   varnel_loadgen pinned     --ports P0,.. --connections N [--bytes B] [--hold S]
//                             [--after 5,30] [--established E] [--server-pid PID]
//   varnel_loadgen drip       --ports P0,.. --connections N [--period-s S] [--seconds T]
//                             [--established E] [--fresh-every-ms M] [--server-pid PID]
//
// Every scenario also takes --procs N (default 1): the load comes from N
// processes, each with 1/N of the connections or slots and source addresses
// of its own (127.0.P.x for process P), all starting at one moment; their
// figures are merged (counts and rates added, times and quantiles the
// largest). With --pin 1 each process runs on one processor of those this
// one may use. The devices that are timed as bystanders (established and
// fresh devices) are played by the coordinating process itself, which also
// reads the server's figures from /proc at the moments the load processes
// reach together. Each phase prints the busiest load process's CPU; at 80 %
// of a processor or more the run says which figure the load may have capped.
//
// Capacity, with --established, keeps E devices submitting through the burst
// and times their replies; with --baseline-ports it first runs the same burst
// against the baseline and prints the ready time beside it. Storm keeps E
// established devices submitting while N connections connect and close at
// once (every other one after half a line), and a fresh device sets up every
// M ms; when the storm ends, one more fresh device connects and is timed
// from that moment. The server and the baseline alternate round by round.
// Throughput and churn measure the server and the baseline alternately, round
// by round, and print each figure beside the baseline's as a ratio. Waves
// sets up N devices and lets them all leave, W times, and reads the server's
// RSS after each wave and for a while after the last. Pinned holds N
// connections each with an unfinished line of B bytes; drip has N
// connections each send one byte every S seconds.
// The exit status is 0 when every request was answered and nothing was lost,
// 1 otherwise; the time figures never change it.
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>

#include <cinttypes>
#include <deque>
#include <functional>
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

// ---- load from several processes ----

int gProcs = 1;     // load processes per phase
bool gPin = false;  // each load process on one processor of its own

// This process's share of `total` connections or slots.
long Part(long total) { return total / gProcs + (gLoadProcess < total % gProcs ? 1 : 0); }

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The figures of one phase. Merged over the load processes: counts and rates
// add up, times and quantiles take the largest (a "low" figure the smallest).
class Figures {
 public:
  void Add(const std::string& key, double v) { Put(key, '+', v); }
  void Max(const std::string& key, double v) { Put(key, 'M', v); }
  void Min(const std::string& key, double v) { Put(key, 'm', v); }
  double operator[](const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? 0 : it->second.second;
  }
  bool Has(const std::string& key) const { return map_.count(key) != 0; }
  void Merge(const Figures& other) {
    for (auto& [key, e] : other.map_) Put(key, e.first, e.second);
  }
  // Every figure whose key begins with `prefix`, in key order.
  template <class F>
  void Each(const std::string& prefix, F&& on) const {
    for (auto& [key, e] : map_) {
      if (key.rfind(prefix, 0) == 0) on(key.substr(prefix.size()), e.second);
    }
  }
  std::string Text() const {
    std::string out;
    char line[256];
    for (auto& [key, e] : map_) {
      std::snprintf(line, sizeof line, "fig %c %s %.17g\n", e.first, key.c_str(), e.second);
      out += line;
    }
    return out;
  }
  void Parse(const std::string& line) {
    char kind = 0;
    char key[200];
    double v = 0;
    if (std::sscanf(line.c_str(), "fig %c %199s %lf", &kind, key, &v) == 3) Put(key, kind, v);
  }

 private:
  void Put(const std::string& key, char kind, double v) {
    auto [it, fresh] = map_.try_emplace(key, kind, v);
    if (fresh) return;
    double& have = it->second.second;
    if (kind == '+') have += v;
    if (kind == 'M') have = std::max(have, v);
    if (kind == 'm') have = std::min(have, v);
  }

  std::map<std::string, std::pair<char, double>> map_;
};

void PutSpread(Figures& f, const std::string& key, std::vector<int64_t> v) {
  f.Add(key + "_n", static_cast<double>(v.size()));
  if (v.empty()) return;
  f.Max(key + "_max_ms", Millis(*std::max_element(v.begin(), v.end())));
  f.Min(key + "_min_ms", Millis(*std::min_element(v.begin(), v.end())));
  f.Max(key + "_p99_ms", Millis(Quantile(v, 0.99)));
  f.Max(key + "_p50_ms", Millis(Quantile(v, 0.50)));
}

void PutErrnos(Figures& f, const Faults& faults) {
  for (auto& [e, n] : faults.errnos) f.Add("errno_" + std::to_string(e), static_cast<double>(n));
}

std::string ErrnoText(const Figures& f) {
  std::string s;
  f.Each("errno_", [&](const std::string& e, double n) {
    s += (s.empty() ? "" : ",") + std::string(strerror(std::atoi(e.c_str()))) + ":" +
         std::to_string(static_cast<long>(n));
  });
  return s.empty() ? "-" : s;
}

// A load process's side of a phase: it meets the others at named barriers
// and sends its figures to the coordinator.
class Sync {
 public:
  Sync(int out, int ack) : out_(out), ack_(ack) {}

  // Returns once every load process has reached `name` and the coordinator
  // has done what it does there. The first barrier of a phase is its start.
  void Barrier(const std::string& name) {
    if (started_) Segment(name);
    Send("mark " + name + "\n");
    char byte = 0;
    while (read(ack_, &byte, 1) < 0 && errno == EINTR) {
    }
    started_ = true;
    segmentCpu_ = CpuNow();
    segmentAt_ = Now();
  }

  void Report(Figures f) {
    Segment("end");
    f.Merge(load_);
    Send(f.Text() + "end\n");
  }

 private:
  // This process's CPU from the previous barrier to here, in % of a processor.
  void Segment(const std::string& name) {
    double wall = Seconds(Now() - segmentAt_);
    if (wall < 0.05) return;  // too short to say anything
    double pct = 100.0 * (CpuNow() - segmentCpu_) / wall;
    load_.Max("load_cpu_pct:" + name, pct);
  }
  void Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = write(out_, text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      sent += static_cast<size_t>(n);
    }
  }

  int out_, ack_;
  bool started_ = false;
  double segmentCpu_ = CpuNow();
  int64_t segmentAt_ = Now();
  Figures load_;
};

// What the coordinator does while a phase runs: `at` when every load process
// has reached a barrier (before they go on), `tick` after each wait (at most
// 1 ms apart), `watch` the descriptors whose readiness should wake it.
struct Coordinator {
  std::function<void(const std::string&)> at;
  std::function<void()> tick;
  std::vector<int> watch;
};

struct Phase {
  Figures figures;     // merged over the load processes
  int64_t go = 0;      // when the first barrier let them go
  int64_t end = 0;     // when the last one ended
  bool ok = true;      // every process ended normally and reported
  double busiest = 0;  // the busiest load process's CPU, % of a processor
};

// The highest load CPU seen in this scenario, and the phases where it was 80 %
// or more of a processor.
double gLoadMax = 0;
std::string gLoadCapped;

void NoteLoad(const std::string& phase, const Figures& f, double coordinator, double& busiest) {
  busiest = 0;
  std::string where;
  f.Each("load_cpu_pct:", [&](const std::string& segment, double pct) {
    if (pct > busiest) {
      busiest = pct;
      where = segment;
    }
  });
  gLoadMax = std::max({gLoadMax, busiest, coordinator});
  std::printf(
      "  load   %-24s %d process(es), busiest %5.1f%% of a processor (up to %s), "
      "coordinator %4.1f%%\n",
      phase.c_str(), gProcs, busiest, where.empty() ? "-" : where.c_str(), coordinator);
  if (busiest >= 80 || coordinator >= 80) {
    std::printf(
        "  LOAD LIMIT: the load generator was at %.0f%% of a processor in %s: its figures "
        "may be the load's, not the server's\n",
        std::max(busiest, coordinator), phase.c_str());
    gLoadCapped += (gLoadCapped.empty() ? "" : ",") + phase;
  }
}

std::string LoadKeys() {
  char text[64];
  std::snprintf(text, sizeof text, "load_procs=%d load_cpu_max_pct=%.1f load_capped=", gProcs,
                gLoadMax);
  return text + (gLoadCapped.empty() ? std::string("-") : gLoadCapped);
}

// Runs `body` in gProcs load processes at once and merges their figures.
Phase RunPhase(const std::string& name, const std::function<void(Sync&)>& body,
               const Coordinator& co = {}) {
  const int n = gProcs;
  std::vector<int> results(static_cast<size_t>(n)), acks(static_cast<size_t>(n));
  std::vector<pid_t> pids(static_cast<size_t>(n));
  std::vector<int> cpus;
  cpu_set_t mask;
  if (gPin && sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    }
  }
  std::fflush(stdout);
  for (int i = 0; i < n; ++i) {
    int res[2], ack[2];
    if (pipe(res) != 0 || pipe(ack) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
      // Nothing of the coordinator's stays open here: a socket of its
      // bystanders held by this copy would outlive its close there.
      std::vector<int> inherited;
      if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
          int fd = e->d_name[0] == '.' ? -1 : std::atoi(e->d_name);
          if (fd > 2 && fd != res[1] && fd != ack[0] && fd != dirfd(dir)) inherited.push_back(fd);
        }
        closedir(dir);
      }
      for (int fd : inherited) close(fd);
      gLoadProcess = i;
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      Sync sync(res[1], ack[0]);
      body(sync);
      _exit(0);
    }
    close(res[1]);
    close(ack[0]);
    results[i] = res[0];
    acks[i] = ack[1];
    pids[i] = pid;
  }

  Phase phase;
  std::vector<std::string> buffer(static_cast<size_t>(n));
  std::vector<Figures> figures(static_cast<size_t>(n));
  std::vector<bool> alive(static_cast<size_t>(n), true), reported(static_cast<size_t>(n), false);
  std::map<std::string, int> marks;
  int living = n;
  double cpuAtGo = 0;
  auto arrive = [&](const std::string& mark) {
    if (marks[mark] + (n - living) < n) return;
    int64_t now = Now();
    if (!phase.go) {
      phase.go = now;
      cpuAtGo = CpuNow();
    }
    if (co.at) co.at(mark);
    marks.erase(mark);
    for (int i = 0; i < n; ++i) {
      if (alive[i]) (void)!write(acks[i], "g", 1);
    }
  };
  while (living > 0) {
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) {
      if (alive[i]) fds.push_back({results[i], POLLIN, 0});
    }
    for (int fd : co.watch) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), co.tick ? 1 : 100);
    if (co.tick) co.tick();
    for (int i = 0; i < n; ++i) {
      if (!alive[i]) continue;
      pollfd probe{results[i], POLLIN, 0};
      if (poll(&probe, 1, 0) <= 0) continue;
      char chunk[8192];
      ssize_t got = read(results[i], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        alive[i] = false;
        --living;
        for (auto& [mark, count] : std::map<std::string, int>(marks)) arrive(mark);
        continue;
      }
      buffer[i].append(chunk, static_cast<size_t>(got));
      for (size_t feed; (feed = buffer[i].find('\n')) != std::string::npos;) {
        std::string line = buffer[i].substr(0, feed);
        buffer[i].erase(0, feed + 1);
        if (line.rfind("mark ", 0) == 0) {
          ++marks[line.substr(5)];
          arrive(line.substr(5));
        } else if (line == "end") {
          reported[i] = true;
        } else {
          figures[i].Parse(line);
        }
      }
    }
  }
  phase.end = Now();
  double coordinator = phase.go && phase.end > phase.go
                           ? 100.0 * (CpuNow() - cpuAtGo) / Seconds(phase.end - phase.go)
                           : 0;
  for (int i = 0; i < n; ++i) {
    close(results[i]);
    close(acks[i]);
    int status = 0;
    waitpid(pids[i], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !reported[i]) {
      std::fprintf(stderr, "%s: load process %d ended without its figures\n", name.c_str(), i);
      phase.ok = false;
    }
    phase.figures.Merge(figures[i]);
  }
  NoteLoad(name, phase.figures, coordinator, phase.busiest);
  return phase;
}

// ---- established devices: served throughout another scenario ----

// A few devices that are set up before a burst or a storm and then each keep
// one mining.submit in flight for as long as it runs: a new one per reply,
// at most one every `pace` (1 ms: a stall of the server still shows in
// every device's replies, while the devices cost the server and the
// coordinator little).
// The coordinator plays them while the load processes make the burst, and
// wakes on their epoll set (fd), so that their replies are timed when they
// arrive.
class Established {
 public:
  // Opens `count` devices on `ports` (round robin) and waits until all are
  // set up; false when one of them could not be.
  bool Start(const std::vector<int>& ports, long count) {
    devices_.resize(static_cast<size_t>(count));
    nextId_.assign(static_cast<size_t>(count), 100);
    sentAt_.assign(static_cast<size_t>(count), 0);
    lastSent_.assign(static_cast<size_t>(count), 0);
    dueAt_.assign(static_cast<size_t>(count), 0);
    long ready = 0;
    for (long i = 0; i < count; ++i) {
      if (!Open(devices_[i], loop_, static_cast<uint32_t>(i),
                ports[static_cast<size_t>(i) % ports.size()], SourceAddress(0, 1), f_))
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

  // Readable when any of these devices has something to read.
  int fd() const { return loop_.fd(); }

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
      if (answered && !stopping_) dueAt_[slot] = std::max(at, lastSent_[slot] + pace_);
    });
    int64_t now = Now();
    for (uint32_t slot = 0; slot < dueAt_.size(); ++slot) {
      if (dueAt_[slot] && now >= dueAt_[slot] && !stopping_) Submit(slot, now);
    }
  }

  // The least time between one device's submits.
  void Pace(int64_t pace) { pace_ = pace; }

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
    sentAt_[slot] = lastSent_[slot] = now;
    dueAt_[slot] = 0;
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
  std::vector<int64_t> sentAt_;    // when the submit in flight was sent; 0: none
  std::vector<int64_t> lastSent_;  // when the last submit was sent
  std::vector<int64_t> dueAt_;     // when the next submit goes out; 0: not yet due
  int64_t pace_ = kMs;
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

// Fresh devices, played by the coordinator: each connects, subscribes and
// authorizes, and is timed from connect() to its last opening reply; one
// starts every `every` while Every is in force, or when Open is called.
class Fresh {
 public:
  explicit Fresh(std::vector<int> ports) : ports_(std::move(ports)), devices_(64), seq_(64, 0) {}

  int fd() const { return loop_.fd(); }
  void Every(int64_t every) {
    every_ = every;
    next_ = Now() + every;
  }
  // Opens one device now; returns its number (0 when none could be opened).
  long Open() {
    for (uint32_t k = 0; k < devices_.size(); ++k) {
      if (seq_[k]) continue;
      int port = ports_[static_cast<size_t>(opened_) % ports_.size()];
      if (!bench::Open(devices_[k], loop_, k, port, SourceAddress(0, 1), f_)) {
        ++lost_;
        return 0;
      }
      seq_[k] = ++opened_;
      return opened_;
    }
    return 0;
  }
  // Starts what is due, gives up on devices unanswered for 10 s, handles
  // what has arrived.
  void Tick() {
    int64_t now = Now();
    if (every_ && now >= next_) {
      next_ += every_;
      Open();
    }
    for (uint32_t k = 0; k < devices_.size(); ++k) {
      if (seq_[k] && now - devices_[k].called > 10 * kSec) Done(k, false, now);
    }
    loop_.Poll(0, [&](uint64_t tag, uint32_t events) {
      uint32_t k = static_cast<uint32_t>(tag);
      Device& d = devices_[k];
      if (!seq_[k] || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage == Stage::kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !Connected(d, loop_, k, f_))
          Done(k, false, Now());
        return;
      }
      if ((events & EPOLLOUT) && !d.conn.Flush(loop_, k)) return Done(k, false, Now());
      bool bad = false, ready = false;
      int64_t at = Now();
      bool alive = d.conn.Read([&](std::string_view text) {
        if (!ready && Opening(d, loop_, k, 2000000 + seq_[k], Classify(text), bad)) ready = true;
      });
      if (ready) return Done(k, true, at);
      if (!alive || bad) Done(k, false, at);
    });
  }
  bool Busy() const {
    return std::any_of(seq_.begin(), seq_.end(), [](long s) { return s != 0; });
  }
  std::vector<int64_t>& times() { return times_; }
  // When device number `seq` was set up (0: not, or not yet).
  int64_t ReadyAt(long seq) const {
    auto it = readyAt_.find(seq);
    return it == readyAt_.end() ? 0 : it->second;
  }
  long lost() const { return lost_ + f_.Total(); }
  void Close() {
    for (uint32_t k = 0; k < devices_.size(); ++k) {
      if (seq_[k]) Done(k, false, Now());
    }
    every_ = 0;
  }

 private:
  void Done(uint32_t k, bool ok, int64_t at) {
    if (ok) {
      times_.push_back(at - devices_[k].called);
      readyAt_[seq_[k]] = at;
    } else {
      ++lost_;
    }
    devices_[k].conn.Close();
    devices_[k].stage = Stage::kDone;
    seq_[k] = 0;
  }

  std::vector<int> ports_;
  Loop loop_;
  Faults f_;
  std::vector<Device> devices_;
  std::vector<long> seq_;  // the device number in each slot; 0: free
  std::map<long, int64_t> readyAt_;
  std::vector<int64_t> times_;
  long opened_ = 0, lost_ = 0;
  int64_t every_ = 0, next_ = 0;
};

// Connects `n` devices over `ports` (round robin, `window` connects open at a
// time) and waits until each has subscribed and authorized; returns the
// seconds until all were ready, and counts the failures. `ready` (when set)
// runs once they are, before the devices are closed.
double BurstReady(const std::vector<int>& ports, long n, long window, int sources, long& failures,
                  const std::function<void()>& ready = {}) {
  std::vector<Device> devices(static_cast<size_t>(n));
  Loop loop;
  Faults f;
  long opened = 0, readyCount = 0, done = 0;
  const int64_t start = Now(), limit = start + 120 * kSec;
  auto finish = [&](uint32_t slot, bool isReady) {
    Device& d = devices[slot];
    if (isReady) {
      ++readyCount;
      d.stage = Stage::kReady;
      return;
    }
    ++f.closedByServer;
    ++done;
    d.conn.Close();
    d.stage = Stage::kDone;
  };
  while (readyCount + done < n && Now() < limit) {
    while (opened < n && opened - done - readyCount < window) {
      uint32_t slot = static_cast<uint32_t>(opened);
      int port = ports[static_cast<size_t>(opened) % ports.size()];
      if (!Open(devices[slot], loop, slot, port,
                SourceAddress(static_cast<int>(opened / static_cast<long>(ports.size())), sources),
                f))
        ++done;
      ++opened;
    }
    loop.Poll(5, [&](uint64_t tag, uint32_t events) {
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
  failures = f.Total() + (n - readyCount - done);
  if (ready) ready();
  for (auto& d : devices) d.conn.Close();
  return seconds;
}

// A burst as one load process's part of a phase: its share of `n` devices.
void BurstPart(Sync& sync, const std::vector<int>& ports, long n, long window) {
  long mine = Part(n);
  int sources = SourcesFor(mine, static_cast<int>(ports.size()));
  sync.Barrier("go");
  long failures = 0;
  double seconds = BurstReady(ports, mine, std::max(1L, Part(window)), sources, failures,
                              [&] { sync.Barrier("ready"); });
  Figures f;
  f.Max("ready_s", seconds);
  f.Add("failures", static_cast<double>(failures));
  f.Max("sources", sources);
  sync.Report(f);
}

// ---- capacity ----

// One load process's part of the burst and hold: its share of the devices
// connect, set up, and are held until `hold` after its last connect.
void CapacityPart(Sync& sync, const std::vector<int>& ports, long total, int64_t hold,
                  long totalWindow, int sourcesArg, int64_t readyLimit) {
  const long n = Part(total);
  const long window = std::max(1L, Part(totalWindow));
  const int sources = sourcesArg > 0 ? sourcesArg : SourcesFor(n, static_cast<int>(ports.size()));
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

  sync.Barrier("go");
  const int64_t start = Now();
  long opened = 0, ready = 0, done = 0;
  int64_t allReady = 0, lastConnected = 0;
  bool holding = false;
  int64_t holdEnd = 0;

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
                SourceAddress(static_cast<int>(opened / static_cast<long>(ports.size())), sources),
                f))
        ++done;
      ++opened;
    }
    if (!holding && opened == n && ready + done >= n) {
      allReady = now;
      sync.Barrier("ready");
      holding = true;
      for (auto& d : devices) lastConnected = std::max(lastConnected, d.connected);
      holdEnd = lastConnected + hold;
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
  sync.Barrier("held");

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
  Figures out;
  out.Add("ready", static_cast<double>(ready));
  out.Add("failures", static_cast<double>(f.Total()));
  out.Add("connect_errors", static_cast<double>(f.connectErrors));
  out.Add("protocol_errors", static_cast<double>(f.protocolErrors));
  out.Add("closed", static_cast<double>(f.closedByServer));
  out.Add("unanswered", static_cast<double>(f.unanswered));
  out.Max("ready_s", Seconds(allReady - start));
  out.Max("hold_s", Seconds(end - allReady));
  out.Add("notifies", static_cast<double>(received));
  out.Add("expected", static_cast<double>(expected));
  out.Add("missing", static_cast<double>(missing));
  out.Add("stray", static_cast<double>(extraNotifies));
  out.Add("within", static_cast<double>(onTime));
  out.Add("lateness_n", static_cast<double>(allLateness.size()));
  out.Max("sources", sources);
  PutSpread(out, "late1", lateness[0]);
  PutSpread(out, "late2", lateness[1]);
  PutSpread(out, "timer", timerLateness);
  PutSpread(out, "lag", startLag);
  PutErrnos(out, f);
  sync.Report(out);
  for (auto& d : devices) d.conn.Close();
}

int Capacity(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const long n = Int(a, "devices", 2000);
  const int64_t hold = Int(a, "hold", 70) * kSec;
  const long window = Int(a, "window", 1000);
  const int pid = static_cast<int>(Int(a, "server-pid", 0));
  const int basePid = static_cast<int>(Int(a, "baseline-pid", 0));
  const int64_t readyLimit = Int(a, "ready-timeout", 120) * kSec;
  const int sourcesArg = static_cast<int>(Int(a, "sources", 0));
  const long establishedN = Int(a, "established", 0);
  const std::vector<int> basePorts = Ports(Text(a, "baseline-ports", ""));

  // The same burst against the baseline first, for the ready time's ratio,
  // its CPU per set-up and its established devices' replies.
  double baseReady = 0;
  long baseFailures = 0;
  Spread baseServed;
  ProcSample base0, base1;
  if (!basePorts.empty()) {
    Established baseEst;
    bool polling = establishedN > 0;
    if (establishedN > 0 && !baseEst.Start(basePorts, establishedN)) baseFailures += establishedN;
    int64_t readyAt = 0;
    Coordinator co;
    co.watch = {baseEst.fd()};
    co.tick = [&] {
      if (polling) baseEst.Poll();
    };
    co.at = [&](const std::string& mark) {
      if (mark == "go") {
        baseEst.Clear();
        base0 = ReadProc(basePid);
      } else if (mark == "ready") {
        readyAt = Now();
        if (polling) baseFailures += baseEst.Stop(5 * kSec);
        polling = false;
        base1 = ReadProc(basePid);
      }
    };
    Phase p = RunPhase(
        "capacity: baseline burst", [&](Sync& s) { BurstPart(s, basePorts, n, window); }, co);
    baseReady = readyAt ? Seconds(readyAt - p.go) : 0;
    baseFailures += static_cast<long>(p.figures["failures"]) + (p.ok ? 0 : 1);
    if (polling) baseFailures += baseEst.Stop(5 * kSec);
    baseServed = SpreadOf(baseEst.latency());
    usleep(500000);  // let the baseline close its side
  }

  // Devices already served while the burst connects, played here.
  Established served;
  long servedLost = 0;
  bool polling = establishedN > 0;
  if (establishedN > 0 && !served.Start(ports, establishedN)) servedLost += establishedN;
  Spread servedSpread;
  ProcSample before, atReady, settled, atEnd;
  int64_t readyAt = 0, settleAt = 0, endAt = 0;
  Coordinator co;
  co.watch = {served.fd()};
  co.tick = [&] {
    if (polling) served.Poll();
    if (settleAt && Now() >= settleAt) {
      settled = ReadProc(pid);
      settleAt = 0;
    }
  };
  co.at = [&](const std::string& mark) {
    if (mark == "go") {
      served.Clear();
      before = ReadProc(pid);
    } else if (mark == "ready") {
      readyAt = Now();
      // The established devices' last replies are taken before the server's
      // figures are read: reading /proc for 19,500 descriptors takes tens of
      // milliseconds, which would be counted to those replies.
      if (polling) servedLost += served.Stop(5 * kSec);
      polling = false;
      servedSpread = SpreadOf(served.latency());
      atReady = ReadProc(pid);
      settleAt = Now() + 2 * kSec;
    } else if (mark == "held") {
      endAt = Now();
      atEnd = ReadProc(pid);
    }
  };
  Phase p = RunPhase(
      "capacity: burst and hold",
      [&](Sync& s) { CapacityPart(s, ports, n, hold, window, sourcesArg, readyLimit); }, co);
  if (polling) servedLost += served.Stop(5 * kSec);
  ProcSample after = SettledProc(pid, before.ok ? before.fds : 0, 30 * kSec);
  const Figures& f = p.figures;
  const long ready = static_cast<long>(f["ready"]);
  const double readyS = readyAt ? Seconds(readyAt - p.go) : 0;

  double rssPer =
      before.ok && atReady.ok && ready > 0
          ? static_cast<double>(atReady.rssKiB - before.rssKiB) / static_cast<double>(ready)
          : 0;
  double idleSpan = settled.ok && endAt ? Seconds(endAt - readyAt) - 2 : 0;
  double idleCpu = settled.ok && atEnd.ok && idleSpan > 0
                       ? 100.0 * (atEnd.cpuSeconds - settled.cpuSeconds) / idleSpan
                       : 0;
  double rampCpu = before.ok && atReady.ok ? atReady.cpuSeconds - before.cpuSeconds : 0;
  double perSetup = ready > 0 ? 1e6 * rampCpu / static_cast<double>(ready) : 0;
  double switchesPerSetup =
      ready > 0 && before.ok && atReady.ok
          ? static_cast<double>(atReady.switches - before.switches) / static_cast<double>(ready)
          : 0;
  double baseCpu = base0.ok && base1.ok ? base1.cpuSeconds - base0.cpuSeconds : 0;
  double basePerSetup = n > 0 ? 1e6 * baseCpu / static_cast<double>(n) : 0;
  double baseSwitches =
      base0.ok && base1.ok && n > 0
          ? static_cast<double>(base1.switches - base0.switches) / static_cast<double>(n)
          : 0;
  double back = before.ok && after.ok ? 100.0 * (after.rssKiB - before.rssKiB) / before.rssKiB : 0;
  const long failures = static_cast<long>(f["failures"]) + (p.ok ? 0 : 1);
  const long missing = static_cast<long>(f["missing"]);
  const long stray = static_cast<long>(f["stray"]);
  long lost = failures + missing + stray + servedLost + baseFailures;

  std::printf(
      "RESULT scenario=capacity devices=%ld ready=%ld failures=%ld sources=%.0f ready_s=%.3f "
      "hold_s=%.1f notifies=%.0f expected_notifies=%.0f missing_notifies=%ld stray_lines=%ld "
      "within_100ms=%.0f/%.0f late1_p50_ms=%.1f late1_p99_ms=%.1f late1_max_ms=%.1f "
      "late1_min_ms=%.1f late2_p50_ms=%.1f late2_p99_ms=%.1f late2_max_ms=%.1f late2_min_ms=%.1f "
      "timer_late_p50_ms=%.1f timer_late_p99_ms=%.1f timer_late_max_ms=%.1f "
      "start_lag_p50_ms=%.1f start_lag_p99_ms=%.1f start_lag_max_ms=%.1f "
      "rss_before_kib=%ld rss_ready_kib=%ld rss_end_kib=%ld rss_after_kib=%ld "
      "rss_per_device_kib=%.2f rss_after_vs_before_pct=%.1f cpu_ramp_s=%.2f "
      "cpu_us_per_setup=%.1f baseline_cpu_us_per_setup=%.1f switches_per_setup=%.2f "
      "baseline_switches_per_setup=%.2f cpu_idle_pct=%.2f established=%ld est_p50_ms=%.2f "
      "est_p99_ms=%.2f est_max_ms=%.2f est_replies=%ld est_lost=%ld baseline_ready_s=%.3f "
      "ready_vs_baseline=%.2f baseline_failures=%ld baseline_est_p50_ms=%.2f "
      "baseline_est_p99_ms=%.2f baseline_est_max_ms=%.2f errors=%s %s\n",
      n, ready, failures, f["sources"], readyS, f["hold_s"], f["notifies"], f["expected"], missing,
      stray, f["within"], f["lateness_n"], f["late1_p50_ms"], f["late1_p99_ms"], f["late1_max_ms"],
      f["late1_min_ms"], f["late2_p50_ms"], f["late2_p99_ms"], f["late2_max_ms"], f["late2_min_ms"],
      f["timer_p50_ms"], f["timer_p99_ms"], f["timer_max_ms"], f["lag_p50_ms"], f["lag_p99_ms"],
      f["lag_max_ms"], before.rssKiB, atReady.rssKiB, atEnd.rssKiB, after.rssKiB, rssPer, back,
      rampCpu, perSetup, basePerSetup, switchesPerSetup, baseSwitches, idleCpu, establishedN,
      servedSpread.p50, servedSpread.p99, servedSpread.max, servedSpread.count, servedLost,
      baseReady, baseReady > 0 ? readyS / baseReady : 0, baseFailures, baseServed.p50,
      baseServed.p99, baseServed.max, ErrnoText(f).c_str(), LoadKeys().c_str());
  std::printf("capacity: %ld devices on %zu ports from %d load process(es)\n", n, ports.size(),
              gProcs);
  std::printf(
      "  ready            %ld in %.2f s, failures %ld (connect %.0f, protocol %.0f, closed %.0f, "
      "unanswered %.0f)\n",
      ready, readyS, failures, f["connect_errors"], f["protocol_errors"], f["closed"],
      f["unanswered"]);
  if (baseReady > 0) {
    std::printf("  baseline         %ld in %.2f s, failures %ld; program / baseline %.2f\n", n,
                baseReady, baseFailures, readyS / baseReady);
  }
  std::printf(
      "  server cpu       %.1f µs and %.2f context switches per set-up (baseline %.1f µs, "
      "%.2f)\n",
      perSetup, switchesPerSetup, basePerSetup, baseSwitches);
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
  std::printf("  notifies         %.0f of %.0f due, missing %ld, within 100 ms %.0f/%.0f\n",
              f["notifies"], f["expected"], missing, f["within"], f["lateness_n"]);
  std::printf("  lateness (ms)    %8s %8s %8s %8s\n", "p50", "p99", "max", "min");
  const char* rows[4] = {"30 s notify", "60 s notify", "timer alone", "start lag"};
  const char* keys[4] = {"late1", "late2", "timer", "lag"};
  for (int k = 0; k < 4; ++k) {
    std::string key = keys[k];
    std::printf("    %-12s %8.1f %8.1f %8.1f %8.1f\n", rows[k], f[key + "_p50_ms"],
                f[key + "_p99_ms"], f[key + "_max_ms"], f[key + "_min_ms"]);
  }
  std::printf(
      "    (notify: after connect() + 30 s k; timer alone: after the subscribe reply + 30 s k;\n"
      "     start lag: connect() to the subscribe reply; the largest of the load processes')\n");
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

  ProcSample before = ReadProc(pid);
  std::vector<long> afterWave;
  std::vector<double> readySeconds;
  long failures = 0;
  for (long w = 0; w < waves; ++w) {
    Phase p = RunPhase("waves: wave " + std::to_string(w + 1),
                       [&](Sync& s) { BurstPart(s, ports, n, window); });
    readySeconds.push_back(p.figures["ready_s"]);
    failures += static_cast<long>(p.figures["failures"]) + (p.ok ? 0 : 1);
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
      "back_within_10pct_s=%.1f %s\n",
      n, waves, failures, before.rssKiB, each.c_str(), pct(fifth, first), last, backAfter,
      LoadKeys().c_str());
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

// `conns` connections set up, meet the other load processes at "go", and
// each keeps `depth` submits in flight for `span`.
Round Pipeline(Sync& sync, int port, long conns, long depth, int64_t span) {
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
    if (!Open(pipes[i].d, loop, static_cast<uint32_t>(i), port, SourceAddress(0, 1), f)) ++done;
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
      sync.Barrier("go");
      now = start = Now();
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
  if (!start) sync.Barrier("go");  // the connections never all set up
  r.seconds = start ? Seconds(std::min(Now(), stopAt) - start) : 0;
  for (auto& p : pipes) {
    r.lost += static_cast<long>(p.inflight.size());
    p.d.conn.Close();
  }
  r.failures += f.Total();
  return r;
}

void ThroughputPart(Sync& sync, int port, long conns, long depth, int64_t span) {
  Round r = Pipeline(sync, port, Part(conns), depth, span);
  Figures f;
  f.Add("replies", static_cast<double>(r.replies));
  f.Add("served", static_cast<double>(r.served));
  f.Max("seconds", r.seconds);
  f.Add("rate", r.seconds > 0 ? r.replies / r.seconds : 0);
  f.Add("lost", static_cast<double>(r.lost));
  f.Add("wrong", static_cast<double>(r.wrong));
  f.Add("failures", static_cast<double>(r.failures));
  auto& v = r.latencyUs;
  if (!v.empty()) {
    f.Max("max_ms", *std::max_element(v.begin(), v.end()) / 1000.0);
    f.Max("p99_ms", Quantile(v, 0.99) / 1000.0);
    f.Max("p50_ms", Quantile(v, 0.50) / 1000.0);
  }
  sync.Report(f);
}

struct Totals {
  long replies = 0, lost = 0, wrong = 0, failures = 0;
  double seconds = 0;
  double cpuSeconds = 0;             // the server's, over its rounds
  long long switches = 0;            // the server's context switches, over its rounds
  long served = 0;                   // replies of every round, window or not
  double p50 = 0, p99 = 0, max = 0;  // the largest of every round's and process's
  void Add(const Figures& f) {
    replies += static_cast<long>(f["replies"]);
    served += static_cast<long>(f["served"]);
    lost += static_cast<long>(f["lost"]);
    wrong += static_cast<long>(f["wrong"]);
    failures += static_cast<long>(f["failures"]);
    seconds += f["seconds"];
    p50 = std::max(p50, f["p50_ms"]);
    p99 = std::max(p99, f["p99_ms"]);
    max = std::max(max, f["max_ms"]);
  }
  double Rate() const { return seconds > 0 ? replies / seconds : 0; }
  double CpuUsPerReply() const { return served > 0 ? 1e6 * cpuSeconds / served : 0; }
  double CpuShare() const { return seconds > 0 ? 100.0 * cpuSeconds / seconds : 0; }
  double SwitchesPerS() const { return seconds > 0 ? static_cast<double>(switches) / seconds : 0; }
  double SwitchesPerReply() const {
    return served > 0 ? static_cast<double>(switches) / static_cast<double>(served) : 0;
  }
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
  std::printf(
      "throughput %s: %ld connections x %ld submits in flight, %ld rounds of %.0f s each, %d load "
      "process(es)\n",
      label.c_str(), conns, depth, rounds, Seconds(span), gProcs);
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      ProcSample cpu0, cpu1;
      Coordinator co;
      co.at = [&](const std::string& mark) {
        if (mark == "go") cpu0 = ReadProc(pids[which]);
      };
      const char* who = which ? "baseline" : "server";
      Phase p = RunPhase(
          "throughput " + label + ": " + who,
          [&](Sync& s) { ThroughputPart(s, which ? basePort : port, conns, depth, span); }, co);
      cpu1 = ReadProc(pids[which]);
      double cpu = cpu0.ok && cpu1.ok ? cpu1.cpuSeconds - cpu0.cpuSeconds : 0;
      const Figures& f = p.figures;
      std::printf(
          "  round %ld %-8s %10.0f replies/s  cpu %5.1f%%  lost %.0f wrong %.0f failures %.0f\n",
          i + 1, who, f["rate"], f["seconds"] > 0 ? 100 * cpu / f["seconds"] : 0, f["lost"],
          f["wrong"], f["failures"]);
      t[which].Add(f);
      t[which].failures += p.ok ? 0 : 1;
      t[which].cpuSeconds += cpu;
      if (cpu0.ok && cpu1.ok) t[which].switches += cpu1.switches - cpu0.switches;
    }
  }
  double ratio = t[1].Rate() > 0 ? t[0].Rate() / t[1].Rate() : 0;
  std::printf(
      "RESULT scenario=throughput label=%s conns=%ld depth=%ld seconds=%.1f rounds=%ld "
      "replies_per_s=%.0f baseline_replies_per_s=%.0f ratio=%.3f p50_ms=%.3f p99_ms=%.3f "
      "max_ms=%.3f baseline_p50_ms=%.3f baseline_p99_ms=%.3f baseline_max_ms=%.3f replies=%ld "
      "lost=%ld wrong=%ld failures=%ld baseline_lost=%ld baseline_wrong=%ld "
      "baseline_failures=%ld cpu_pct=%.1f baseline_cpu_pct=%.1f cpu_us_per_reply=%.2f "
      "baseline_cpu_us_per_reply=%.2f switches_per_s=%.0f baseline_switches_per_s=%.0f "
      "switches_per_reply=%.3f baseline_switches_per_reply=%.3f %s\n",
      label.c_str(), conns, depth, Seconds(span), rounds, t[0].Rate(), t[1].Rate(), ratio, t[0].p50,
      t[0].p99, t[0].max, t[1].p50, t[1].p99, t[1].max, t[0].replies, t[0].lost, t[0].wrong,
      t[0].failures, t[1].lost, t[1].wrong, t[1].failures, t[0].CpuShare(), t[1].CpuShare(),
      t[0].CpuUsPerReply(), t[1].CpuUsPerReply(), t[0].SwitchesPerS(), t[1].SwitchesPerS(),
      t[0].SwitchesPerReply(), t[1].SwitchesPerReply(), LoadKeys().c_str());
  std::printf("  %-10s %12s %9s %9s %9s %6s %6s %7s %10s %10s\n", "", "replies/s", "p50 ms",
              "p99 ms", "max ms", "lost", "wrong", "cpu %", "cpu us/rep", "switches/s");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %12.0f %9.3f %9.3f %9.3f %6ld %6ld %7.1f %10.2f %10.0f\n",
                k ? "baseline" : label.c_str(), t[k].Rate(), t[k].p50, t[k].p99, t[k].max,
                t[k].lost, t[k].wrong, t[k].CpuShare(), t[k].CpuUsPerReply(), t[k].SwitchesPerS());
  }
  std::printf("  ratio server/baseline %.3f\n", ratio);
  long bad = 0;
  for (auto& x : t) bad += x.lost + x.wrong + x.failures;
  return bad == 0 && t[0].replies > 0 ? 0 : 1;
}

// ---- churn ----

// One load process's churn: `parallel` slots, each connects, subscribes,
// authorizes and closes, again and again, for `span`.
void ChurnPart(Sync& sync, int port, long totalParallel, int64_t span, int sources) {
  const long parallel = std::max(1L, Part(totalParallel));
  std::vector<Device> slots(static_cast<size_t>(parallel));
  Loop loop;
  Faults f;
  long sessions = 0, failures = 0;
  long next = 0;
  sync.Barrier("go");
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
    ++(ok ? sessions : failures);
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
      ++failures;  // still open after the grace time: unanswered
      d.conn.Close();
    }
  }
  double seconds = Seconds(std::min(Now(), stopAt) - start);
  Figures out;
  out.Add("sessions", static_cast<double>(sessions));
  out.Max("seconds", seconds);
  out.Add("rate", seconds > 0 ? sessions / seconds : 0);
  out.Add("failures", static_cast<double>(failures + f.connectErrors));
  PutErrnos(out, f);
  sync.Report(out);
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
  std::printf(
      "churn %s: %ld at a time, %ld rounds of %.0f s, %d source addresses per load process, %d "
      "load process(es)\n",
      label.c_str(), parallel, rounds, Seconds(span), sources, gProcs);
  ProcSample before[2] = {ReadProc(pids[0]), ReadProc(pids[1])};
  long sessions[2] = {0, 0}, failures[2] = {0, 0};
  long long switches[2] = {0, 0};
  double seconds[2] = {0, 0}, cpu[2] = {0, 0};
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      ProcSample from, to;
      Coordinator co;
      co.at = [&](const std::string& mark) {
        if (mark == "go") from = ReadProc(pids[which]);
      };
      const char* who = which ? "baseline" : "server";
      Phase p = RunPhase(
          "churn " + label + ": " + who,
          [&](Sync& s) { ChurnPart(s, which ? basePort : port, parallel, span, sources); }, co);
      to = ReadProc(pids[which]);
      if (from.ok && to.ok) {
        cpu[which] += to.cpuSeconds - from.cpuSeconds;
        switches[which] += to.switches - from.switches;
      }
      const Figures& f = p.figures;
      std::printf("  round %ld %-8s %10.0f sessions/s  failures %.0f (%s)\n", i + 1, who, f["rate"],
                  f["failures"], ErrnoText(f).c_str());
      sessions[which] += static_cast<long>(f["sessions"]);
      failures[which] += static_cast<long>(f["failures"]) + (p.ok ? 0 : 1);
      seconds[which] += f["seconds"];
    }
  }
  ProcSample after[2];
  for (int k = 0; k < 2; ++k)
    after[k] = SettledProc(pids[k], before[k].ok ? before[k].fds : 0, 20 * kSec);
  double rate[2] = {seconds[0] > 0 ? sessions[0] / seconds[0] : 0,
                    seconds[1] > 0 ? sessions[1] / seconds[1] : 0};
  double ratio = rate[1] > 0 ? rate[0] / rate[1] : 0;
  // Server CPU and context switches per cycle (connect, subscribe, authorize,
  // close).
  double perCycle[2], switchesPerCycle[2];
  for (int k = 0; k < 2; ++k) {
    perCycle[k] = sessions[k] > 0 ? 1e6 * cpu[k] / static_cast<double>(sessions[k]) : 0;
    switchesPerCycle[k] =
        sessions[k] > 0 ? static_cast<double>(switches[k]) / static_cast<double>(sessions[k]) : 0;
  }
  std::printf(
      "RESULT scenario=churn label=%s parallel=%ld seconds=%.1f rounds=%ld sessions_per_s=%.0f "
      "baseline_sessions_per_s=%.0f ratio=%.3f sessions=%ld failures=%ld baseline_failures=%ld "
      "rss_before_kib=%ld rss_after_kib=%ld fds_before=%ld fds_after=%ld "
      "baseline_rss_before_kib=%ld baseline_rss_after_kib=%ld cpu_us_per_cycle=%.2f "
      "baseline_cpu_us_per_cycle=%.2f cpu_vs_baseline=%.3f switches_per_cycle=%.3f "
      "baseline_switches_per_cycle=%.3f %s\n",
      label.c_str(), parallel, Seconds(span), rounds, rate[0], rate[1], ratio, sessions[0],
      failures[0], failures[1], before[0].rssKiB, after[0].rssKiB, before[0].fds, after[0].fds,
      before[1].rssKiB, after[1].rssKiB, perCycle[0], perCycle[1],
      perCycle[1] > 0 ? perCycle[0] / perCycle[1] : 0, switchesPerCycle[0], switchesPerCycle[1],
      LoadKeys().c_str());
  std::printf("  %-10s %12s %9s %14s %14s %14s %12s\n", "", "sessions/s", "failures",
              "rss before KiB", "rss after KiB", "cpu µs/cycle", "switch/cycle");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %12.0f %9ld %14ld %14ld %14.2f %12.3f\n", k ? "baseline" : label.c_str(),
                rate[k], failures[k], before[k].rssKiB, after[k].rssKiB, perCycle[k],
                switchesPerCycle[k]);
  }
  std::printf("  ratio server/baseline %.3f\n", ratio);
  return failures[0] + failures[1] == 0 && sessions[0] > 0 ? 0 : 1;
}

// ---- storm ----

struct StormRound {
  double connections = 0;  // connected and closed
  double stalled = 0;      // not connected within the limit (dropped SYN, full backlog)
  double connectErrors = 0;
  double seconds = 0;
  std::vector<int64_t> established;  // reply latencies of the established devices
  std::vector<int64_t> fresh;        // connect() to a fresh device's last opening reply
  double afterMs = -1;  // the storm's end to the set-up of a device that connected then
  long lost = 0;        // established or fresh requests unanswered or wrong
  ProcSample before, after;
};

// One load process's storm: its share of `total` connections connect and
// close as fast as they can (`parallel` connects open at a time; every other
// one sends half a subscribe line before it closes).
void StormPart(Sync& sync, const std::vector<int>& ports, long total, long totalParallel,
               int sources) {
  const long count = Part(total), parallel = std::max(1L, Part(totalParallel));
  Loop loop;
  Faults f;
  std::vector<Device> slots(static_cast<size_t>(parallel));
  const std::string half = SubscribeLine(1).substr(0, SubscribeLine(1).size() / 2);
  const int64_t stallLimit = 5 * kSec;
  long started = 0, active = 0, connections = 0, halfLines = 0, stalled = 0, errors = 0;
  auto begin = [&](uint32_t slot) {
    while (started < count) {
      long k = started++;
      int port = ports[static_cast<size_t>(k) % ports.size()];
      if (Open(slots[slot], loop, slot, port,
               SourceAddress(static_cast<int>(k / static_cast<long>(ports.size())), sources), f)) {
        ++active;
        return;
      }
    }
  };
  auto end = [&](uint32_t slot) {
    slots[slot].conn.Close();
    slots[slot].stage = Stage::kDone;
    --active;
    begin(slot);
  };
  sync.Barrier("go");
  const int64_t start = Now();
  for (long i = 0; i < parallel && started < count; ++i) begin(static_cast<uint32_t>(i));
  while (active > 0) {
    int64_t now = Now();
    for (uint32_t s = 0; s < slots.size(); ++s) {
      if (slots[s].stage == Stage::kConnecting && now - slots[s].called > stallLimit) {
        ++stalled;
        end(s);
      }
    }
    loop.Poll(1, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = slots[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage != Stage::kConnecting) return;
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      if (SocketError(d.conn.fd) != 0) {
        ++errors;
        return end(slot);
      }
      if (connections % 2) {
        ++halfLines;
        (void)send(d.conn.fd, half.data(), half.size(), MSG_NOSIGNAL);
      }
      ++connections;
      end(slot);
    });
  }
  const double seconds = Seconds(Now() - start);
  sync.Barrier("end");
  Figures out;
  out.Add("connections", static_cast<double>(connections));
  out.Add("half_lines", static_cast<double>(halfLines));
  out.Add("stalled", static_cast<double>(stalled));
  out.Add("connect_errors", static_cast<double>(errors + f.connectErrors));
  out.Max("seconds", seconds);
  PutErrnos(out, f);
  sync.Report(out);
}

// While the load processes make the storm, `established` devices keep one
// submit in flight each and a fresh device connects and sets up every
// `freshEvery`; once the storm has ended, one more fresh device connects.
StormRound Storm(const std::string& name, const std::vector<int>& ports, long count, long parallel,
                 long established, int64_t freshEvery, int sources, int pid) {
  StormRound r;
  Established served;
  if (!served.Start(ports, established)) {
    std::fprintf(stderr, "storm: the established devices could not be set up\n");
    r.lost += established;
    return r;
  }
  Fresh fresh(ports);
  int64_t stormEnd = 0;
  long afterSeq = 0;
  Coordinator co;
  co.watch = {served.fd(), fresh.fd()};
  co.tick = [&] {
    served.Poll();
    fresh.Tick();
  };
  co.at = [&](const std::string& mark) {
    if (mark == "go") {
      r.before = ReadProc(pid);
      served.Clear();
      fresh.Every(freshEvery);
    } else if (mark == "end") {
      stormEnd = Now();
      fresh.Every(0);
      afterSeq = fresh.Open();
    }
  };
  Phase p = RunPhase(
      name, [&](Sync& s) { StormPart(s, ports, count, parallel, sources); }, co);
  // The fresh devices still on their way, the one after the storm among them.
  int64_t until = Now() + 10 * kSec;
  while (fresh.Busy() && Now() < until) {
    pollfd fds[2] = {{served.fd(), POLLIN, 0}, {fresh.fd(), POLLIN, 0}};
    poll(fds, 2, 1);
    served.Poll();
    fresh.Tick();
  }
  if (afterSeq && fresh.ReadyAt(afterSeq)) r.afterMs = Millis(fresh.ReadyAt(afterSeq) - stormEnd);
  fresh.Close();
  const Figures& f = p.figures;
  r.connections = f["connections"];
  r.stalled = f["stalled"];
  r.connectErrors = f["connect_errors"];
  r.seconds = p.go && stormEnd ? Seconds(stormEnd - p.go) : 0;
  r.lost += served.Stop(5 * kSec) + fresh.lost() + (p.ok ? 0 : 1) + (r.afterMs < 0 ? 1 : 0);
  r.established = std::move(served.latency());
  r.fresh = std::move(fresh.times());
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
      "sends half a line) from %d load process(es), %ld established devices with one submit in "
      "flight each, a fresh device every %.0f ms and one when the storm ends; %ld rounds\n",
      label.c_str(), count, parallel, gProcs, established, Millis(freshEvery), rounds);
  std::vector<int64_t> est[2], fr[2];
  double rate[2] = {0, 0}, best[2] = {1e9, 1e9}, after[2] = {0, 0};
  long lost[2] = {0, 0};
  double stalled[2] = {0, 0}, errors[2] = {0, 0};
  double cpu[2] = {0, 0};
  long rssAfter = 0, rssBefore = 0;
  for (long i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      const char* who = which ? "baseline" : "server";
      StormRound r = Storm(std::string("storm: ") + who, which ? basePorts : ports, count, parallel,
                           established, freshEvery, sources, pids[which]);
      Spread e = SpreadOf(r.established), fs = SpreadOf(r.fresh);
      double perS = r.seconds > 0 ? r.connections / r.seconds : 0;
      double used = r.before.ok && r.after.ok ? r.after.cpuSeconds - r.before.cpuSeconds : 0;
      std::printf(
          "  round %ld %-8s %7.0f conn/s  established p50 %6.2f p99 %7.2f max %7.2f ms (%ld "
          "replies)  fresh p50 %6.1f max %6.1f ms (%ld)  after the storm %6.1f ms  stalled %.0f  "
          "lost %ld\n",
          i + 1, who, perS, e.p50, e.p99, e.max, e.count, fs.p50, fs.max, fs.count, r.afterMs,
          r.stalled, r.lost);
      est[which].insert(est[which].end(), r.established.begin(), r.established.end());
      fr[which].insert(fr[which].end(), r.fresh.begin(), r.fresh.end());
      rate[which] += perS / static_cast<double>(rounds);
      best[which] = std::min(best[which], e.max);
      after[which] = std::max(after[which], r.afterMs);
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
      "baseline_fresh_p50_ms=%.1f baseline_fresh_max_ms=%.1f after_storm_ms=%.1f "
      "baseline_after_storm_ms=%.1f stalled=%.0f baseline_stalled=%.0f connect_errors=%.0f "
      "lost=%ld baseline_lost=%ld cpu_s=%.2f baseline_cpu_s=%.2f rss_before_kib=%ld "
      "rss_after_kib=%ld %s\n",
      label.c_str(), count, parallel, established, rounds, rate[0], rate[1], e[0].p50, e[0].p99,
      e[0].max, best[0], e[0].count, e[1].p50, e[1].p99, e[1].max, fs[0].p50, fs[0].max,
      fs[0].count, fs[1].p50, fs[1].max, after[0], after[1], stalled[0], stalled[1],
      errors[0] + errors[1], lost[0], lost[1], cpu[0], cpu[1], rssBefore, rssAfter,
      LoadKeys().c_str());
  std::printf("  %-10s %9s %10s %10s %10s %11s %11s %11s %8s %6s\n", "", "conn/s", "est p50",
              "est p99", "est max", "fresh p50", "fresh max", "after storm", "stalled", "lost");
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-10s %9.0f %10.2f %10.2f %10.2f %11.1f %11.1f %11.1f %8.0f %6ld\n",
                k ? "baseline" : label.c_str(), rate[k], e[k].p50, e[k].p99, e[k].max, fs[k].p50,
                fs[k].max, after[k], stalled[k], lost[k]);
  }
  std::printf(
      "  (ms; established: reply to a submit; fresh: connect() to the last opening reply; after "
      "storm: the storm's end to the set-up of a device that connected then, the slowest round)\n");
  // Storm connections carry no request: a stalled or refused one is shown,
  // never failed; an established or fresh device's unanswered request is.
  return lost[0] + lost[1] == 0 && e[0].count > 0 ? 0 : 1;
}

// ---- connections that hold the server without a request ----

// One load process's share of `total` connections over `ports`, opened
// `window` at a time; `connected(slot)` runs on each once it is established.
// Returns how many are open; counts the failures in `f`.
template <class F>
long OpenHolders(Loop& loop, std::vector<Device>& devices, const std::vector<int>& ports,
                 long window, int sources, Faults& f, F&& connected) {
  const long n = static_cast<long>(devices.size());
  long opened = 0, connecting = 0, open = 0;
  const int64_t giveUp = Now() + 60 * kSec;
  while ((opened < n || connecting > 0) && Now() < giveUp) {
    while (opened < n && connecting < window) {
      uint32_t slot = static_cast<uint32_t>(opened);
      int port = ports[static_cast<size_t>(opened) % ports.size()];
      if (Open(devices[slot], loop, slot, port,
               SourceAddress(static_cast<int>(opened / static_cast<long>(ports.size())), sources),
               f))
        ++connecting;
      ++opened;
    }
    loop.Poll(5, [&](uint64_t tag, uint32_t events) {
      uint32_t slot = static_cast<uint32_t>(tag);
      Device& d = devices[slot];
      if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
      if (d.stage != Stage::kConnecting) return;
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      --connecting;
      int err = SocketError(d.conn.fd);
      if (err != 0) {
        ++f.connectErrors;
        ++f.errnos[err];
        d.conn.Close();
        d.stage = Stage::kDone;
        return;
      }
      d.connected = Now();
      d.stage = Stage::kSubscribing;
      d.conn.wantWrite = false;
      loop.Mod(d.conn.fd, EPOLLIN, d.conn.Tag(slot));
      ++open;
      connected(slot);
    });
  }
  return open;
}

// Handles what the server sent to holders (nothing is expected) and counts
// those it closed.
void WatchHolders(Loop& loop, std::vector<Device>& devices, int timeoutMs, long& closed,
                  const std::function<void(uint32_t)>& writable = {}) {
  loop.Poll(timeoutMs, [&](uint64_t tag, uint32_t events) {
    uint32_t slot = static_cast<uint32_t>(tag);
    Device& d = devices[slot];
    if (d.conn.fd < 0 || d.conn.generation != static_cast<uint32_t>(tag >> 32)) return;
    if ((events & EPOLLOUT) && writable) writable(slot);
    if (d.conn.fd < 0 || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    if (!d.conn.Read([](std::string_view) {})) {
      ++closed;
      d.conn.Close();
      d.stage = Stage::kDone;
    }
  });
}

// ---- pinned ----

// One load process's share of `total` connections, each sends `bytes` of a
// line without its end and holds it for `hold`.
void PinnedPart(Sync& sync, const std::vector<int>& ports, long total, long bytes, int64_t hold) {
  const long n = Part(total);
  const int sources = SourcesFor(n, static_cast<int>(ports.size()));
  std::string line = "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"";
  line.resize(static_cast<size_t>(std::max<long>(bytes, static_cast<long>(line.size()))), 'a');
  std::vector<Device> devices(static_cast<size_t>(n));
  Loop loop;
  Faults f;
  long pinned = 0, closed = 0, writeErrors = 0;
  auto sent = [&](uint32_t slot) {
    Device& d = devices[slot];
    if (d.stage == Stage::kSubscribing && d.conn.out.empty()) {
      d.stage = Stage::kReady;
      ++pinned;
    }
  };
  auto flush = [&](uint32_t slot) {
    Device& d = devices[slot];
    if (!d.conn.Flush(loop, slot)) {
      ++writeErrors;
      d.conn.Close();
      d.stage = Stage::kDone;
      return;
    }
    sent(slot);
  };
  sync.Barrier("go");
  const int64_t start = Now();
  long open = OpenHolders(loop, devices, ports, 256, sources, f, [&](uint32_t slot) {
    Device& d = devices[slot];
    if (!d.conn.Write(loop, slot, line)) {
      ++writeErrors;
      d.conn.Close();
      d.stage = Stage::kDone;
      return;
    }
    sent(slot);
  });
  // Until every line has gone out (the server reads them) or 60 s.
  const int64_t giveUp = Now() + 60 * kSec;
  while (pinned + closed + writeErrors < open && Now() < giveUp) {
    WatchHolders(loop, devices, 5, closed, flush);
  }
  const double pinSeconds = Seconds(Now() - start);
  sync.Barrier("pinned");
  const int64_t until = Now() + hold;
  while (Now() < until) WatchHolders(loop, devices, 20, closed, flush);
  sync.Barrier("close");
  for (auto& d : devices) d.conn.Close();
  sync.Barrier("closed");
  Figures out;
  out.Add("pinned", static_cast<double>(pinned));
  out.Add("closed_by_server", static_cast<double>(closed));
  out.Add("failures", static_cast<double>(f.Total() + writeErrors + (n - open)));
  out.Max("pin_s", pinSeconds);
  PutErrnos(out, f);
  sync.Report(out);
}

int Pinned(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const long n = Int(a, "connections", 2000);
  const long bytes = Int(a, "bytes", 60000);
  const int64_t hold = Int(a, "hold", 5) * kSec;
  const std::vector<int> after = Ports(Text(a, "after", "5,30"));
  const long establishedN = Int(a, "established", 4);
  const int pid = static_cast<int>(Int(a, "server-pid", 0));
  std::printf(
      "pinned: %ld connections from %d load process(es) each hold an unfinished line of %ld bytes "
      "for %.0f s, %ld established devices with one submit in flight each\n",
      n, gProcs, bytes, Seconds(hold), establishedN);
  Established served;
  long lost = 0;
  bool polling = establishedN > 0;
  if (establishedN > 0 && !served.Start(ports, establishedN)) lost += establishedN;
  ProcSample before, held;
  int64_t closedAt = 0;
  Coordinator co;
  co.watch = {served.fd()};
  co.tick = [&] {
    if (polling) served.Poll();
  };
  co.at = [&](const std::string& mark) {
    if (mark == "go") {
      served.Clear();
      before = ReadProc(pid);
    } else if (mark == "close") {
      held = ReadProc(pid);
    } else if (mark == "closed") {
      closedAt = Now();
      if (polling) lost += served.Stop(5 * kSec);
      polling = false;
    }
  };
  Phase p = RunPhase(
      "pinned", [&](Sync& s) { PinnedPart(s, ports, n, bytes, hold); }, co);
  if (polling) lost += served.Stop(5 * kSec);
  if (!closedAt) closedAt = Now();
  Spread e = SpreadOf(served.latency());
  std::vector<ProcSample> later;
  for (int s : after) {
    int64_t at = closedAt + s * kSec;
    if (Now() < at) usleep(static_cast<useconds_t>((at - Now()) / 1000));
    later.push_back(ReadProc(pid));
  }
  const Figures& f = p.figures;
  const double pinned = f["pinned"];
  double perConn = before.ok && held.ok && pinned > 0
                       ? static_cast<double>(held.rssKiB - before.rssKiB) / pinned
                       : 0;
  std::string rssLater, keysLater;
  for (size_t k = 0; k < later.size(); ++k) {
    rssLater += "  " + std::to_string(after[k]) +
                " s after they closed: " + std::to_string(later[k].rssKiB) + " KiB\n";
    keysLater +=
        "rss_" + std::to_string(after[k]) + "s_after_kib=" + std::to_string(later[k].rssKiB) + " ";
  }
  lost += static_cast<long>(f["failures"]) + (p.ok ? 0 : 1);
  std::printf(
      "RESULT scenario=pinned connections=%ld bytes=%ld pinned=%.0f closed_by_server=%.0f "
      "failures=%ld pin_s=%.2f rss_before_kib=%ld rss_held_kib=%ld rss_per_connection_kib=%.2f "
      "%sest_p50_ms=%.2f est_p99_ms=%.2f est_max_ms=%.2f est_replies=%ld %s\n",
      n, bytes, pinned, f["closed_by_server"], lost, f["pin_s"], before.rssKiB, held.rssKiB,
      perConn, keysLater.c_str(), e.p50, e.p99, e.max, e.count, LoadKeys().c_str());
  std::printf(
      "  pinned           %.0f of %ld in %.2f s (closed by the server %.0f, failures %ld)\n",
      pinned, n, f["pin_s"], f["closed_by_server"], lost);
  std::printf("  server rss       before %ld KiB, held %ld KiB: %.2f KiB per connection\n%s",
              before.rssKiB, held.rssKiB, perConn, rssLater.c_str());
  std::printf("  established      reply p50 %.2f p99 %.2f max %.2f ms (%ld replies)\n", e.p50,
              e.p99, e.max, e.count);
  return lost == 0 ? 0 : 1;
}

// ---- drip ----

// One load process's share of `total` connections, each sends one byte of a
// subscribe line every `period` (spread evenly over the period), never its
// end, for `span`.
void DripPart(Sync& sync, const std::vector<int>& ports, long total, int64_t period, int64_t span) {
  const long n = Part(total);
  const int sources = SourcesFor(n, static_cast<int>(ports.size()));
  const std::string line = SubscribeLine(1);
  std::vector<Device> devices(static_cast<size_t>(n));
  std::vector<size_t> at(static_cast<size_t>(n), 0);
  Loop loop;
  Faults f;
  long closed = 0, bytes = 0;
  sync.Barrier("go");
  long open = OpenHolders(loop, devices, ports, 256, sources, f, [](uint32_t) {});
  sync.Barrier("drip");
  const int64_t start = Now(), watchAt = start + span / 2, stopAt = start + span;
  bool watched = false;
  long due = 0, next = 0;
  while (Now() < stopAt) {
    if (!watched && Now() >= watchAt) {
      sync.Barrier("watch");
      watched = true;
    }
    long shouldBe = static_cast<long>(static_cast<double>(Now() - start) /
                                      static_cast<double>(period) * static_cast<double>(n));
    for (; n > 0 && due < shouldBe; ++due, next = (next + 1) % n) {
      Device& d = devices[static_cast<size_t>(next)];
      if (d.conn.fd < 0) continue;
      size_t& k = at[static_cast<size_t>(next)];
      if (send(d.conn.fd, line.data() + k, 1, MSG_NOSIGNAL) == 1) {
        ++bytes;
        k = (k + 1) % (line.size() - 1);  // never the line feed
      }
    }
    WatchHolders(loop, devices, 2, closed);
  }
  sync.Barrier("end");
  Figures out;
  out.Add("open", static_cast<double>(open));
  out.Add("bytes", static_cast<double>(bytes));
  out.Add("closed_by_server", static_cast<double>(closed));
  out.Add("failures", static_cast<double>(f.Total() + (n - open)));
  PutErrnos(out, f);
  sync.Report(out);
  for (auto& d : devices) d.conn.Close();
}

int Drip(const Args& a) {
  const std::vector<int> ports = Ports(Text(a, "ports", "9000,9001,9002,9003"));
  const long n = Int(a, "connections", 2000);
  const int64_t period = Int(a, "period-s", 25) * kSec;
  const int64_t span = Int(a, "seconds", 60) * kSec;
  const long establishedN = Int(a, "established", 4);
  const int64_t freshEvery = Int(a, "fresh-every-ms", 50) * kMs;
  const int pid = static_cast<int>(Int(a, "server-pid", 0));
  std::printf(
      "drip: %ld connections from %d load process(es) each send one byte every %.0f s for %.0f s; "
      "the server's CPU in the first half, then %ld established devices with one submit in "
      "flight each and a fresh device every %.0f ms\n",
      n, gProcs, Seconds(period), Seconds(span), establishedN, Millis(freshEvery));
  Established served;
  Fresh fresh(ports);
  long lost = 0;
  bool polling = false;  // the bystanders come in the second half
  ProcSample from, to;
  int64_t fromAt = 0, toAt = 0;
  Coordinator co;
  co.watch = {served.fd(), fresh.fd()};
  co.tick = [&] {
    if (polling) served.Poll();
    fresh.Tick();
  };
  co.at = [&](const std::string& mark) {
    if (mark == "drip") {
      fromAt = Now();
      from = ReadProc(pid);
    } else if (mark == "watch") {
      toAt = Now();
      to = ReadProc(pid);
      if (establishedN > 0 && !served.Start(ports, establishedN)) lost += establishedN;
      fresh.Every(freshEvery);
      polling = establishedN > 0;
    } else if (mark == "end") {
      fresh.Every(0);
      if (polling) lost += served.Stop(5 * kSec);
      polling = false;
    }
  };
  Phase p = RunPhase(
      "drip", [&](Sync& s) { DripPart(s, ports, n, period, span); }, co);
  if (polling) lost += served.Stop(5 * kSec);
  int64_t until = Now() + 10 * kSec;
  while (fresh.Busy() && Now() < until) {
    usleep(1000);
    fresh.Tick();
  }
  fresh.Close();
  lost += fresh.lost();
  Spread e = SpreadOf(served.latency()), fs = SpreadOf(fresh.times());
  const Figures& f = p.figures;
  double wall = Seconds(toAt - fromAt);
  double cpuPct =
      from.ok && to.ok && wall > 0 ? 100.0 * (to.cpuSeconds - from.cpuSeconds) / wall : 0;
  double switchesPerS =
      from.ok && to.ok && wall > 0 ? static_cast<double>(to.switches - from.switches) / wall : 0;
  lost += static_cast<long>(f["failures"]) + (p.ok ? 0 : 1);
  std::printf(
      "RESULT scenario=drip connections=%ld period_s=%.0f seconds=%.1f open=%.0f bytes=%.0f "
      "closed_by_server=%.0f failures=%ld cpu_pct=%.2f switches_per_s=%.0f est_p50_ms=%.2f "
      "est_p99_ms=%.2f est_max_ms=%.2f est_replies=%ld fresh_p50_ms=%.1f fresh_max_ms=%.1f "
      "fresh=%ld %s\n",
      n, Seconds(period), wall, f["open"], f["bytes"], f["closed_by_server"], lost, cpuPct,
      switchesPerS, e.p50, e.p99, e.max, e.count, fs.p50, fs.max, fs.count, LoadKeys().c_str());
  std::printf(
      "  dripping         %.0f connections open, %.0f bytes in %.1f s (closed by the "
      "server %.0f, failures %ld)\n",
      f["open"], f["bytes"], wall, f["closed_by_server"], lost);
  std::printf(
      "  server           cpu %.2f%% of a processor, %.0f context switches/s (the drip "
      "alone, %.1f s)\n",
      cpuPct, switchesPerS, wall);
  std::printf("  established      reply p50 %.2f p99 %.2f max %.2f ms (%ld replies)\n", e.p50,
              e.p99, e.max, e.count);
  std::printf("  fresh            set-up p50 %.1f max %.1f ms (%ld devices)\n", fs.p50, fs.max,
              fs.count);
  return lost == 0 ? 0 : 1;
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
  const int64_t began = Now();
  const double cpuBegan = CpuNow();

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
    Open(devices[i], loop, static_cast<uint32_t>(i), port, SourceAddress(0, 1), f);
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
  // One device at a time, from this process alone: its order is the point.
  double loadPct = 100.0 * (CpuNow() - cpuBegan) / std::max(1e-9, Seconds(Now() - began));
  gLoadMax = std::max(gLoadMax, loadPct);
  std::printf("  load   saturation               this process alone, %5.1f%% of a processor\n",
              loadPct);
  std::printf(
      "RESULT scenario=saturation devices=%ld workers=%ld served_at_once=%ld waited=%ld "
      "served_fifo=%ld out_of_order=%ld never_served=%ld lost=%ld failures=%ld "
      "max_handover_ms=%.2f load_procs=1 load_cpu_max_pct=%.1f load_capped=-\n",
      n, workers, servedAtOnce, waiting, fifo, outOfOrder, neverServed, lost, failures, maxWaitMs,
      loadPct);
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
                 "usage: %s capacity|throughput|churn|saturation|storm|waves|pinned|drip [--key "
                 "value ...]\n",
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
  bench::gProcs = static_cast<int>(std::max(1L, bench::Int(args, "procs", 1)));
  bench::gPin = bench::Int(args, "pin", 0) != 0;
  // The coordinator's own devices (bystanders) come from 127.0.250.1.
  bench::gLoadProcess = 250;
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
  if (scenario == "pinned") return bench::Pinned(args);
  if (scenario == "drip") return bench::Drip(args);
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
