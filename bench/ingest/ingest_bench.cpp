// How fast a burst of uploaded lessons is catalogued: N lesson directories
// with their meta files written at once into a watched tree, and the time
// from the last write to the last course row, with the settle interval of
// the server (1 s unless changed). Counts the lessons missed and those
// catalogued twice. See README.md.
//
//   ingest_bench [--lessons N] [--engine postgres|mysql] [--settle-ms MS] [--writers W]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
#include "tools/recorddevice/mapper.h"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::redis::testing;
using namespace std::chrono;

struct Settings {
  int lessons = 1000;
  std::string engine = "postgres";
  int settle_ms = 1000;
  int writers = 8;
};

Settings Parse(int argc, char** argv) {
  Settings s;
  bench::ingest::ParseFlags(argc, argv,
                            {{"--lessons", bench::ingest::Int(&s.lessons)},
                             {"--engine", bench::ingest::Text(&s.engine)},
                             {"--settle-ms", bench::ingest::Int(&s.settle_ms)},
                             {"--writers", bench::ingest::Int(&s.writers)}});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  platform::log::SetLevel(platform::log::Level::kWarning);
  // Lessons name no known device: every space lookup fails, and is logged.
  platform::log::SetSink([](std::string_view) {});

  tests::support::TempDir dir("ingest_bench_");
  const fs::path root = dir.path() / "ftp";
  fs::create_directories(root / "day");

  tests::support::db::Database database(s.engine, true);
  auto& engine = database.engine_handle();
  auto pool = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("ingest_bench");
  auto dao = std::make_shared<internal::dao::Dao>(
      engine, pool, std::make_shared<platform::taskqueue::Client>(pool, ns), root);
  tools::recorddevice::Mapper mapper;
  auto helper = std::make_shared<internal::helper::Helper>(
      dao, internal::helper::HelperOptions{.mapper = &mapper});

  auto watcher = std::make_unique<internal::watcher::FileWatcher>(
      helper,
      internal::watcher::FileWatcher::Options{.root = root, .settle = milliseconds(s.settle_ms)});
  watcher->Init();
  watcher->Run();
  watcher->WaitRegistered(10s);

  // Meta files are written into their new directories at once, from a few
  // writers, as many recorders finishing their uploads together would.
  std::vector<std::string> metas;
  for (int i = 0; i < s.lessons; ++i) metas.push_back(bench::ingest::Meta(i));
  std::atomic<int> next{0};
  const auto start = steady_clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < s.writers; ++w) {
    writers.emplace_back([&] {
      for (int i = next++; i < s.lessons; i = next++) {
        const fs::path lesson =
            root / "day" / fmt::format("g{}_math_teacher{}_T{:04}_{}", i % 6, i, i, 900000 + i);
        fs::create_directory(lesson);
        std::ofstream(lesson / "index.json") << metas[i];
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto last_write = steady_clock::now();

  int64_t rows = 0;
  auto last_row = last_write;
  while (steady_clock::now() - last_write < 120s) {
    rows = bench::ingest::Count(engine, "SELECT COUNT(*) FROM courses");
    if (rows >= s.lessons) {
      last_row = steady_clock::now();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Anything still in flight would show as a second row.
  watcher->WaitIdle(60s);
  std::this_thread::sleep_for(milliseconds(3 * s.settle_ms));
  rows = bench::ingest::Count(engine, "SELECT COUNT(*) FROM courses");
  const int64_t distinct =
      bench::ingest::Count(engine, "SELECT COUNT(DISTINCT json_path) FROM courses");
  const int64_t medias = bench::ingest::Count(engine, "SELECT COUNT(*) FROM medias");
  watcher.reset();
  rt::DeleteKeys(*pool, ns);

  auto ms = [](auto d) { return duration_cast<milliseconds>(d).count(); };
  std::printf("engine %s, %d lessons, settle %d ms, %d writers\n", s.engine.c_str(), s.lessons,
              s.settle_ms, s.writers);
  std::printf("writing all lessons: %lld ms\n", static_cast<long long>(ms(last_write - start)));
  if (rows >= s.lessons) {
    std::printf("last write to last course row: %lld ms\n",
                static_cast<long long>(ms(last_row - last_write)));
  } else {
    std::printf("last write to last course row: not reached in 120 s\n");
  }
  std::printf("courses %lld, missed %lld, twice %lld, media rows %lld (want %d)\n",
              static_cast<long long>(rows), static_cast<long long>(s.lessons - distinct),
              static_cast<long long>(rows - distinct), static_cast<long long>(medias),
              s.lessons * 6);
  return rows == s.lessons && distinct == s.lessons ? 0 : 1;
}
