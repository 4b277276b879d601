// The load generator's plumbing: a monotonic clock, an epoll set, client
// connections with their line buffers, the stratum lines it sends and the
// classification of the lines it receives, and the server figures read from
// /proc. Each load process runs on one thread; nothing here blocks except
// Loop::Poll.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr int64_t kMs = 1000000;
inline constexpr int64_t kSec = 1000000000;

inline int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSec + ts.tv_nsec;
}

// Raises the soft open-file limit to the hard one; returns the limit in force.
inline long RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

// ---- server figures from /proc ----

struct ProcSample {
  bool ok = false;
  long rssKiB = 0;
  double cpuSeconds = 0;  // user + system
  long fds = 0;
  long long switches = 0;  // context switches, voluntary and not, of every thread
  int threads = 0;
};

// The context switches of every thread of `base` (/proc/PID): its own status
// counts only the main thread's.
inline void ReadSwitches(const std::string& base, ProcSample& s) {
  DIR* dir = opendir((base + "/task").c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++s.threads;
    std::ifstream status(base + "/task/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.switches += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  closedir(dir);
}

inline ProcSample ReadProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    closedir(dir);
  }
  ReadSwitches(base, s);
  s.ok = s.rssKiB > 0;
  return s;
}

// ---- epoll ----

class Loop {
 public:
  Loop() : ep_(epoll_create1(EPOLL_CLOEXEC)), events_(4096) {}
  ~Loop() { close(ep_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  int fd() const { return ep_; }
  void Add(int fd, uint32_t events, uint64_t tag) { Ctl(EPOLL_CTL_ADD, fd, events, tag); }
  void Mod(int fd, uint32_t events, uint64_t tag) { Ctl(EPOLL_CTL_MOD, fd, events, tag); }

  // Waits up to `timeoutMs` and calls on(tag, events) for each ready descriptor.
  template <class F>
  int Poll(int timeoutMs, F&& on) {
    int n = epoll_wait(ep_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
    for (int i = 0; i < n; ++i) on(events_[i].data.u64, events_[i].events);
    return n < 0 ? 0 : n;
  }

 private:
  void Ctl(int op, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(ep_, op, fd, &ev);
  }

  int ep_;
  std::vector<epoll_event> events_;
};

// ---- connections ----

// Which load process this is: each connects from addresses of its own,
// 127.0.P.1 .. 127.0.P.k for process P.
inline int gLoadProcess = 0;

// Source addresses 127.0.P.1 .. 127.0.P.k: each gives the client another
// range of ephemeral ports towards the same server port.
inline uint32_t SourceAddress(int index, int sources) {
  return htonl(INADDR_LOOPBACK + (static_cast<uint32_t>(gLoadProcess) << 8) +
               static_cast<uint32_t>(sources > 1 ? index % sources : 0));
}

// How many source addresses `connections` need: the ephemeral range allows
// one connection per port and destination, spread over `ports` destinations,
// with a quarter kept free.
inline int SourcesFor(long connections, int ports) {
  long low = 32768, high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  long perSource = std::max<long>(1, (high - low + 1) * 3 / 4) * std::max(1, ports);
  return static_cast<int>(
      std::max<long>(1, std::min<long>(250, (connections + perSource - 1) / perSource)));
}

// Starts a non-blocking connect to 127.0.0.1:port from `source`. Returns the
// descriptor, or -1 with errno set.
inline int StartConnect(uint32_t source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != htonl(INADDR_LOOPBACK)) {
    int one = 1;
    // Leave the port to connect(), which may share it between destinations.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

inline int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// What a received line is.
enum class Kind { kReply, kNotify, kDifficulty, kTarget, kOther };

struct Line {
  Kind kind = Kind::kOther;
  bool idNull = true;
  long long id = 0;
  bool granted = false;  // a reply with "error":null
};

inline Line Classify(std::string_view text) {
  Line l;
  if (text.find("\"method\":\"mining.notify\"") != std::string_view::npos) {
    l.kind = Kind::kNotify;
  } else if (text.find("\"method\":\"mining.set_difficulty\"") != std::string_view::npos) {
    l.kind = Kind::kDifficulty;
  } else if (text.find("\"method\":\"mining.set_target\"") != std::string_view::npos) {
    l.kind = Kind::kTarget;
  } else if (text.find("\"result\"") != std::string_view::npos) {
    l.kind = Kind::kReply;
    l.granted = text.find("\"error\":null") != std::string_view::npos;
  }
  size_t at = text.find("\"id\":");
  if (at != std::string_view::npos && at + 5 < text.size() && text[at + 5] != 'n') {
    l.idNull = false;
    const char* p = text.data() + at + 5;
    const char* end = text.data() + text.size();
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    l.id = negative ? -v : v;
  }
  return l;
}

inline std::string SubscribeLine(long long id) {
  return "{\"id\":" + std::to_string(id) +
         ",\"method\":\"mining.subscribe\",\"params\":[\"varnel-bench/1.0\"]}\n";
}

inline std::string AuthorizeLine(long long id, long device) {
  return "{\"id\":" + std::to_string(id) +
         ",\"method\":\"mining.authorize\",\"params\":[\"bench.dev" + std::to_string(device) +
         "\",\"x\"]}\n";
}

inline void AppendSubmit(std::string& out, long long id) {
  char line[160];
  int n = std::snprintf(line, sizeof line,
                        "{\"id\":%lld,\"method\":\"mining.submit\",\"params\":[\"bench.dev\","
                        "\"0\",\"00000000\",\"5d24391d\",\"0a0b0c0d\"]}\n",
                        id);
  out.append(line, static_cast<size_t>(n));
}

// One client connection with its input and pending output.
struct Conn {
  int fd = -1;
  uint32_t generation = 0;
  int port = 0;
  std::string in;
  std::string out;  // what the kernel did not take yet
  bool wantWrite = false;

  uint64_t Tag(uint32_t slot) const { return static_cast<uint64_t>(generation) << 32 | slot; }

  // Sends what is pending plus `data`; keeps the rest for EPOLLOUT.
  // False when the connection failed.
  bool Write(Loop& loop, uint32_t slot, std::string_view data) {
    out.append(data);
    return Flush(loop, slot);
  }

  bool Flush(Loop& loop, uint32_t slot) {
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return false;
    }
    out.erase(0, sent);
    bool want = !out.empty();
    if (want != wantWrite) {
      wantWrite = want;
      loop.Mod(fd, EPOLLIN | (want ? EPOLLOUT : 0u), Tag(slot));
    }
    return true;
  }

  // Reads what is there and calls on(line) for each whole line. False on end
  // of stream or error (errno is then 0 for a clean end).
  template <class F>
  bool Read(F&& on) {
    static char buffer[1 << 16];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        errno = 0;
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      in.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t feed; (feed = in.find('\n', start)) != std::string::npos; start = feed + 1) {
        on(std::string_view(in).substr(start, feed + 1 - start));
      }
      in.erase(0, start);
      if (static_cast<size_t>(n) < sizeof buffer) return true;
    }
  }

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    ++generation;
    in.clear();
    out.clear();
    wantWrite = false;
  }
};

// ---- figures ----

// The q-quantile (0..1) of `samples`, which it partly sorts.
template <class T>
T Quantile(std::vector<T>& samples, double q) {
  if (samples.empty()) return T{};
  size_t k =
      std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
  return samples[k];
}

}  // namespace bench
