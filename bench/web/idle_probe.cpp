// Holds many connections to the web server and times requests, one every
// 100 ms, for SECONDS.
//
//   web_idle_probe idle PORT N SECONDS METHOD PATH [TOKEN [BODY]]
//     N keep-alive connections, at most 60 from one address (127.0.2.x ...),
//     each asking again every 3 s so that none reaches the 5 s idle limit;
//     the timed requests go, in turn, on 20 of them kept aside (from
//     127.0.1.1), each idle for 2 s when its turn comes; they are timed
//     with blocking reads, apart from the loop that keeps the rest busy.
//   web_idle_probe slowloris PORT N SECONDS METHOD PATH [TOKEN [BODY]]
//     N connections from 127.0.0.2 sending their heads one line every
//     1.5 s; those the server closes are dialled again. The timed requests
//     go on new connections from 127.0.0.1.
//
// Prints one RESULT line: the timed requests' p50, p99 and max, and how many
// of the N connections were open at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/api/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) raw += "Token: " + token + "\r\n";
  if (method == "POST") {
    raw +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return raw + "\r\n" + (method == "POST" ? body : "");
}

int dialFrom(int port, uint32_t from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(from);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct Held {
  int fd = -1;
  uint32_t from = 0;
  std::string in;
  Clock::time_point asked{};
  bool waiting = false;  // a request is out, its answer not yet in
  bool started = false;  // slowloris: the request line is out
};

constexpr size_t kTimed = 20;

// One answer is in buf: its head and, by Content-Length, its body.
bool takeAnswer(std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  size_t at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < end)
    length = std::strtoull(buf.c_str() + at + 16, nullptr, 10);
  if (buf.size() < end + 4 + length) return false;
  buf.erase(0, end + 4 + length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s idle|slowloris PORT N SECONDS METHOD PATH [TOKEN [BODY]]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const size_t n = std::strtoul(argv[3], nullptr, 10);
  const auto seconds = std::chrono::seconds(std::atoi(argv[4]));
  const std::string raw =
      request(argv[5], argv[6], argc > 7 ? argv[7] : "", argc > 8 ? argv[8] : "{}");
  const bool slowloris = mode == "slowloris";
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  // The timed connections of the idle mode are among the N.
  std::vector<std::unique_ptr<tools::api::testing::Connection>> timed;
  std::vector<Held> held(slowloris ? n : n - std::min(n, kTimed));
  for (size_t i = 0; i < held.size(); ++i) {
    held[i].from = slowloris ? 0x7f000002u : 0x7f000201u + (i / 60) / 250 * 256 + (i / 60) % 250;
    held[i].fd = dialFrom(port, held[i].from);
    // Spread over the 3 s between requests: no burst of N at once.
    held[i].asked = Clock::now() - std::chrono::milliseconds(3000 * i / std::max<size_t>(n, 1));
  }
  while (!slowloris && timed.size() + held.size() < n) {
    timed.push_back(std::make_unique<tools::api::testing::Connection>(port, "127.0.1.1"));
  }
  std::atomic<bool> done{false};
  std::vector<double> ms;
  int failed = 0;
  Clock::time_point probe_from = Clock::now() + std::chrono::seconds(4);
  Clock::time_point probe_until = probe_from + seconds;
  std::thread holder([&] {
    auto next_round = Clock::now();
    const std::string line = "X-Slow: 1\r\n";
    while (!done) {
      auto now = Clock::now();
      if (slowloris) {
        if (now >= next_round) {
          for (auto& h : held) {
            if (h.fd < 0) {
              h.fd = dialFrom(port, h.from);
              h.started = false;
            }
            if (h.fd < 0) continue;
            std::string_view out = h.started ? std::string_view(line) : "GET / HTTP/1.1\r\n";
            h.started = true;
            if (::send(h.fd, out.data(), out.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
              ::close(h.fd);
              h.fd = -1;
            }
          }
          next_round = now + std::chrono::milliseconds(1500);
        }
        // A connection the server closed reads its end.
        for (auto& h : held) {
          char c;
          if (h.fd >= 0 && ::recv(h.fd, &c, 1, MSG_DONTWAIT) == 0) {
            ::close(h.fd);
            h.fd = -1;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (auto& h : held) {
        if (h.fd < 0) continue;
        if (!h.waiting && now - h.asked >= std::chrono::seconds(3)) {
          if (::send(h.fd, raw.data(), raw.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(raw.size())) {
            ::close(h.fd);
            h.fd = -1;
            continue;
          }
          h.asked = now;
          h.waiting = true;
        }
        // Only a connection with a request out has anything to read; the
        // server's closing of an idle one shows at its next request.
        if (!h.waiting) continue;
        char buf[16384];
        ssize_t r;
        while ((r = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) h.in.append(buf, r);
        if (r == 0) {
          ::close(h.fd);
          h.fd = -1;
          continue;
        }
        while (takeAnswer(h.in)) h.waiting = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::this_thread::sleep_until(probe_from);
  for (size_t turn = 0; Clock::now() < probe_until; ++turn) {
    auto start = Clock::now();
    int status = 0;
    if (slowloris) {
      tools::api::testing::Connection fresh(port);
      status = fresh.Send(raw).status;
    } else if (!timed.empty()) {
      status = timed[turn % timed.size()]->Send(raw).status;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) ++failed;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last answers in
  done = true;
  holder.join();
  size_t open = 0;
  for (const auto& h : held) open += h.fd >= 0 ? 1 : 0;
  for (const auto& c : timed) open += c->ok() ? 1 : 0;
  if (ms.empty()) ms.push_back(0);
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf(
      "RESULT mode=%s held=%zu open_at_end=%zu fresh_requests=%zu failed=%d p50_ms=%.2f "
      "p99_ms=%.2f max_ms=%.2f\n",
      mode.c_str(), n, open, ms.size(), failed, pct(0.5), pct(0.99), ms.back());
  return failed == 0 ? 0 : 1;
}
