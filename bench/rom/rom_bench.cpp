// Peak memory of one firmware update: Helper::UpdateROM with an image of M MiB (200) pushed
// to N fake recorders (20), at most 8 at once. The figure is the process's peak resident size
// during the update above its size just before it (VmHWM after resetting it through
// /proc/self/clear_refs). The recorders run in a child process and drop what they receive,
// so none of their memory is counted. Exits with status 1 when the update fails or the
// figure is above the limit (64 MiB). See README.md.
//
//   rom_bench [--mib 200] [--recorders 20] [--limit-mib 64] [--engine postgres]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tools/api/api.h"
#include "tools/recorddevice/mapper.h"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::redis::testing;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;

constexpr char kUserMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kPassMd5[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Settings {
  uint64_t mib = 200;
  int recorders = 20;
  uint64_t limit_mib = 64;
  std::string engine = "postgres";
};

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--mib") {
      s.mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--recorders") {
      s.recorders = std::atoi(argv[i + 1]);
    } else if (flag == "--limit-mib") {
      s.limit_mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--engine") {
      s.engine = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  return s;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
uint64_t StatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// The child: N recorders that take the login and any image of the whole size, dropping its
// bytes as they come. Writes their ports to out, one a line, and serves until stop closes.
[[noreturn]] void ServeRecorders(const Settings& s, int out, int stop) {
  const uint64_t image = s.mib * kMiB;
  std::vector<std::unique_ptr<FakeRecorder>> fakes;
  std::string ports;
  for (int i = 0; i < s.recorders; ++i) {
    auto f = std::make_unique<FakeRecorder>();
    f->KeepBodiesUpTo(4096);
    f->AcceptLogin(kUserMd5, kPassMd5, fmt::format("tok-{}", i));
    f->On("/sdk/file/upload", FakeRecorder::Handler([image](const RecordedRequest& r) {
            bool whole = r.body_size > image && r.body_tail.find("iDefPath") != std::string::npos;
            return whole ? FakeRecorder::Envelope(1, "", nlohmann::json{{"fileName", "rom.bin"}})
                         : FakeRecorder::Envelope(-1, "short body");
          }));
    f->Answer("/sdk/UpdateSystem", -123);
    ports += fmt::format("{}\n", f->port());
    fakes.push_back(std::move(f));
  }
  (void)!::write(out, ports.data(), ports.size());
  ::close(out);
  char c;
  while (::read(stop, &c, 1) > 0) {
  }
  fakes.clear();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);

  // The recorders' process starts before this one has any thread.
  int ports_pipe[2], stop_pipe[2];
  if (::pipe(ports_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(stop_pipe[1]);
    ServeRecorders(s, ports_pipe[1], stop_pipe[0]);
  }
  ::close(ports_pipe[1]);
  ::close(stop_pipe[0]);
  std::string ports;
  char buf[256];
  for (ssize_t n; (n = ::read(ports_pipe[0], buf, sizeof buf)) > 0;) ports.append(buf, n);
  ::close(ports_pipe[0]);

  platform::log::SetLevel(platform::log::Level::kWarning);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  tests::support::TempDir dir("rom_bench_");
  fs::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "config.yaml")
      << "project:\n  uploadPath: \"" << (dir.path() / "upload").string() << "\"\n";
  platform::config::Loader config;
  config.AddConfigPath((dir.path() / "conf").string());
  if (auto err = config.Read()) {
    std::fprintf(stderr, "config: %s\n", err.Message().c_str());
    return 1;
  }

  tests::support::db::Database database(s.engine, true);
  auto pool = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("rom_bench");
  auto dao = std::make_shared<internal::dao::Dao>(
      database.engine_handle(), pool, std::make_shared<platform::taskqueue::Client>(pool, ns));
  int i = 0;
  for (size_t at = 0, end; (end = ports.find('\n', at)) != std::string::npos; at = end + 1) {
    if (auto err = dao->CreateDevice({.Name = fmt::format("r{}", i),
                                      .IP = "127.0.0.1:" + ports.substr(at, end - at),
                                      .DeviceID = std::to_string(100000 + i),
                                      .Username = kUserMd5,
                                      .Password = kPassMd5})) {
      std::fprintf(stderr, "create device: %s\n", err.Message().c_str());
      return 1;
    }
    ++i;
  }

  tools::recorddevice::Mapper mapper;
  internal::helper::Helper helper(dao, {.mapper = &mapper, .config = &config});
  auto spool = helper.RomSpoolDir();
  if (!spool) {
    std::fprintf(stderr, "spool: %s\n", spool.error().Message().c_str());
    return 1;
  }
  tools::api::FormFile file{"file", "update.bin", "application/octet-stream",
                            *spool / "upload-bench", s.mib * kMiB};
  {
    std::ofstream out(file.path, std::ios::binary);
    std::string chunk(kMiB, '\0');
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 2654435761u >> 24);
    for (uint64_t m = 0; m < s.mib; ++m) out.write(chunk.data(), chunk.size());
  }

  const uint64_t idle = StatusBytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  platform::Error err = helper.UpdateROM(file, {}, true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = StatusBytes("VmHWM");
  const uint64_t above = peak > idle ? peak - idle : 0;

  std::printf("image %llu MiB to %d recorders in %.1f s\n", static_cast<unsigned long long>(s.mib),
              i, seconds);
  std::printf("resident before %.1f MiB, peak %.1f MiB, above %.1f MiB (limit %llu MiB)\n",
              static_cast<double>(idle) / kMiB, static_cast<double>(peak) / kMiB,
              static_cast<double>(above) / kMiB, static_cast<unsigned long long>(s.limit_mib));
  if (err) std::printf("update failed: %s\n", err.Message().c_str());

  rt::DeleteKeys(*pool, ns);
  ::close(stop_pipe[1]);
  ::waitpid(child, nullptr, 0);
  return err || above > s.limit_mib * kMiB ? 1 : 0;
}
