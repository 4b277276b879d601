// The baseline: what one core and the kernel do for this load with nothing
// in the way. One thread, one epoll set, level-triggered; it listens on four
// ports (the coins in the program's order), reads lines and answers
// "mining.subscribe", "mining.authorize" (reply, then the coin's follow-up)
// and "mining.submit" with the program's texts (answers.h). The answers to
// the lines of one read go out together in one write, as a bare one-thread
// epoll server does it at its best. No worker pool, no JSON decoder, no
// timers, no log.
//
//   varnel_baseline [--port-base P]
//
// Prints "listening <p0> <p1> <p2> <p3>" once it accepts, then serves until
// killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "answers.h"

namespace {

struct Client {
  int fd = -1;
  int coin = 0;
  std::string in;
};

// The answers to one read, one write; a short or refused write ends the
// client.
bool Send(int fd, const std::string& answers) {
  if (answers.empty()) return true;
  ssize_t n = ::send(fd, answers.data(), answers.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(answers.size());
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int portBase = 9100;
  if (argc == 3 && std::strcmp(argv[1], "--port-base") == 0) {
    portBase = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--port-base P]\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int listeners[4];
  for (int i = 0; i < 4; ++i) {
    listeners[i] = Listen(portBase + i);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i) << 32 | 0xffffffffu;  // a listener
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listeners[i], &ev);
  }
  std::printf("listening %d %d %d %d\n", portBase, portBase + 1, portBase + 2, portBase + 3);
  std::fflush(stdout);

  std::vector<Client> clients;  // indexed by descriptor
  std::vector<epoll_event> events(1024);
  char buffer[65536];
  std::string answers;
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      return 1;
    }
    for (int e = 0; e < n; ++e) {
      uint64_t data = events[e].data.u64;
      if ((data & 0xffffffffu) == 0xffffffffu) {
        int coin = static_cast<int>(data >> 32);
        for (;;) {
          int fd = ::accept4(listeners[coin], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          // Sent without delay, as the program's accepted connections are.
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (static_cast<size_t>(fd) >= clients.size()) clients.resize(fd + 1024);
          clients[fd] = Client{fd, coin, {}};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = static_cast<uint64_t>(fd);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      Client& c = clients[data];
      ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      bool alive = got > 0;
      if (alive) {
        c.in.append(buffer, static_cast<size_t>(got));
        answers.clear();
        bench::AnswerLines(c.coin, c.in, answers);
        alive = Send(c.fd, answers);
      }
      if (!alive) {
        ::close(c.fd);
        c = Client{};
      }
    }
  }
}
