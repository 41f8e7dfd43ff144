// A captcha flood against the whole binary: N POST /site/captcha-image from C
// kept-alive connections, with the server's resident memory sampled and a
// login's captcha check timed before and during the flood. Prints one
// RESULT line per figure; run by bench/captcha/run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/api/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tools::api::testing::Connection;
using tools::api::testing::HttpReply;

std::string post(std::string_view path, std::string_view body) {
  return std::string("POST ") + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

uint64_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::string captchaKey(const HttpReply& r) {
  constexpr std::string_view kKey = "\"key\":\"";
  size_t at = r.body.find(kKey);
  if (at == std::string::npos) return "";
  at += kKey.size();
  return r.body.substr(at, r.body.find('"', at) - at);
}

// One login as the front end makes it: a captcha, then /site/login with a
// wrong answer, which the server refuses at its captcha check ("验证码错误")
// without asking the sign-on service. The login's own latency, in ms; < 0
// when an answer was not the one expected.
double timedLogin(Connection& conn) {
  HttpReply c = conn.Send(post("/site/captcha-image", "{}"));
  std::string key = captchaKey(c);
  if (c.status != 200 || key.empty()) return -1;
  auto start = Clock::now();
  HttpReply l = conn.Send(post("/site/login", R"({"username":"bench","password":"x","key":")" +
                                                  key + R"(","verify_code":"wrong"})"));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return l.status == 200 && l.body.find("验证码错误") != std::string::npos ? ms : -1;
}

struct Spread {
  double p50, p99, max;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 28888;
  pid_t pid = 0;
  int total = 100000, connections = 32, logins = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--port") port = v;
    if (k == "--pid") pid = v;
    if (k == "--requests") total = v;
    if (k == "--connections") connections = v;
    if (k == "--logins") logins = v;
  }
  if (pid <= 0) {
    std::fprintf(stderr,
                 "usage: captcha_flood --pid PID [--port 28888] [--requests 100000] "
                 "[--connections 32] [--logins 100]\n");
    return 2;
  }

  // Logins before the flood, one at a time.
  std::vector<double> before;
  int failed = 0;
  {
    Connection conn(port);
    for (int i = 0; i < logins; ++i) {
      double ms = timedLogin(conn);
      if (ms < 0) {
        ++failed;
      } else {
        before.push_back(ms);
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const uint64_t rss_start = residentKiB(pid);

  // The flood: each request's end time, by its place in the whole run.
  std::vector<Clock::time_point> ends(static_cast<size_t>(total));
  std::atomic<int> next{0}, bad{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      Connection conn(port);
      const std::string req = post("/site/captcha-image", "{}");
      for (;;) {
        int i = next++;
        if (i >= total) return;
        HttpReply r = conn.Send(req);
        if (r.status != 200 || r.body.find("\"status\":0") == std::string::npos) ++bad;
        ends[static_cast<size_t>(i)] = Clock::now();
      }
    });
  }
  // Meanwhile: the resident memory, and a login every 100 ms.
  uint64_t rss_peak = rss_start, rss_half = 0;
  std::thread sampler([&] {
    while (flooding) {
      uint64_t kib = residentKiB(pid);
      rss_peak = std::max(rss_peak, kib);
      if (rss_half == 0 && next >= total / 2) rss_half = kib;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<double> during;
  std::thread login([&] {
    Connection conn(port);
    while (flooding) {
      double ms = timedLogin(conn);
      if (ms < 0) {
        ++failed;
      } else {
        during.push_back(ms);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& t : threads) t.join();
  const auto end = Clock::now();
  flooding = false;
  sampler.join();
  login.join();
  const uint64_t rss_end = residentKiB(pid);

  // Rates over the first and the last tenth of the requests, by when they ended.
  std::vector<Clock::time_point> sorted = ends;
  std::sort(sorted.begin(), sorted.end());
  const size_t tenth = sorted.size() / 10;
  auto rate = [&](size_t from, size_t to) {
    double s = std::chrono::duration<double>(sorted[to - 1] - sorted[from]).count();
    return s > 0 ? static_cast<double>(to - from - 1) / s : 0;
  };
  const double first = rate(0, tenth), last = rate(sorted.size() - tenth, sorted.size());
  const double seconds = std::chrono::duration<double>(end - start).count();

  Spread b = spread(before), d = spread(during);
  std::printf("RESULT flood requests=%d connections=%d seconds=%.1f rate=%.0f/s failed=%d\n", total,
              connections, seconds, total / seconds, bad.load());
  std::printf("RESULT captcha rate first_tenth=%.0f/s last_tenth=%.0f/s ratio=%.2f\n", first, last,
              first > 0 ? last / first : 0);
  std::printf("RESULT rss start=%.1fMiB half=%.1fMiB peak=%.1fMiB end=%.1fMiB\n",
              rss_start / 1024.0, rss_half / 1024.0, rss_peak / 1024.0, rss_end / 1024.0);
  std::printf(
      "RESULT login before n=%zu p50=%.2fms p99=%.2fms max=%.2fms; during n=%zu p50=%.2fms "
      "p99=%.2fms max=%.2fms; failed=%d\n",
      before.size(), b.p50, b.p99, b.max, during.size(), d.p50, d.p99, d.max, failed);
  return bad == 0 && failed == 0 ? 0 : 1;
}
