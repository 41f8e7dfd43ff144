// Peak memory of one firmware update: an image of M MiB (200) posted to the web server's
// "/devices/update-rom" as a browser sends it, received to disk and pushed to N fake
// recorders (20), at most 8 at once ("--via helper": Helper::UpdateROM alone, on an image
// already received). The figure is the process's peak resident size during the update above
// its size just before it (VmHWM after resetting it through /proc/self/clear_refs). The
// recorders and the sender run in a child process and drop what they receive, so none of
// their memory is counted. Exits with status 1 when the update fails or the figure is above
// the limit (64 MiB). See README.md.
//
//   rom_bench [--mib 200] [--recorders 20] [--limit-mib 64] [--engine postgres]
//             [--via route|helper]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/testing.h"
#include "api/web_server.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "record/system/tools/datetime.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tools/api/api.h"
#include "tools/api/testing.h"
#include "tools/recorddevice/mapper.h"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::redis::testing;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tools::api::testing::Dial;
using tools::api::testing::SendAll;

constexpr char kUserMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kPassMd5[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Settings {
  uint64_t mib = 200;
  int recorders = 20;
  uint64_t limit_mib = 64;
  std::string engine = "postgres";
  bool via_route = true;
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
    } else if (flag == "--via" && (argv[i + 1] == std::string_view("route") ||
                                   argv[i + 1] == std::string_view("helper"))) {
      s.via_route = argv[i + 1] == std::string_view("route");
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

// One chunk of the image: the same bytes as the helper-only run writes.
std::string ImageChunk() {
  std::string chunk(kMiB, '\0');
  for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>(k * 2654435761u >> 24);
  return chunk;
}

// Posts the firmware form with every device selected and the image generated as it goes out;
// returns the reply as received (head and body), or "" when the exchange broke.
std::string PostImage(uint64_t mib, int port, const std::string& token) {
  const std::string head =
      "--BENCH\r\nContent-Disposition: form-data; name=\"selected_all\"\r\n\r\ntrue\r\n"
      "--BENCH\r\nContent-Disposition: form-data; name=\"file\"; filename=\"update.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--BENCH--\r\n";
  const uint64_t length = head.size() + mib * kMiB + tail.size();
  int fd = Dial(port);
  if (fd < 0) return "";
  std::string reply;
  const std::string chunk = ImageChunk();
  bool sent = SendAll(fd, fmt::format("POST /devices/update-rom HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Token: {}\r\nConnection: close\r\n"
                                      "Content-Type: multipart/form-data; boundary=BENCH\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      token, length, head));
  for (uint64_t m = 0; sent && m < mib; ++m) sent = SendAll(fd, chunk);
  if (sent && SendAll(fd, tail)) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

// The child: N recorders that take the login and any image of the whole size, dropping its
// bytes as they come. Writes their ports to out, one a line. A line "PORT TOKEN" on control
// has it post the image to the web server there and write the reply to result; it serves
// until control closes.
[[noreturn]] void ServeRecorders(const Settings& s, int out, int control, int result) {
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
  std::string line;
  char c;
  while (::read(control, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    size_t space = line.find(' ');
    std::string reply = PostImage(s.mib, std::atoi(line.c_str()), line.substr(space + 1));
    (void)!::write(result, reply.data(), reply.size());
    ::close(result);
    line.clear();
  }
  fakes.clear();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);

  // The recorders' process starts before this one has any thread.
  int ports_pipe[2], control_pipe[2], result_pipe[2];
  if (::pipe(ports_pipe) != 0 || ::pipe(control_pipe) != 0 || ::pipe(result_pipe) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(control_pipe[1]);
    ::close(result_pipe[0]);
    ServeRecorders(s, ports_pipe[1], control_pipe[0], result_pipe[1]);
  }
  ::close(ports_pipe[1]);
  ::close(control_pipe[0]);
  ::close(result_pipe[1]);
  std::string ports;
  char buf[256];
  for (ssize_t n; (n = ::read(ports_pipe[0], buf, sizeof buf)) > 0;) ports.append(buf, n);
  ::close(ports_pipe[0]);

  ::signal(SIGPIPE, SIG_IGN);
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
  auto helper = std::make_shared<internal::helper::Helper>(
      dao, internal::helper::HelperOptions{.mapper = &mapper, .config = &config});
  std::unique_ptr<api::testing::ServingWebServer> server;
  std::optional<tools::api::FormFile> file;
  const std::string token = ns + "token";
  if (s.via_route) {
    auto sessions = std::make_shared<api::testing::RedisSessionStore>(pool);
    if (auto err = sessions->Put(token, api::testing::User(1, "bench", "9008"))) {
      std::fprintf(stderr, "session: %s\n", err.Message().c_str());
      return 1;
    }
    fs::create_directories(dir.path() / "ftp");
    server = std::make_unique<api::testing::ServingWebServer>(
        sessions, std::make_shared<api::testing::MemoryAuditSink>(), helper,
        api::WebServer::Options{.upload_root = dir.path() / "upload",
                                .ftp_root = dir.path() / "ftp"});
    if (!server->ok()) {
      std::fprintf(stderr, "web server did not start\n");
      return 1;
    }
  } else {
    auto spool = helper->SpoolDir();
    if (!spool) {
      std::fprintf(stderr, "spool: %s\n", spool.error().Message().c_str());
      return 1;
    }
    auto spooled =
        tools::api::FormFile::Spool(*spool, "file", "update.bin", "application/octet-stream");
    if (!spooled) {
      std::fprintf(stderr, "spool: %s\n", spooled.error().Message().c_str());
      return 1;
    }
    file = std::move(*spooled);
    const std::string chunk = ImageChunk();
    for (uint64_t m = 0; m < s.mib; ++m) {
      if (platform::Error err = file->Append(chunk)) {
        std::fprintf(stderr, "spool: %s\n", err.Message().c_str());
        return 1;
      }
    }
  }

  const uint64_t idle = StatusBytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  if (s.via_route) {
    std::string go = fmt::format("{} {}\n", server->port(), token);
    (void)!::write(control_pipe[1], go.data(), go.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(result_pipe[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
    size_t body = reply.find("\r\n\r\n");
    auto answer = nlohmann::json::parse(
        body == std::string::npos ? std::string() : reply.substr(body + 4), nullptr, false);
    if (!reply.starts_with("HTTP/1.1 200") || !answer.is_object() ||
        answer.value("status", -1) != 0) {
      failure = reply.empty() ? "no reply" : reply.substr(0, 1024);
    }
  } else if (platform::Error err = helper->UpdateROM(*file, {}, true)) {
    failure = err.Message();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = StatusBytes("VmHWM");
  const uint64_t above = peak > idle ? peak - idle : 0;
  // What the recorders read: the image kept whole under the day's firmware folder.
  std::string now = record::system::tools::GetDatetimeStr(std::chrono::system_clock::now());
  const fs::path kept = dir.path() / "upload" / ".rom" / now.substr(0, 10) / "update.bin";
  std::error_code ec;
  if (failure.empty() && fs::file_size(kept, ec) != s.mib * kMiB) {
    failure = "the kept image is not whole: " + kept.string();
  }

  std::printf("image %llu MiB to %d recorders %s in %.1f s\n",
              static_cast<unsigned long long>(s.mib), i,
              s.via_route ? "through the web route" : "from the helper", seconds);
  std::printf("resident before %.1f MiB, peak %.1f MiB, above %.1f MiB (limit %llu MiB)\n",
              static_cast<double>(idle) / kMiB, static_cast<double>(peak) / kMiB,
              static_cast<double>(above) / kMiB, static_cast<unsigned long long>(s.limit_mib));
  if (!failure.empty()) std::printf("update failed: %s\n", failure.c_str());

  server.reset();
  (void)pool->Del("user:token:" + token);
  rt::DeleteKeys(*pool, ns);
  ::close(control_pipe[1]);
  ::waitpid(child, nullptr, 0);
  return !failure.empty() || above > s.limit_mib * kMiB ? 1 : 0;
}
