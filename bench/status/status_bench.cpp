// The device-status pass at scale: the Helper's RefreshDeviceStatus over
// 1,000, 3,000 and 10,000 recorders that all answer (each size timed cold,
// with an empty registry so every recorder logs in, then warm), the
// statuses checked after each pass; then the CPU the server's status
// schedule (the TaskWatcher, a pass every 5 s) costs while every device is
// unreachable, refusing or silent. See README.md.
//
//   status_bench [--devices "1000 3000 10000"] [--idle-seconds 30] [--engine mysql|postgres]
//                [--log 1]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/status/recorder_farm.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/model.h"
#include "internal/tasks/tasks.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/support/db/db.h"
#include "tools/recorddevice/mapper.h"

namespace {

namespace model = internal::model;
namespace rt = platform::redis::testing;
using namespace std::chrono;

constexpr char kUserMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kPassMd5[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
// Written before each pass: a device the pass leaves out keeps it and counts as wrong.
constexpr int kStale = 7;

struct Settings {
  std::vector<int> devices = {1000, 3000, 10000};
  int idle_seconds = 30;
  std::string engine = "mysql";
  bool log = false;  // the server's warnings and errors to stderr
};

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--devices") {
      s.devices.clear();
      std::istringstream in(argv[i + 1]);
      for (int n; in >> n;) s.devices.push_back(n);
      std::sort(s.devices.begin(), s.devices.end());
    } else if (flag == "--idle-seconds") {
      s.idle_seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--log") {
      s.log = std::string_view(argv[i + 1]) == "1";
    } else if (flag == "--engine") {
      s.engine = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (s.devices.empty() || s.devices.front() < 1) {
    std::fprintf(stderr, "--devices needs counts above 0\n");
    std::exit(2);
  }
  return s;
}

// The descriptors this process holds open; -1 when none is left to count them with.
int OpenDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The device rows and the status each should have after a pass.
struct Fleet {
  std::vector<int64_t> ids;
  std::vector<int> expected;
};

class Bench {
 public:
  Bench(const Settings& s, std::shared_ptr<bench::RecorderFarm> answering)
      : settings_(s),
        answering_(std::move(answering)),
        database_(s.engine, true),
        redis_(std::make_shared<platform::redis::Pool>(rt::ServerOptions())),
        ns_(rt::UniquePrefix("status_bench")),
        dao_(std::make_shared<internal::dao::Dao>(
            database_.engine_handle(), redis_,
            std::make_shared<platform::taskqueue::Client>(redis_, ns_))) {}

  ~Bench() {
    for (int64_t id : fleet_.ids) (void)redis_->Del(fmt::format("device:status:{}", id));
    rt::DeleteKeys(*redis_, ns_);
  }

  // Rows for recorders [have, n) of the answering farm.
  bool Grow(int n) {
    for (int i = static_cast<int>(fleet_.ids.size()); i < n; ++i) {
      if (auto err = dao_->CreateDevice({.Name = fmt::format("r{}", i),
                                         .IP = answering_->Address(i),
                                         .DeviceID = std::to_string(100000 + i),
                                         .Username = kUserMd5,
                                         .Password = kPassMd5})) {
        std::fprintf(stderr, "create device: %s\n", err.Message().c_str());
        return false;
      }
    }
    // Ids of their own: the status keys are shared with everything else on
    // the Redis server.
    const int64_t base = 800000000 + (::getpid() % 100000) * 20000;
    (void)database_.engine_handle().Exec("UPDATE devices SET id = id + ? WHERE id < ?",
                                         {base, base});
    auto rows = dao_->CurrentDeviceList({}, true);
    if (!rows || static_cast<int>(rows->size()) != n) {
      std::fprintf(stderr, "device rows not as written\n");
      return false;
    }
    std::map<std::string, int> index;
    for (int i = 0; i < n; ++i) index[answering_->Address(i)] = i;
    fleet_ = {};
    for (const auto& row : *rows) {
      fleet_.ids.push_back(row.ID);
      fleet_.expected.push_back(bench::RecorderFarm::Status(index.at(row.IP)));
    }
    return true;
  }

  struct Outcome {
    double ms = 0;
    int wrong = 0;      // stored status not the expected one
    int unwritten = 0;  // of those, still the stale value
    int failed = 0;     // of those, -1: the probe failed
  };

  // One pass and what it left in Redis.
  Outcome Pass(internal::helper::Helper& helper) {
    std::vector<std::pair<int64_t, int>> stale;
    for (int64_t id : fleet_.ids) stale.emplace_back(id, kStale);
    (void)dao_->UpdateDeviceStates(stale);
    const auto start = steady_clock::now();
    if (auto err = helper.RefreshDeviceStatus()) {
      std::fprintf(stderr, "pass: %s\n", err.Message().c_str());
    }
    Outcome out{.ms = duration<double, std::milli>(steady_clock::now() - start).count()};
    const std::vector<int> got = dao_->GetDeviceStates(fleet_.ids);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == fleet_.expected[i]) continue;
      ++out.wrong;
      out.unwritten += got[i] == kStale;
      out.failed += got[i] == -1;
    }
    return out;
  }

  // Every row to address(i); the expected status becomes -1.
  void MoveAll(const std::function<std::string(size_t)>& address) {
    for (size_t i = 0; i < fleet_.ids.size(); ++i) {
      (void)dao_->UpdateDeviceIP(fleet_.ids[i], address(i));
      fleet_.expected[i] = -1;
    }
  }

  // The CPU of this process, in cores, over the window while the server's
  // status schedule runs.
  // before_stop runs at the end of the window, before the schedule stops.
  double IdleCores(const std::function<void()>& before_stop) {
    auto helper = std::make_shared<internal::helper::Helper>(dao_);
    internal::tasks::TaskWatcher watcher(helper,
                                         {.redis = rt::ServerOptions(), .key_namespace = ns_});
    watcher.Init();
    watcher.Run();
    const double cpu0 = CpuSeconds();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(settings_.idle_seconds));
    const double cores = (CpuSeconds() - cpu0) / duration<double>(steady_clock::now() - t0).count();
    before_stop();
    if (platform::Error err = watcher.Stop()) fmt::print(stderr, "stop: {}\n", err);
    return cores;
  }

  const std::shared_ptr<internal::dao::Dao>& dao() const { return dao_; }

 private:
  Settings settings_;
  std::shared_ptr<bench::RecorderFarm> answering_;
  tests::support::db::Database database_;
  std::shared_ptr<platform::redis::Pool> redis_;
  std::string ns_;
  std::shared_ptr<internal::dao::Dao> dao_;
  Fleet fleet_;
};

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  const int most = s.devices.back();
  // Forked before any thread starts.
  auto answering = std::make_shared<bench::RecorderFarm>(most, 77, false);
  auto silent = std::make_unique<bench::RecorderFarm>(most, 78, true);
  // The registry keeps a connection per recorder.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  platform::log::SetLevel(platform::log::Level::kWarning);
  if (!s.log) platform::log::SetSink([](std::string_view) {});

  Bench bench(s, answering);
  std::printf("status pass benchmark, engine %s, load %s\n", s.engine.c_str(),
              [] {
                double l[3] = {};
                ::getloadavg(l, 3);
                return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
              }()
                  .c_str());
  std::map<int, double> warm_ms, cold_ms;
  int wrong_total = 0;
  for (int n : s.devices) {
    if (!bench.Grow(n)) return 1;
    tools::recorddevice::Mapper mapper;
    internal::helper::Helper helper(bench.dao(), {.mapper = &mapper});
    for (const char* kind : {"cold", "warm"}) {
      const auto p = bench.Pass(helper);
      (kind[0] == 'c' ? cold_ms : warm_ms)[n] = p.ms;
      wrong_total += p.wrong;
      std::printf(
          "%6d devices answering, %s: %8.1f ms, wrong status %d (%d unwritten, %d failed)\n", n,
          kind, p.ms, p.wrong, p.unwritten, p.failed);
    }
    if (const int fds = OpenDescriptors(); fds >= 0) {
      std::printf("%6d devices: %d descriptors open after the passes (%.2f a device), limit %ld\n",
                  n, fds, static_cast<double>(fds) / n, static_cast<long>(lim.rlim_cur));
    } else {
      std::printf("%6d devices: every descriptor taken after the passes, limit %ld\n", n,
                  static_cast<long>(lim.rlim_cur));
    }
    std::fflush(stdout);
  }
  const int first = s.devices.front();
  std::printf(
      "RESULT status_pass devices=%d..%d cold_ratio=%.2f warm_ratio=%.2f (largest / smallest, "
      "linear is %.1f) wrong=%d\n",
      first, most, cold_ms[most] / cold_ms[first], warm_ms[most] / warm_ms[first],
      static_cast<double>(most) / first, wrong_total);
  std::fflush(stdout);

  if (s.idle_seconds > 0) {
    bench.MoveAll([](size_t i) {
      // Distinct loopback addresses where nothing listens on port 9.
      return fmt::format("127.3.{}.{}:9", i / 250, 1 + i % 250);
    });
    const double refusing = bench.IdleCores([] {});
    std::printf("RESULT status_idle devices=%d refusing cores=%.3f over %d s\n", most, refusing,
                s.idle_seconds);
    std::fflush(stdout);
    bench.MoveAll([&](size_t i) { return silent->Address(static_cast<int>(i)); });
    // The pass over silent recorders still runs when the window ends: the
    // farm going away ends it.
    const double quiet = bench.IdleCores([&] { silent.reset(); });
    std::printf("RESULT status_idle devices=%d silent cores=%.3f over %d s\n", most, quiet,
                s.idle_seconds);
  }
  return 0;
}
