// Recorders through the whole binary on 28888 and its 5 s status pass: a recorder that restarts
// while it answers, alone and while a block of classrooms loses its power.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/session.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tools/codes/md5.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeRecorder;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

constexpr int kPort = 28888;
constexpr int kPoweredOff = 20;

nlohmann::json recordStatus(int state) {
  return nlohmann::json{{"recordStatus", state}, {"recordTime", 0}};
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.WriteConfig("config.yaml", WebConfig(box_));
    server_ = box_.Start();
    ASSERT_EQ(WaitForWeb("/site/login").status, 204) << server_->Stderr();
    ASSERT_TRUE(session_.Ok());
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
    }
  }

  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    HttpReply r =
        Call(kPort, "POST", path,
             {{"Token", session_.Token()}, {"Content-Type", "application/json"}}, body.dump());
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // A recorder on ip:80 that keeps its logins of "admin"/"pw" as a real one does and
  // answers the status record_status while logged in.
  static std::unique_ptr<FakeRecorder> Recorder(const std::string& ip, int record_status) {
    auto r = std::make_unique<FakeRecorder>(ip, 80);
    r->KeepLogins(tools::codes::Md5("admin"), tools::codes::Md5("pw"));
    r->AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", recordStatus(record_status));
    r->AnswerLoggedIn("/sdk/CheckSysAlive", 1);
    r->AnswerLoggedIn("/sdk/SetSysHostName", 1);
    return r;
  }

  void AddDevice(const std::string& ip, int n) {
    nlohmann::json added = Post("/devices/add", {{"ip", ip},
                                                 {"name", fmt::format("教室 {}", n)},
                                                 {"dev_id", std::to_string(7000 + n)},
                                                 {"position", ""},
                                                 {"username", "admin"},
                                                 {"password", "pw"}});
    ASSERT_EQ(added.value("status", -1), 0) << ip << " " << added;
  }

  // The listed status of each device, by IP.
  std::map<std::string, int> Statuses() {
    std::map<std::string, int> out;
    nlohmann::json list = Post("/devices/list", {{"limit", 100}});
    for (const auto& row : list["data"]["list"]) {
      out[row.value("ip", "")] = row.value("status", -2);
    }
    return out;
  }

  // Watches the rebooted recorder's status in the list until it reads want and then for
  // another two passes; every status it read on the way.
  std::vector<int> Watch(const std::string& ip, int want, std::chrono::seconds within) {
    std::vector<int> seen;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> read;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (read ? now - *read > 10s : now - start > within) break;
      std::map<std::string, int> statuses = Statuses();
      auto it = statuses.find(ip);
      if (it == statuses.end()) {  // the list failed: read again
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const int status = it->second;
      if (seen.empty() || seen.back() != status) seen.push_back(status);
      if (status == want && !read) read = now;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  Sandbox box_;
  std::unique_ptr<support::Process> server_;
  Session session_{"recorder", 4'300'000'000 + ::getpid()};
};

// The recorder restarts and forgets the server's login, then answers every call with -50
// until a new login. The pass after that logs it in again and reads its state, so the list
// never shows it offline; the same while twenty other recorders lose their power at the moment
// it restarts (each of them holding its probe until the time-out).
TEST_F(RecorderTest, ARebootedRecorderReadsItsStateAtTheNextPass) {
  const std::string ip = "127.0.50.1";
  auto rebooted = Recorder(ip, 1);
  std::vector<std::unique_ptr<FakeRecorder>> block;
  ASSERT_NO_FATAL_FAILURE(AddDevice(ip, 0));
  for (int n = 1; n <= kPoweredOff; ++n) {
    block.push_back(Recorder(fmt::format("127.0.50.{}", 1 + n), 2));
    ASSERT_NO_FATAL_FAILURE(AddDevice(block.back()->host(), n));
  }
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        auto statuses = Statuses();
        if (statuses.size() != 1 + kPoweredOff || statuses[ip] != 1) return false;
        for (const auto& r : block) {
          if (statuses[r->host()] != 2) return false;
        }
        return true;
      },
      30s))
      << server_->Stderr();

  struct Case {
    const char* what;
    bool power_cut;
    int state_after;  // a restarted recorder has stopped recording, or records again
  };
  const Case cases[] = {{"alone", false, 0}, {"while the block loses its power", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.power_cut) {
      for (const auto& r : block) r->Silent(true);
    }
    rebooted->AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", recordStatus(c.state_after));
    rebooted->ClearRequests();
    rebooted->Reboot();
    // The next pass starts within 5 s; with the block silent it ends after their 5 s
    // time-out, and the pass before may have run as long, so that a tick was skipped.
    const std::vector<int> seen = Watch(ip, c.state_after, 20s);
    EXPECT_EQ(seen, (std::vector<int>{c.power_cut ? 0 : 1, c.state_after})) << server_->Stderr();

    // Refused, logged in again once and asked again: one probe of one pass.
    const std::vector<fakes::RecordedRequest> calls = rebooted->Requests();
    auto login = std::find_if(calls.begin(), calls.end(),
                              [](const auto& r) { return r.path == "/sdk/LoginSystem"; });
    ASSERT_TRUE(login != calls.end() && login != calls.begin() && login + 1 != calls.end());
    EXPECT_EQ((login - 1)->path, "/sdk/GetRecordStatus");
    EXPECT_EQ((login + 1)->path, "/sdk/GetRecordStatus");
    EXPECT_EQ(rebooted->Requests("/sdk/LoginSystem").size(), 1u);
  }
  // The powered-off recorders read offline meanwhile.
  auto statuses = Statuses();
  for (const auto& r : block) EXPECT_EQ(statuses[r->host()], -1) << r->host();
}

}  // namespace
}  // namespace tests::e2e
