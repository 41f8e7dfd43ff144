/*
 * Runs one background thread, started by the constructor, that owns every proxied connection and
 * uses poll to move bytes between each client socket and the upstream socket opened for it. Cut,
 * Restore, Hold and Release only change atomic flags and write the eventfd, so the loop wakes and
 * rereads the flags before it polls again. FailOn's settings are kept under fault_mu_ and checked
 * on each read from a client. The destructor sets stop_, wakes the thread and joins it before
 * closing the listening socket and the eventfd.
 */
#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

namespace {

int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Link {
  int client;
  int server;
  bool lose_reply = false;  // the server's next bytes end the link unsent
};

}  // namespace

TcpProxy::TcpProxy(std::string host, int port) : host_(std::move(host)), target_port_(port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // On failure port_ stays 0 and no thread is started.
    return;
  }
  port_ = ntohs(a.sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TcpProxy::wake() {
  uint64_t one = 1;
  if (wake_fd_ < 0) return;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void TcpProxy::Cut() {
  cut_ = true;
  // Cut bumps a counter instead of relying on cut_ alone, so a Cut followed at once by Restore
  // still drops the links that were open.
  ++generation_;
  wake();
}

void TcpProxy::Restore() {
  cut_ = false;
  wake();
}

void TcpProxy::Hold() {
  held_ = true;
  wake();
}

void TcpProxy::Release() {
  held_ = false;
  wake();
}

void TcpProxy::FailOn(std::string needle, Fault fault, int times) {
  std::lock_guard lock(fault_mu_);
  needle_ = std::move(needle);
  fault_ = fault;
  faults_ = times;
  struck_ = 0;
}

void TcpProxy::serve() {
  std::vector<Link> links;
  std::vector<int> waiting;  // clients taken while held
  int seen_generation = generation_;
  auto drop = [](const Link& l) {
    ::close(l.client);
    ::close(l.server);
  };
  char buf[64 * 1024];
  while (!stop_) {
    if (seen_generation != generation_) {
      seen_generation = generation_;
      for (const auto& l : links) drop(l);
      links.clear();
    }
    // Runs on Release. If Cut happened while the proxy was held, the waiting clients are closed
    // instead of connected.
    if (!held_ && !waiting.empty()) {
      for (int client : waiting) {
        int server = cut_ ? -1 : Connect(host_, target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          links.push_back({client, server});
        }
      }
      waiting.clear();
      waiting_ = 0;
    }
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (const auto& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    // The timeout is -1, so flag changes are seen only because each control method writes
    // wake_fd_.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
      // Accepts and reads are skipped this round. poll reports readiness for as long as it lasts,
      // so they are seen again on the next pass.
      continue;  // look at the flags again first
    }
    // Links pushed by accept below have no pollfd entries yet, so they go into kept untouched.
    // Example: with 3 links and one accepted, polled is 3, kept starts with the new link, and
    // fds[2..7] map to links 0..2.
    const size_t polled = links.size();
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A client that arrives while the proxy is both held and cut falls to the else branch and is
      // closed at once.
      if (client >= 0 && held_ && !cut_) {
        waiting.push_back(client);
        waiting_ = waiting.size();
      } else if (client >= 0) {
        int server = cut_ ? -1 : Connect(host_, target_port_);
        if (server < 0) {
          ::close(client);  // as a server that is down
        } else {
          links.push_back({client, server});
        }
      }
    }
    std::vector<Link> kept(links.begin() + static_cast<std::ptrdiff_t>(polled), links.end());
    for (size_t i = 0; i < polled; ++i) {
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      bool ok = true;
      Link& link = links[i];
      // Client-to-server goes first. Once ok is false, the other direction is not read.
      for (auto [from, to] : {std::pair{&c, link.server}, std::pair{&s, link.client}}) {
        if (!ok || from->revents == 0) continue;
        ssize_t n = ::recv(from->fd, buf, sizeof buf, 0);
        if (n > 0 && from == &s && link.lose_reply) {
          ++struck_;
          ok = false;  // the answer goes nowhere
          continue;
        }
        if (n > 0 && from == &c) {
          std::lock_guard lock(fault_mu_);
          // The needle is only found within the bytes of this one recv. A request split across
          // reads does not match.
          if (faults_ > 0 &&
              std::string_view(buf, static_cast<size_t>(n)).find(needle_) != std::string::npos) {
            --faults_;
            if (fault_ == Fault::kDropRequest) {
              ++struck_;
              ok = false;
              continue;
            }
            link.lose_reply = true;
          }
        }
        // End of stream (0) or a failed recv or send drops both sockets of the link.
        ok = n > 0 && WriteAll(to, buf, static_cast<size_t>(n));
      }
      if (ok) {
        kept.push_back(links[i]);
      } else {
        drop(links[i]);
      }
    }
    links.swap(kept);
  }
  for (const auto& l : links) drop(l);
  for (int client : waiting) ::close(client);
}

}  // namespace tests::support
