// How long one device-status pass takes: the Helper's RefreshDeviceStatus
// over N devices on fake recorders (127.0.0.1, a port each), all answering,
// then with some of them refusing connections. Each case is timed cold (an
// empty registry: every recorder logs in) and warm (the registry's clients
// logged in, as on every pass after the first). See README.md.
//
//   status_bench [--devices N] [--refusing R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/model.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/db/db.h"
#include "tools/recorddevice/mapper.h"

namespace {

namespace model = internal::model;
namespace rt = platform::redis::testing;
using namespace std::chrono;

constexpr char kUserMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kPassMd5[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";

struct Settings {
  int devices = 1000;
  int refusing = 100;
  std::string engine = "postgres";
};

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--devices") {
      s.devices = std::atoi(argv[i + 1]);
    } else if (flag == "--refusing") {
      s.refusing = std::atoi(argv[i + 1]);
    } else if (flag == "--engine") {
      s.engine = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  return s;
}

// A loopback port nobody listens on: connections to it are refused at once.
std::string RefusingAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
}

struct Pass {
  double ms = 0;
  int wrong = 0;  // devices whose stored status is not the expected one
  std::string error;
};

Pass Run(internal::helper::Helper& helper, internal::dao::Dao& dao,
         const std::vector<model::Device>& rows, const std::vector<int>& expected) {
  Pass p;
  const auto start = steady_clock::now();
  if (auto err = helper.RefreshDeviceStatus()) p.error = err.Message();
  p.ms = duration<double, std::milli>(steady_clock::now() - start).count();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (dao.GetDeviceState(rows[i].ID) != expected[i]) ++p.wrong;
  }
  return p;
}

void Print(const char* name, const Pass& p) {
  std::printf("%-34s %8.1f ms, wrong status %d%s%s\n", name, p.ms, p.wrong,
              p.error.empty() ? "" : ", error: ", p.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  platform::log::SetLevel(platform::log::Level::kWarning);
  platform::log::SetSink([](std::string_view) {});

  std::vector<std::unique_ptr<tests::fakes::FakeRecorder>> fakes;
  for (int i = 0; i < s.devices; ++i) {
    auto f = std::make_unique<tests::fakes::FakeRecorder>();
    f->AcceptLogin(kUserMd5, kPassMd5, fmt::format("tok-{}", i));
    f->Answer("/sdk/GetRecordStatus", 1, "", nlohmann::json{{"recordStatus", 1}});
    fakes.push_back(std::move(f));
  }

  tests::support::db::Database database(s.engine, true);
  auto& engine = database.engine_handle();
  auto pool = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("status_bench");
  auto dao = std::make_shared<internal::dao::Dao>(
      engine, pool, std::make_shared<platform::taskqueue::Client>(pool, ns));
  for (int i = 0; i < s.devices; ++i) {
    if (auto err = dao->CreateDevice({.Name = fmt::format("r{}", i),
                                      .IP = fakes[i]->Address(),
                                      .DeviceID = std::to_string(100000 + i),
                                      .Username = kUserMd5,
                                      .Password = kPassMd5})) {
      std::fprintf(stderr, "create device: %s\n", err.Message().c_str());
      return 1;
    }
  }
  // Ids of their own: the status keys are shared with everything else on
  // the Redis server.
  const int64_t base = 800000000 + (::getpid() % 100000) * 10000;
  (void)engine.Exec("UPDATE devices SET id = id + ?", {base});
  auto rows = dao->CurrentDeviceList({}, true);
  if (!rows || static_cast<int>(rows->size()) != s.devices) {
    std::fprintf(stderr, "device rows not as written\n");
    return 1;
  }

  std::printf("%d devices on fake recorders, engine %s\n", s.devices, s.engine.c_str());
  std::vector<int> expected(rows->size(), 1);
  {
    tools::recorddevice::Mapper mapper;
    internal::helper::Helper helper(dao, {.mapper = &mapper});
    Print("all answering, cold", Run(helper, *dao, *rows, expected));
    Print("all answering, warm", Run(helper, *dao, *rows, expected));
  }

  // Every tenth device (up to R of them) now sits on a port that refuses.
  int moved = 0;
  const size_t step = s.refusing > 0 ? std::max(1, s.devices / s.refusing) : rows->size();
  for (size_t i = 0; i < rows->size() && moved < s.refusing; i += step) {
    auto& row = (*rows)[i];
    row.IP = RefusingAddress();
    (void)dao->UpdateDeviceIP(row.ID, row.IP);
    expected[i] = -1;
    ++moved;
  }
  {
    tools::recorddevice::Mapper mapper;
    internal::helper::Helper helper(dao, {.mapper = &mapper});
    const std::string name = fmt::format("{} refusing, cold", moved);
    Print(name.c_str(), Run(helper, *dao, *rows, expected));
    const std::string warm = fmt::format("{} refusing, warm", moved);
    Print(warm.c_str(), Run(helper, *dao, *rows, expected));
  }

  for (const auto& row : *rows) (void)pool->Del(fmt::format("device:status:{}", row.ID));
  rt::DeleteKeys(*pool, ns);
  return 0;
}
