/*
 * Starts the fake recorders as forked child processes. Each child binds one shared port on every
 * address in its block of loopback addresses and reports that port back over a pipe. It then
 * serves all its listeners from a single epoll loop, answering each complete HTTP request with the
 * JSON envelope that carries the listener's status. The constructor forks, so it must run before
 * any thread exists. The destructor signals and reaps every child. addresses_ is filled in
 * recorder order, block by block.
 */
#include "bench/status/recorder_farm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace bench {

namespace {

// _Exit skips atexit handlers and stdio flushing, which matters because the forked children call
// this too.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

// Recorder i's loopback address: 127.<net>.<i / 250>.<1 + i % 250>.
in_addr_t Host(int net, int i) {
  return htonl((127u << 24) | (static_cast<unsigned>(net) << 16) |
               (static_cast<unsigned>(i / 250) << 8) | (1u + static_cast<unsigned>(i % 250)));
}

// A listener on host:port, or -1 when that is taken.
int Listen(in_addr_t host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = host;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 1024) != 0) Die("listen");
  return fd;
}

// The head's Content-Length, 0 when it has none.
size_t ContentLength(std::string_view head) {
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
    at += 2;
    constexpr std::string_view kName = "content-length:";
    // The length guard keeps strncasecmp inside the view. Matching starts after each CRLF, so the
    // request line is never taken for a header.
    if (head.size() - at > kName.size() &&
        ::strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
      // strtoull skips the space after the colon, so "Content-Length: 12" yields 12.
      return std::strtoull(head.data() + at + kName.size(), nullptr, 10);
    }
  }
  return 0;
}

// status is copied from the accepting listener; in holds bytes read but not yet consumed as whole
// requests.
struct Conn {
  int status = 0;
  std::string in;
};

// One child's loop: listeners[k] answers with statuses[k].
[[noreturn]] void Serve(const std::vector<int>& listeners, const std::vector<int>& statuses,
                        bool silent) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) Die("epoll_create1");
  // This map is also how the loop tells listener descriptors from connection descriptors, since
  // both share one epoll set.
  std::unordered_map<int, int> status_of;  // listener fd -> status
  for (size_t k = 0; k < listeners.size(); ++k) {
    status_of[listeners[k]] = statuses[k];
    epoll_event ev{.events = EPOLLIN, .data = {.fd = listeners[k]}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listeners[k], &ev);
  }
  std::unordered_map<int, Conn> conns;
  std::vector<epoll_event> events(1024);
  char buf[16384];
  auto drop = [&](int fd) {
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    // The loop has no exit; the process ends only by a signal or Die.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int e = 0; e < n; ++e) {
      const int fd = events[e].data.fd;
      if (auto l = status_of.find(fd); l != status_of.end()) {
        // Listeners are non-blocking, so this drains every pending connection until accept4 fails
        // with EAGAIN.
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          conns[c].status = l->second;
          epoll_event ev{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& conn = it->second;
      bool closed = false;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          conn.in.append(buf, static_cast<size_t>(got));
          continue;
        }
        // A zero read means the peer closed; any error other than EAGAIN also ends the connection.
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // Every whole request in the buffer gets its reply.
      for (;;) {
        const size_t end = conn.in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // Example: a blank line ending at offset 100 with Content-Length 12 gives whole = 116
        // bytes to drop.
        const size_t whole = end + 4 + ContentLength(std::string_view(conn.in).substr(0, end));
        if (conn.in.size() < whole) break;
        conn.in.erase(0, whole);
        // A silent farm still consumes the requests so the buffer does not grow, but never writes.
        if (silent) continue;
        const std::string body = fmt::format(
            R"({{"result":1,"errMsg":"","data":{{"token":"farm","deviceID":"","recordStatus":{}}}}})",
            conn.status);
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
        // A reply this small fits the socket's buffer: the client sends one request at a time.
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
          closed = true;
          break;
        }
      }
      if (closed) drop(fd);
    }
  }
}

}  // namespace

RecorderFarm::RecorderFarm(int n, int net, bool silent, int per_child) {
  // Example: n 10000 with per_child 4000 forks three children for [0,4000), [4000,8000) and
  // [8000,10000).
  for (int begin = 0; begin < n; begin += per_child) {
    const int end = std::min(n, begin + per_child);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      // Each listener and each accepted connection holds a descriptor, so the soft limit is raised
      // to the hard one.
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      // One port below the ephemeral range on every address: listeners on
      // ports of their own would take the ports the clients connect from.
      std::vector<int> listeners, statuses;
      uint16_t port = 0;
      // The start varies with the pid and steps by 7. A port is kept only if every address in the
      // block binds it; otherwise all are closed and the next port is tried.
      for (uint16_t p = 20000 + static_cast<uint16_t>(::getpid() % 5000); p < 32000; p += 7) {
        for (int i = begin; i < end; ++i) {
          const int fd = Listen(Host(net, i), p);
          if (fd < 0) break;
          listeners.push_back(fd);
          statuses.push_back(Status(i));
        }
        if (static_cast<int>(listeners.size()) == end - begin) {
          port = p;
          break;
        }
        for (int fd : listeners) ::close(fd);
        listeners.clear();
        statuses.clear();
      }
      // A port of 0 tells the parent no port was found.
      if (::write(fds[1], &port, sizeof port) != sizeof port) Die("write");
      ::close(fds[1]);
      if (port == 0) std::_Exit(1);
      Serve(listeners, statuses, silent);
    }
    ::close(fds[1]);
    children_.push_back(pid);
    uint16_t port = 0;
    // This blocking read waits until the child has its listeners bound.
    if (::read(fds[0], &port, sizeof port) != sizeof port || port == 0) {
      std::fprintf(stderr, "a recorder farm did not start\n");
      std::exit(1);
    }
    ::close(fds[0]);
    for (int i = begin; i < end; ++i) {
      const in_addr_t host = Host(net, i);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &host, text, sizeof text);
      addresses_.push_back(fmt::format("{}:{}", text, port));
    }
  }
}

RecorderFarm::~RecorderFarm() {
  // Every child is signalled first, then each is reaped.
  for (pid_t pid : children_) ::kill(pid, SIGTERM);
  for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
}

}  // namespace bench
