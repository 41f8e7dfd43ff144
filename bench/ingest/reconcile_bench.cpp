// The start-up catalogue over a large upload tree: N lessons on disk, of
// which M have no course row (uploaded while the server was down). Times
// the registration of the tree and the cataloguing of the M, and the web
// API's latency (the course list, on kept-alive connections) before and
// while it runs. See README.md.
//
//   reconcile_bench [--lessons N] [--missing M] [--engine postgres|mysql] [--clients C]
//                   [--route /devices/list|/record/list]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/testing.h"
#include "api/web_server.h"
#include "bench/ingest/common.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/watcher/watcher.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tools/api/testing.h"
#include "tools/db/db.h"
#include "tools/recorddevice/mapper.h"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::redis::testing;
using namespace std::chrono;

// Defaults for a run; each field can be overridden by the flag of the same name, and the route is
// sent as the request path unchanged.
struct Settings {
  int lessons = 100000;
  int missing = 1000;
  std::string engine = "postgres";
  int clients = 4;
  std::string route = "/devices/list";
};

// Each flag's setter writes straight into the field. An unknown flag ends the program with status
// 2, and a last flag with no value after it is ignored.
Settings Parse(int argc, char** argv) {
  Settings s;
  bench::ingest::ParseFlags(argc, argv,
                            {{"--lessons", bench::ingest::Int(&s.lessons)},
                             {"--missing", bench::ingest::Int(&s.missing)},
                             {"--engine", bench::ingest::Text(&s.engine)},
                             {"--clients", bench::ingest::Int(&s.clients)},
                             {"--route", bench::ingest::Text(&s.route)}});
  return s;
}

// One of these per phase: client threads append under mu while the main thread switches phases,
// and Summary and P99 read it afterwards.
struct Latencies {
  std::mutex mu;  // guards ms and failed
  std::vector<double> ms;
  int64_t failed = 0;
};

// Sorts the samples in place and takes index floor(q·n), capped at n−1. With 200 samples, p50 is
// element 100 and p99 is element 198.
std::string Summary(Latencies& l) {
  std::lock_guard lock(l.mu);
  if (l.ms.empty()) return "no requests";
  std::sort(l.ms.begin(), l.ms.end());
  auto at = [&](double q) {
    return l
        .ms[std::min(l.ms.size() - 1, static_cast<size_t>(q * static_cast<double>(l.ms.size())))];
  };
  return fmt::format("{} requests, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, failed {}",
                     l.ms.size(), at(0.50), at(0.99), l.ms.back(), l.failed);
}

// Sorts a copy with the same index rule. It gives 0 when there are no samples, which the ratio
// printout below treats as "no figure".
double P99(Latencies& l) {
  std::lock_guard lock(l.mu);
  if (l.ms.empty()) return 0;
  std::vector<double> v = l.ms;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  platform::log::SetLevel(platform::log::Level::kWarning);
  // Lessons name no known device: every space lookup fails, and is logged.
  platform::log::SetSink([](std::string_view) {});

  tests::support::TempDir dir("reconcile_bench_");
  const fs::path root = dir.path() / "ftp";
  tests::support::db::Database database(s.engine, true);
  // The server's own pool size: the web API and the ingest share it.
  platform::sql::Options sql = database.Options();
  // A failed open ends the run with status 1 before any files are written.
  sql.pool_size = tools::db::kDefaultPoolSize;
  auto opened = platform::sql::Db::Open(sql);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Message().c_str());
    return 1;
  }
  tools::db::Engine engine(std::move(*opened), database.Config(), s.engine);

  // The tree: 100 lessons a day directory; the first M of them lack a row.
  const auto build = steady_clock::now();
  std::vector<std::string> paths;
  const std::string meta = bench::ingest::Meta(0);
  // Lessons are grouped 100 to a day directory. For example, i=250 goes under "2024-03-0002" as
  // g4_math_teacher250_T000250_900250. Every lesson gets the same meta content, so only its path
  // tells it apart.
  for (int i = 0; i < s.lessons; ++i) {
    const fs::path lesson = root / fmt::format("2024-03-{:04}", i / 100) /
                            fmt::format("g{}_math_teacher{}_T{:06}_{}", i % 6, i, i, 900000 + i);
    fs::create_directories(lesson);
    std::ofstream(lesson / "index.json") << meta;
    paths.push_back((lesson / "index.json").string());
  }
  const std::vector<std::string_view> columns = {
      "sn", "name", "teacher_name", "json_path", "started_at", "created_at", "updated_at"};
  const auto now = floor<milliseconds>(system_clock::now());
  constexpr int kChunk = 1000;
  // Rows are seeded only for indices from missing upward, 1000 per insert. With 100000 lessons and
  // 1000 missing, that is 99 inserts, and lessons 0..999 are left without a row.
  for (int from = s.missing; from < s.lessons; from += kChunk) {
    const int to = std::min(s.lessons, from + kChunk);
    platform::sql::Args args;
    for (int i = from; i < to; ++i) {
      // Seven values per row, in the order of columns, flattened row after row. InsertSql is told
      // the row count so its placeholders match.
      for (const platform::sql::Value& v :
           {platform::sql::Value(fmt::format("seed{}", i)), platform::sql::Value("math"),
            platform::sql::Value(fmt::format("teacher{}", i)), platform::sql::Value(paths[i]),
            platform::sql::Value(now), platform::sql::Value(now), platform::sql::Value(now)}) {
        args.push_back(v);
      }
    }
    auto done = engine.Exec(
        engine.dialect().InsertSql("courses", columns, static_cast<size_t>(to - from)), args);
    // A failing chunk ends the run; chunks already inserted stay in the database.
    if (!done) {
      std::fprintf(stderr, "seed: %s\n", done.error().Message().c_str());
      return 1;
    }
  }
  const auto built = steady_clock::now();

  auto pool = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("reconcile_bench");
  auto dao = std::make_shared<internal::dao::Dao>(
      engine, pool, std::make_shared<platform::taskqueue::Client>(pool, ns), root);
  tools::recorddevice::Mapper mapper;
  auto helper = std::make_shared<internal::helper::Helper>(
      dao, internal::helper::HelperOptions{.mapper = &mapper});

  // The web API on the same Helper, and a session that sees every course.
  auto sessions = std::make_shared<api::testing::RedisSessionStore>(pool);
  // The token is built from the run's unique prefix, so it cannot collide with sessions from other
  // runs in the shared Redis.
  const std::string token = ns + "-session";
  // 9001: every course; 9008: the devices.
  if (auto err = sessions->Put(token, api::testing::User(1, "bench", "9001,9008"))) {
    std::fprintf(stderr, "session: %s\n", err.Message().c_str());
    return 1;
  }
  api::testing::ServingWebServer web(
      sessions, std::make_shared<api::testing::MemoryAuditSink>(), helper,
      api::WebServer::Options{.upload_root = dir.path(), .ftp_root = root});
  if (!web.ok()) {
    std::fprintf(stderr, "web server did not start\n");
    return 1;
  }

  const std::string body = R"({"page":0,"limit":20})";
  // Built once and reused by every client. The Token header carries the session above, and the
  // body asks for the first page of 20.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nToken: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      s.route, token, body.size(), body);
  Latencies before, during;
  // While this is null, replies are timed but dropped, which covers warm-up and shutdown. A client
  // reads it once per reply, so a request sent in one phase can be recorded in the next.
  std::atomic<Latencies*> phase{nullptr};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < s.clients; ++c) {
    clients.emplace_back([&] {
      auto conn = std::make_unique<tools::api::testing::Connection>(web.port());
      while (!stop) {
        const auto start = steady_clock::now();
        auto reply = conn->Send(request);
        const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
        // A status of 0 means no reply. The client reconnects and records nothing for that
        // attempt.
        if (reply.status == 0) {
          // The server ends a kept-alive connection after its 1,000th request.
          conn = std::make_unique<tools::api::testing::Connection>(web.port());
          continue;
        }
        Latencies* into = phase.load();
        if (into == nullptr) continue;
        std::lock_guard lock(into->mu);
        into->ms.push_back(ms);
        // A failed reply still contributes its latency and is also counted in failed.
        if (reply.status != 200 || reply.body.find("\"status\":0") == std::string::npos) {
          ++into->failed;
        }
      }
    });
  }
  // After an unrecorded second of warm-up, five seconds of baseline samples go into before.
  std::this_thread::sleep_for(1s);  // warm the connections and the caches
  phase = &before;
  std::this_thread::sleep_for(5s);

  // The during phase starts before the watcher exists, so it covers registration, the reconcile
  // pass and the cataloguing after it.
  phase = &during;
  const auto start = steady_clock::now();
  auto watcher = std::make_unique<internal::watcher::FileWatcher>(
      helper, internal::watcher::FileWatcher::Options{.root = root});
  watcher->Init();
  watcher->Run();
  // Each wait's result is ignored. A timeout shows only as a long interval in the printed figures.
  watcher->WaitRegistered(600s);
  const auto registered = steady_clock::now();
  watcher->WaitReconciled(600s);
  const auto claimed = steady_clock::now();
  auto last_row = claimed;
  bool all = false;
  // Polls the row count every 50 ms for up to 600 s from start. If the count never reaches
  // lessons, all stays false.
  while (steady_clock::now() - start < 600s) {
    if (bench::ingest::Count(engine, "SELECT COUNT(*) FROM courses") >= s.lessons) {
      last_row = steady_clock::now();
      all = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Sampling stops before the clients are told to stop, so requests still in flight when
  // cataloguing ends are not counted as during.
  phase = nullptr;
  stop = true;
  for (auto& t : clients) t.join();
  // Waiting for idle lets any cataloguing still in flight land, so a lesson written twice shows up
  // in the counts below.
  watcher->WaitIdle(60s);
  const int64_t rows = bench::ingest::Count(engine, "SELECT COUNT(*) FROM courses");
  const int64_t distinct =
      bench::ingest::Count(engine, "SELECT COUNT(DISTINCT json_path) FROM courses");
  // The watcher is destroyed while the Redis keys under ns still exist, and only then are they
  // deleted.
  watcher.reset();
  rt::DeleteKeys(*pool, ns);

  auto ms = [](auto d) { return static_cast<long long>(duration_cast<milliseconds>(d).count()); };
  std::printf("engine %s, %d lessons, %d without a row, %d API clients on %s\n", s.engine.c_str(),
              s.lessons, s.missing, s.clients, s.route.c_str());
  std::printf("building the tree and the rows: %lld ms\n", ms(built - build));
  std::printf("registering the tree: %lld ms\n", ms(registered - start));
  std::printf("start to the missing lessons claimed: %lld ms\n", ms(claimed - start));
  if (all) {
    std::printf("start to the last missing lesson catalogued: %lld ms\n", ms(last_row - start));
  } else {
    std::printf("start to the last missing lesson catalogued: not reached in 600 s\n");
  }
  // A lesson catalogued twice has a second row with the same json_path, so the excess of rows over
  // distinct paths counts those repeats.
  std::printf("courses %lld, catalogued twice %lld\n", static_cast<long long>(rows),
              static_cast<long long>(rows - distinct));
  std::printf("API before: %s\n", Summary(before).c_str());
  std::printf("API during: %s\n", Summary(during).c_str());
  const double p99_before = P99(before), p99_during = P99(during);
  if (p99_before > 0) std::printf("p99 during / before: %.2f\n", p99_during / p99_before);
  // Succeeds only if every lesson was reached in time and each has exactly one row.
  return all && rows == s.lessons && distinct == s.lessons ? 0 : 1;
}
