// The whole binary against the fake netdisk: a plain http:// address to a real host refused at
// start, and a course bound, shared across a restart and reported, with no token on stderr.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/protocol/protocol.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tests/e2e/sandbox.h"
#include "tests/fakes/netdisk/fake_netdisk.h"
#include "tests/support/db/db.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
namespace nd = tests::fakes::netdisk;
using namespace std::chrono_literals;
using tools::api::testing::Call;

std::string NetdiskConfig(const std::string& base, const std::string& rest) {
  return fmt::format(
      "netdisk:\n  appKey: test-app-key\n  secretKey: test-secret-key\n  signKey: sign-1\n"
      "  oauthUrl: {}\n  restUrl: {}\n  uploadUrl: {}\n",
      base, rest, base);
}

TEST(NetdiskStartupTest, PlainHTTPToARealHostEndsTheStart) {
  Sandbox box;
  box.WriteConfig("config.yaml",
                  MinimalConfig() + NetdiskConfig("http://127.0.0.1:1", "http://pan.example.com"));
  auto p = box.Start();
  EXPECT_EQ(p->Wait(60s), 1);
  EXPECT_NE(p->Stderr().find("level=fatal msg=\"new netdisk client error: netdisk.restUrl: http:// "
                             "is accepted only for a loopback host, not pan.example.com; use "
                             "https://\""),
            std::string::npos)
      << p->Stderr();
}

class NetdiskBinaryTest : public ::testing::Test {
 protected:
  NetdiskBinaryTest() : db_("mysql", false) {}

  void SetUp() override {
    fs::create_directories(box_.root() / "ftp");
    fs::create_directories(box_.root() / "upload");
    const std::string ftp = (box_.root() / "ftp").string();
    box_.WriteConfig("config.yaml",
                     "project:\n  env: test\n  uploadPath: " + (box_.root() / "upload").string() +
                         "\nftp:\n  path: " + ftp + "\n  requestPath: " + ftp + "\n" +
                         DataConfig(db_) + BusConfig() +
                         NetdiskConfig(fake_.BaseURL(), fake_.BaseURL()));
    redis_ = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
    user_ = internal::protocol::SiteLoginResponseUser{
        .ID = 4'000'000'000 + ::getpid(), .PrivilegeList = "9006", .Name = "王老师", .Sn = "T1"};
    token_ = platform::redis::testing::UniquePrefix("nd") + "wang";
    ASSERT_TRUE(redis_->Do(
        {"SET", "user:token:" + token_, internal::protocol::ToJSON(user_), "EX", "3600"}));
  }
  void TearDown() override {
    // The refreshes the binds queued, due in a month, go with the test.
    platform::taskqueue::Client queue(redis_, "tolvane:tq:");
    if (auto ids = redis_->Do({"SMEMBERS", internal::constants::GetBaiduRefreshTasks(user_.ID)})) {
      for (const auto& id : ids->elements) (void)queue.Delete(id.str);
    }
    (void)redis_->Do({"DEL", "user:token:" + token_, internal::constants::GetBaiduToken(user_.ID),
                      internal::constants::GetBaiduRefresh(user_.ID),
                      internal::constants::GetBaiduRefreshTasks(user_.ID)});
    for (const auto& sn : courses_) {
      (void)redis_->Del(internal::constants::GetCourseShare(sn, user_.ID));
    }
  }

  std::unique_ptr<support::Process> Start() {
    auto p = box_.Start();
    EXPECT_EQ(WaitForWeb("/site/login").status, 204) << p->Stderr();
    return p;
  }
  void Stop(std::unique_ptr<support::Process>& p) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
    stderr_ += p->Stderr();
  }
  nlohmann::json Post(const std::string& path, const nlohmann::json& req) {
    auto r = Call(28888, "POST", path, {{"Token", token_}}, req.dump());
    replies_ += r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // A catalogued lesson of the session's teacher with media files a.mp4, b.mp4 ... of size
  // bytes each.
  std::string AddCourse(const std::string& name, uint64_t size, int files = 1) {
    const fs::path dir = box_.root() / "ftp" / ("g1_math_wang_T1_" + name);
    fs::create_directories(dir);
    internal::dao::Dao dao(db_.engine_handle(), redis_,
                           std::make_shared<platform::taskqueue::Client>(redis_, "unused:"),
                           box_.root() / "ftp");
    const std::string sn = name + std::to_string(::getpid());
    internal::model::Course c{.SN = sn,
                              .Name = "math",
                              .TeacherSN = "T1",
                              .JSONPath = (dir / "meta.json").string(),
                              .StartedAt = std::chrono::system_clock::now(),
                              .MediasCount = files};
    for (int i = 0; i < files; ++i) {
      const fs::path file = dir / fmt::format("{}.mp4", static_cast<char>('a' + i));
      std::ofstream(file, std::ios::binary) << std::string(size, 'x');
      c.Medias.push_back({.Channel = fmt::format("ch{}", i + 1),
                          .Path = file.string(),
                          .Size = static_cast<int64_t>(size),
                          .StartedAt = c.StartedAt});
    }
    EXPECT_FALSE(dao.SaveCourse("", c));
    courses_.push_back(sn);
    return sn;
  }
  int Settled(const std::string& sn, std::chrono::milliseconds wait = 60s) {
    int status = -1;
    support::WaitUntil(
        [&] {
          status = Post("/record/share-status", {{"record_id", sn}})["data"].value("status", -1);
          return status != 1 && status != 2;
        },
        wait);
    return status;
  }
  // The upload jobs of the course's shares, as the queue holds them.
  std::vector<platform::taskqueue::TaskInfo> UploadJobs(const std::string& sn) {
    const std::string prefix = "tolvane:tq:task:";
    platform::taskqueue::Client queue(redis_, "tolvane:tq:");
    std::vector<platform::taskqueue::TaskInfo> jobs;
    for (const auto& [key, value] : platform::redis::testing::ValuesUnder(*redis_, prefix)) {
      if (value.find("\"record_sn\":\"" + sn + "\"") == std::string::npos) continue;
      auto info = queue.GetTaskInfo(key.substr(prefix.size()));
      if (info && info->type == internal::constants::kTaskBaiduUploadFile) jobs.push_back(*info);
    }
    return jobs;
  }
  // The upload job of the course's share; nullopt once it is gone.
  std::optional<platform::taskqueue::TaskInfo> UploadJob(const std::string& sn) {
    auto jobs = UploadJobs(sn);
    if (jobs.empty()) return std::nullopt;
    return jobs.front();
  }
  // Bound, the course shared, and its job's first try failed: the queue will try it again.
  void FirstTryFailed(const std::string& sn) {
    EXPECT_EQ(Post("/site/baidu-auth",
                   {{"code", fake_.IssueCode({"王老师", "wang", "https://a/w.png", 5})},
                    {"redirect_uri", "oob"}})["data"]["baidu_name"],
              "王老师");
    EXPECT_EQ(Post("/record/share", {{"record_id", sn}})["data"]["status"], 1);
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          auto job = UploadJob(sn);
          return job && job->state == platform::taskqueue::TaskState::kRetry;
        },
        30s));
  }
  // Every answer of share-status from now until a final one, then the answer after it.
  std::vector<int> StatusesToTheEnd(const std::string& sn, nlohmann::json* final_reply) {
    std::vector<int> seen;
    support::WaitUntil(
        [&] {
          auto reply = Post("/record/share-status", {{"record_id", sn}});
          seen.push_back(reply["data"].value("status", -1));
          if (seen.back() != 1 && seen.back() != 2) *final_reply = reply;
          return seen.back() != 1 && seen.back() != 2;
        },
        60s);
    seen.push_back(Post("/record/share-status", {{"record_id", sn}})["data"].value("status", -1));
    return seen;
  }
  // A bound account and a course whose share is uploading, its one block held by the netdisk.
  std::string UploadingShare(std::unique_ptr<support::Process>& server, const std::string& name) {
    server = Start();
    EXPECT_EQ(Post("/site/baidu-auth",
                   {{"code", fake_.IssueCode({"王老师", "wang", "https://a/w.png", 5})},
                    {"redirect_uri", "oob"}})["data"]["baidu_name"],
              "王老师");
    const std::string sn = AddCourse(name, 1000);
    fake_.HoldUploads(20s);
    EXPECT_EQ(Post("/record/share", {{"record_id", sn}})["data"]["status"], 1);
    EXPECT_TRUE(support::WaitUntil([&] { return fake_.UploadsInFlight() == 1; }, 20s));
    EXPECT_EQ(Post("/record/share-status", {{"record_id", sn}})["data"]["status"], 2);
    return sn;
  }

  Sandbox box_;
  support::db::Database db_;
  nd::FakeNetdisk fake_;
  std::shared_ptr<platform::redis::Pool> redis_;
  internal::protocol::SiteLoginResponseUser user_;
  std::string token_;
  std::vector<std::string> courses_;
  std::string stderr_, replies_;
};

TEST_F(NetdiskBinaryTest, BindShareAcrossARestartAndReport) {
  auto server = Start();
  auto bound =
      Post("/site/baidu-auth", {{"code", fake_.IssueCode({"王老师", "wang", "https://a/w.png", 5})},
                                {"redirect_uri", "oob"}});
  ASSERT_EQ(bound["data"]["baidu_name"], "王老师") << bound.dump();
  ASSERT_EQ(Post("/site/baidu-info", {})["data"]["need_bind"], false);

  const std::string first = AddCourse("c1", 5 << 20);
  ASSERT_EQ(Post("/record/share", {{"record_id", first}})["data"]["status"], 1);
  EXPECT_EQ(Settled(first), 3);
  ASSERT_EQ(fake_.Files().size(), 1u);
  EXPECT_EQ(fake_.Files()[0].path, "/录播管理平台/g1_math_wang_T1_c1/a.mp4");

  // Queued, and the server goes down before the job is due: it runs after the restart.
  const std::string second = AddCourse("c2", 1000);
  ASSERT_EQ(Post("/record/share", {{"record_id", second}})["data"]["status"], 1);
  Stop(server);
  server = Start();
  EXPECT_EQ(Settled(second), 3);
  EXPECT_EQ(fake_.Files().size(), 2u);
  Stop(server);

  for (const auto& t : fake_.AccessTokens()) {
    EXPECT_EQ(stderr_.find(t), std::string::npos) << t;
    EXPECT_EQ(replies_.find(t), std::string::npos) << t;
  }
  for (const auto& t : fake_.RefreshTokens()) EXPECT_EQ(stderr_.find(t), std::string::npos) << t;
  EXPECT_EQ(stderr_.find("test-secret-key"), std::string::npos);
  EXPECT_NE(stderr_.find("msg=\"upload file: "), std::string::npos) << stderr_;
}

// SIGTERM while a share uploads: the job gets its grace, is handed back as not run, and the
// next start finishes the share at once; no run of it counted as failed.
TEST_F(NetdiskBinaryTest, SigtermHandsARunningUploadBackForTheNextStart) {
  std::unique_ptr<support::Process> server;
  const std::string sn = UploadingShare(server, "term");
  const auto job = UploadJob(sn);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, platform::taskqueue::TaskState::kActive);
  EXPECT_EQ(job->retried, 0);

  Stop(server);
  EXPECT_NE(stderr_.find(fmt::format("[TASKQUEUE] task {} ({}) still running at shutdown; handed "
                                     "back to its queue",
                                     job->id, job->type)),
            std::string::npos)
      << stderr_;
  auto back = UploadJob(sn);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, platform::taskqueue::TaskState::kPending);
  EXPECT_EQ(back->retried, 0);
  EXPECT_EQ(back->last_error, "");

  fake_.HoldUploads(0ms);
  server = Start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Settled(sn), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(UploadJob(sn));
  ASSERT_EQ(fake_.Files().size(), 1u);
  Stop(server);
  // No run of the job failed: the one after the restart came at once, not after the lease.
  EXPECT_EQ(stderr_.find(fmt::format("task {} ({}) failed", job->id, job->type)), std::string::npos)
      << stderr_;
}

// A first try that fails is not the share's end: the share reads uploading until the retry
// has sent what was missing, sharing again meanwhile queues nothing, and the netdisk gets
// every file once.
TEST_F(NetdiskBinaryTest, AShareWhoseFirstTryFailsEndsFinishedOnTheRetry) {
  auto server = Start();
  const std::string sn = AddCourse("retry", 1000, 3);
  // The first of the three precreates is refused.
  fake_.Inject(nd::kFilePath, nd::FakeNetdisk::Errno(31364, "busy"), 1);
  FirstTryFailed(sn);
  EXPECT_EQ(fake_.Files().size(), 2u);  // the two on their way finished
  EXPECT_EQ(Post("/record/share", {{"record_id", sn}})["data"]["status"], 2);
  EXPECT_EQ(UploadJobs(sn).size(), 1u);

  nlohmann::json finished;
  const auto seen = StatusesToTheEnd(sn, &finished);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<int>(seen.end() - 2, seen.end()), (std::vector<int>{3, 0}));
  for (size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i], 2) << i;
  EXPECT_EQ(finished["data"].value("path", ""),
            "/录播管理平台/g1_math_wang_T1_retry/a.mp4，/录播管理平台/g1_math_wang_T1_retry/"
            "b.mp4，/录播管理平台/g1_math_wang_T1_retry/c.mp4");
  std::map<std::string, int> creates, blocks;
  for (const auto& u : fake_.Uploads()) creates[u.path] += u.created;
  for (const auto& r : fake_.http().Requests(nd::kUploadPath)) {
    auto path = r.query.find("path");
    if (path != r.query.end()) ++blocks[path->second];
  }
  const std::map<std::string, int> once = {{"/录播管理平台/g1_math_wang_T1_retry/a.mp4", 1},
                                           {"/录播管理平台/g1_math_wang_T1_retry/b.mp4", 1},
                                           {"/录播管理平台/g1_math_wang_T1_retry/c.mp4", 1}};
  EXPECT_EQ(creates, once);
  EXPECT_EQ(blocks, once);
  EXPECT_EQ(fake_.Files().size(), 3u);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Post("/record/share-status", {{"record_id", sn}})["data"]["status"], 0);
  Stop(server);
}

// Both tries fail: the share reads uploading between them and failed once, after the last.
TEST_F(NetdiskBinaryTest, AShareWhoseBothTriesFailReadsFailedOnce) {
  auto server = Start();
  const std::string sn = AddCourse("refused", 1000);
  fake_.Inject(nd::kFilePath, nd::FakeNetdisk::Errno(31364, "too big"), 2);
  FirstTryFailed(sn);
  EXPECT_EQ(fake_.http().Requests(nd::kFilePath).size(), 1u);

  nlohmann::json failed;
  const auto seen = StatusesToTheEnd(sn, &failed);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<int>(seen.end() - 2, seen.end()), (std::vector<int>{4, 0}));
  for (size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i], 2) << i;
  EXPECT_EQ(failed["data"]["reason"], "errno: 31364, 超出分片大小限制, too big");
  EXPECT_EQ(fake_.http().Requests(nd::kFilePath).size(), 2u);
  EXPECT_TRUE(fake_.Files().empty());
  const auto job = UploadJob(sn);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, platform::taskqueue::TaskState::kArchived);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Post("/record/share-status", {{"record_id", sn}})["data"]["status"], 0);
  Stop(server);
  EXPECT_TRUE(*platform::taskqueue::Client(redis_, "tolvane:tq:").Delete(job->id));
}

// After an unbind through the web no token of the account is left in any Redis value.
TEST_F(NetdiskBinaryTest, UnbindLeavesNoNetdiskTokenInRedis) {
  auto server = Start();
  // Tokens no other test has: the whole database is searched for them.
  ASSERT_EQ(Post("/site/baidu-auth",
                 {{"code", fake_.IssueCode({"王老师", "wang", "https://a/w.png", user_.ID})},
                  {"redirect_uri", "oob"}})["data"]["baidu_name"],
            "王老师");
  auto holding = [&] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : platform::redis::testing::ValuesUnder(*redis_, "")) {
      for (const auto& tokens : {fake_.AccessTokens(), fake_.RefreshTokens()}) {
        for (const auto& t : tokens) {
          if (value.find(t) != std::string::npos) keys.push_back(key);
        }
      }
    }
    return keys;
  };
  ASSERT_FALSE(holding().empty());
  EXPECT_EQ(Post("/site/baidu-unbind", {})["status"], 0);
  EXPECT_EQ(holding(), std::vector<std::string>{});
  EXPECT_EQ(Post("/site/baidu-info", {})["data"]["need_bind"], true);
  Stop(server);
}

// SIGTERM while an upload runs: the pid file stays locked until the job has been handed back,
// so an instance started at once finds it held and ends as beside any running instance; one
// started after the first has ended takes over and finishes the share.
TEST_F(NetdiskBinaryTest, ThePidFileStaysLockedUntilTheTasksAreHandedBack) {
  std::unique_ptr<support::Process> server;
  const std::string sn = UploadingShare(server, "lock");
  const std::string pid = std::to_string(server->pid());
  server->Signal(SIGTERM);
  auto second = box_.Start();
  EXPECT_EQ(second->Wait(60s), 0) << second->Stderr();
  const std::string log = second->Stderr();
  EXPECT_NE(log.find("level=error msg=\"[COMM-APP] init pid file failed, Resource temporarily "
                     "unavailable <record app.APP.CreatePid"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("is running now"), std::string::npos) << log;
  EXPECT_NE(log.find("[COMM-APP] application QuarnRecord is shutdown"), std::string::npos) << log;
  EXPECT_EQ(support::ReadFile(box_.PidFile()), pid);

  EXPECT_EQ(server->Wait(30s), 0);
  stderr_ += server->Stderr();
  EXPECT_NE(stderr_.find("still running at shutdown; handed back to its queue"), std::string::npos)
      << stderr_;
  fake_.HoldUploads(0ms);
  server = Start();
  EXPECT_EQ(Settled(sn), 3);
  EXPECT_EQ(fake_.Files().size(), 1u);
  EXPECT_EQ(support::ReadFile(box_.PidFile()), std::to_string(server->pid()));
  Stop(server);
}

// SIGKILL gives the server no say: the job comes back once its lease has run out, as a
// failed run, and the share still ends uploaded.
TEST_F(NetdiskBinaryTest, SigkillRecoversTheUploadAfterTheLease) {
  std::unique_ptr<support::Process> server;
  const std::string sn = UploadingShare(server, "kill");
  server->Signal(SIGKILL);
  server->Wait(30s);
  fake_.HoldUploads(0ms);
  server = Start();
  EXPECT_EQ(Settled(sn, 150s), 3);
  ASSERT_EQ(fake_.Files().size(), 1u);
  Stop(server);
  EXPECT_NE(stderr_.find("task(s) whose server stopped renewing their lease will run again"),
            std::string::npos)
      << stderr_;
}

}  // namespace
}  // namespace tests::e2e
