// netdisk_bench: one large file uploaded through NetdiskClient::UploadFile to the fake netdisk
// on loopback (its own process), in turn with md5sum of the same file, round after round.
//
//   netdisk_bench [--mib 1024] [--rounds 5] [--dir DIR] [--ratio 2.5] [--rss-mib 16]
//
// Each upload reads the file for its sums (whole file, 4 MiB blocks, first 256 KiB), then
// sends every block, which the fake hashes before it answers. Figures per round: md5sum's
// time, the upload's time and their ratio, and the upload's peak resident size above the
// size just before it (VmHWM, reset through /proc/self/clear_refs). Exits 1 when the median
// ratio or the largest growth is over its target, or an upload fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process/process.h"
#include "tests/support/process.h"
#include "tools/netdisk/netdisk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// kB of a line of /proc/self/status ("VmRSS", "VmHWM").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Pseudo-random bytes, written 4 MiB at a time.
bool WriteFile(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> chunk((4u << 20) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += 4u << 20) {
    for (auto& w : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(4u << 20, bytes - done)));
  }
  return static_cast<bool>(out);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int rounds = 5;
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  double ratio_target = 2.5;
  double rss_target_mib = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mib") {
      mib = std::stoull(value);
    } else if (flag == "--rounds") {
      rounds = std::stoi(value);
    } else if (flag == "--dir") {
      dir = value;
    } else if (flag == "--ratio") {
      ratio_target = std::stod(value);
    } else if (flag == "--rss-mib") {
      rss_target_mib = std::stod(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  tests::support::TempDir work("netdisk_bench_");
  const std::string file = dir + fmt::format("/netdisk_bench_{}.bin", ::getpid());
  if (!WriteFile(file, mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{file};

  // A port of its own, which it names when it is up.
  tests::support::Process fake(
      {FAKE_NETDISK_BIN, "-port", "0", "-app-key", "bench-app", "-secret-key", "bench-secret"}, {},
      work.path());
  const std::string up = "answering on http://127.0.0.1:";
  if (!fake.WaitForStderr(up)) {
    std::fprintf(stderr, "fake netdisk did not start: %s\n", fake.Stderr().c_str());
    return 1;
  }
  const std::string err = fake.Stderr();
  const int port = std::atoi(err.c_str() + err.find(up) + up.size());
  if (!Listening(port)) {
    std::fprintf(stderr, "fake netdisk is not listening on %d\n", port);
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto client =
      tools::netdisk::NewNetdiskClient("bench-app", "bench-secret", "sign",
                                       {.oauth_url = base, .rest_url = base, .upload_url = base});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  auto token = (*client)->Auth("bench-code", "oob");
  if (!token) {
    std::fprintf(stderr, "bind: %s\n", token.error().Message().c_str());
    return 1;
  }

  auto md5sum = [&]() -> std::pair<double, std::string> {
    const auto start = Clock::now();
    platform::process::Command cmd;
    cmd.argv = {"md5sum", file};
    auto exit = platform::process::System().Run(cmd);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!exit || !exit->ok()) return {s, ""};
    return {s, exit->out.substr(0, 32)};
  };
  // Both read the file from the page cache from here on.
  const std::string want = md5sum().second;
  std::printf("%llu MiB, %d rounds, md5sum and the upload in turn\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("round  md5sum s  upload s  ratio  rss growth MiB\n");
  std::vector<double> ratios;
  double most_rss = 0;
  bool ok = true;
  for (int r = 1; r <= rounds; ++r) {
    const auto [sum_s, sum] = md5sum();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = StatusKiB("VmRSS");
    const auto start = Clock::now();
    auto created = (*client)->UploadFile({}, token->AccessToken, file,
                                         fmt::format("/录播管理平台/bench/round{}.bin", r));
    const double up_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double rss_mib = static_cast<double>(StatusKiB("VmHWM") - rss_before) / 1024.0;
    if (!created) {
      std::fprintf(stderr, "upload: %s\n", created.error().Message().c_str());
      return 1;
    }
    if (sum != want || created->MD5 != want || created->Size != mib << 20) {
      std::fprintf(stderr, "sums differ: md5sum %s, netdisk %s\n", sum.c_str(),
                   created->MD5.c_str());
      ok = false;
    }
    ratios.push_back(up_s / sum_s);
    most_rss = std::max(most_rss, rss_mib);
    std::printf("%5d  %8.2f  %8.2f  %5.2f  %14.1f\n", r, sum_s, up_s, up_s / sum_s, rss_mib);
    std::fflush(stdout);
  }
  const double median = Median(ratios);
  std::printf("median ratio %.2f (target %.2f), largest rss growth %.1f MiB (target %.1f)\n",
              median, ratio_target, most_rss, rss_target_mib);
  fake.Signal(SIGTERM);
  return ok && median <= ratio_target && most_rss < rss_target_mib ? 0 : 1;
}
