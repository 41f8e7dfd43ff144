// Binding and sharing end to end: the web routes, the real task server on the test Redis, the
// fake netdisk, and the database of each engine. No token reaches a payload, a reply or a
// log line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/stores.h"
#include "api/testing.h"
#include "api/web_server.h"
#include "internal/constants/constants.h"
#include "internal/helper/helper_testing.h"
#include "internal/tasks/tasks.h"
#include "platform/redis/testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace api {
namespace {

namespace nd = tests::fakes::netdisk;
using namespace std::chrono_literals;
using internal::helper::testing::NetdiskDbTest;
using internal::model::Course;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

constexpr uint64_t kMiB = 1 << 20;

nlohmann::json body(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class ShareRoutesTest : public NetdiskDbTest {
 protected:
  void SetUp() override {
    NetdiskDbTest::SetUp();
    if (HasFatalFailure()) return;
    sessions_ = std::make_shared<testing::RedisSessionStore>(redis());
    prefix_ = platform::redis::testing::UniquePrefix("share");
    for (const char* name : {"own", "other"}) {
      auto user = testing::User(NewUser(), name, "9006");
      user.Sn = name == std::string("own") ? "T1" : "T2";
      users_[name] = user;
      ASSERT_FALSE(sessions_->Put(prefix_ + name, user));
    }
    server_ = std::make_unique<testing::ServingWebServer>(
        std::make_shared<DaoSessionStore>(dao()), std::make_shared<DaoAuditSink>(dao()), helper(),
        WebServer::Options{.upload_root = scratch() / "upload", .ftp_root = ftp_root()});
    ASSERT_TRUE(server_->ok());
    StartTasks();
  }
  void TearDown() override {
    server_.reset();
    tasks_.reset();
    for (const auto& [name, user] : users_) (void)redis()->Del("user:token:" + prefix_ + name);
    NetdiskDbTest::TearDown();
  }

  // The task service as the entry starts it, on the Dao's queue.
  void StartTasks() {
    internal::tasks::TaskWatcherOptions o;
    o.redis = platform::redis::testing::ServerOptions();
    o.key_namespace = queue().key_namespace();
    o.refresh_status = [] { return platform::Error(); };
    // The upload job's one retry, 3 s after a failed try instead of the queue's 10 s and more.
    o.retry_delay = [](int, const platform::Error&, const platform::taskqueue::Task&) {
      return std::chrono::milliseconds(3s);
    };
    tasks_ = std::make_unique<internal::tasks::TaskWatcher>(helper(), o);
    ASSERT_TRUE(tasks_->Init());
    tasks_->Run();
  }

  HttpReply Post(const std::string& user, const std::string& path, const nlohmann::json& req) {
    HttpReply r = Call(server_->port(), "POST", path, {{"Token", prefix_ + user}},
                       req.is_null() ? "{}" : req.dump());
    replies_.push_back(r.body);
    return r;
  }
  int64_t ID(const std::string& user) { return users_.at(user).ID; }
  nlohmann::json Share(const std::string& user, const Course& c) {
    ShareKey(c.SN, ID(user));
    return body(Post(user, "/record/share", {{"record_id", c.SN}, {"expired_day", 7}}));
  }
  nlohmann::json Status(const std::string& user, const Course& c) {
    return body(Post(user, "/record/share-status", {{"record_id", c.SN}}));
  }
  // Polls the share's state until it is no longer queued or uploading; that answer.
  nlohmann::json Settled(const std::string& user, const Course& c) {
    nlohmann::json last;
    tests::support::WaitUntil(
        [&] {
          last = Status(user, c);
          int s = last["data"].value("status", -1);
          return s != 1 && s != 2;
        },
        60s);
    return last;
  }
  void BindOwn() {
    auto bound = Post("own", "/site/baidu-auth",
                      {{"code", netdisk().IssueCode({"王老师", "wang-pan", "https://a/w.png", 77})},
                       {"redirect_uri", "https://front/cb"}});
    ASSERT_EQ(body(bound)["data"],
              (nlohmann::json{{"baidu_name", "王老师"}, {"avatar_url", "https://a/w.png"}}))
        << bound.body;
  }

  tests::support::LogCapture log_;
  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::string prefix_;
  std::map<std::string, internal::protocol::SiteLoginResponseUser> users_;
  std::unique_ptr<testing::ServingWebServer> server_;
  std::unique_ptr<internal::tasks::TaskWatcher> tasks_;
  std::vector<std::string> replies_;
};

TEST_P(ShareRoutesTest, BindShareAndReportThroughTheRoutes) {
  const Course course = AddCourse("T1", {{"a.mp4", 5 * kMiB}, {"b.mp4", 100}});

  // Not bound: the info says so, and a share is refused before any file is looked at.
  EXPECT_EQ(body(Post("own", "/site/baidu-info", {}))["data"],
            (nlohmann::json{{"need_bind", true}}));
  EXPECT_EQ(Share("own", course),
            (nlohmann::json{{"message", "服务器内部错误: 未绑定百度网盘账号"}, {"status", 1}}));
  // Another teacher's course is refused as on every course route.
  EXPECT_EQ(Share("other", course), (nlohmann::json{{"message", "禁止访问"}, {"status", 7}}));
  EXPECT_EQ(Status("other", course), (nlohmann::json{{"message", "禁止访问"}, {"status", 7}}));

  BindOwn();
  auto info = body(Post("own", "/site/baidu-info", {}))["data"];
  EXPECT_EQ(info["need_bind"], false);
  EXPECT_EQ(info["info"]["baidu_name"], "王老师");
  EXPECT_EQ(info["info"]["uk"], 77);

  EXPECT_EQ(Share("own", course)["data"], (nlohmann::json{{"status", 1}}));
  auto done = Settled("own", course);
  const std::string dir = std::filesystem::path(course.Medias[0].Path).parent_path().filename();
  EXPECT_EQ(
      done["data"],
      (nlohmann::json{{"path", "/录播管理平台/" + dir + "/a.mp4，/录播管理平台/" + dir + "/b.mp4"},
                      {"status", 3}}))
      << done.dump();
  EXPECT_EQ(Status("own", course)["data"], (nlohmann::json{{"status", 0}}));

  // All uploaded and still there: 3 at once, nothing queued.
  const size_t precreates = netdisk().http().Requests(nd::kFilePath).size();
  EXPECT_EQ(Share("own", course)["data"], (nlohmann::json{{"status", 3}}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(netdisk().http().Requests(nd::kFilePath).size(), precreates);

  // A file deleted on the netdisk goes again.
  auto rows = dao()->RecordDetailWithUpload(ID("own"), course.SN);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(netdisk().DeleteFile(std::stoull(rows->Medias[0].Uploads[0].Fsid)));
  EXPECT_EQ(Share("own", course)["data"], (nlohmann::json{{"status", 1}}));
  EXPECT_EQ(Settled("own", course)["data"]["status"], 3);
  EXPECT_EQ(netdisk().Files().size(), 2u);

  // A record at 2: answered, nothing queued.
  const size_t tasks = UploadTasks().size();
  ASSERT_FALSE(dao()->SaveShareRecord(ShareKey(course.SN, ID("own")),
                                      {.Status = 2, .RecordSN = course.SN, .UserId = ID("own")}));
  EXPECT_EQ(Share("own", course)["data"], (nlohmann::json{{"status", 2}}));
  EXPECT_EQ(UploadTasks().size(), tasks);
  ASSERT_EQ(*redis()->Del(ShareKey(course.SN, ID("own"))), 1);

  // An upload that fails once: the share reads uploading until the queue's retry has sent
  // the file, then finished.
  const Course retried = AddCourse("T1", {{"c.mp4", 10}});
  netdisk().Inject(nd::kUploadPath, nd::FakeNetdisk::Errno(31064, "path error"), 1);
  EXPECT_EQ(Share("own", retried)["data"], (nlohmann::json{{"status", 1}}));
  const std::string retried_dir =
      std::filesystem::path(retried.Medias[0].Path).parent_path().filename();
  EXPECT_EQ(Settled("own", retried)["data"],
            (nlohmann::json{{"path", "/录播管理平台/" + retried_dir + "/c.mp4"}, {"status", 3}}));
  EXPECT_EQ(Status("own", retried)["data"], (nlohmann::json{{"status", 0}}));
  EXPECT_EQ(netdisk().Files().size(), 3u);

  // Unbinding: the info asks to bind again.
  EXPECT_EQ(body(Post("own", "/site/baidu-unbind", {}))["status"], 0);
  EXPECT_EQ(body(Post("own", "/site/baidu-info", {}))["data"],
            (nlohmann::json{{"need_bind", true}}));

  // The audited routes wrote their rows.
  auto audit = dao()->LogList(internal::dao::LogQuery{.Limit = 100});
  ASSERT_TRUE(audit);
  std::map<std::string, int> actions;
  for (const auto& row : audit->List) ++actions[row.Action];
  EXPECT_EQ(actions["绑定百度账户"], 1);
  EXPECT_EQ(actions["解绑百度账号"], 1);
  EXPECT_GE(actions["上传录播文件到百度网盘"], 4);

  // No token in a queued payload, a reply or a log line.
  std::vector<std::string> tokens = netdisk().AccessTokens();
  for (const auto& t : netdisk().RefreshTokens()) tokens.push_back(t);
  for (const auto& task : queue().Tasks()) {
    if (task.type == internal::constants::kTaskBaiduRefreshToken) continue;  // it needs its own
    for (const auto& t : tokens) {
      EXPECT_EQ(task.payload.find(t), std::string::npos) << task.payload;
      EXPECT_EQ(task.last_error.find(t), std::string::npos) << task.last_error;
    }
  }
  for (const auto& r : replies_) {
    for (const auto& t : tokens) EXPECT_EQ(r.find(t), std::string::npos) << r;
  }
  bool logged_upload = false;
  for (const auto& line : log_.Lines()) {
    logged_upload = logged_upload || line.find("msg=\"upload file: ") != std::string::npos;
    for (const auto& t : tokens) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
  EXPECT_TRUE(logged_upload);
}

TEST_P(ShareRoutesTest, AJobQueuedBeforeARestartRunsAfterIt) {
  BindOwn();
  const Course course = AddCourse("T1", {{"a.mp4", kMiB}});
  tasks_.reset();  // the server goes down with the job queued
  EXPECT_EQ(Share("own", course)["data"], (nlohmann::json{{"status", 1}}));
  std::this_thread::sleep_for(1500ms);  // past the job's due time, nobody to run it
  EXPECT_EQ(Status("own", course)["data"], (nlohmann::json{{"status", 1}}));
  ASSERT_NO_FATAL_FAILURE(StartTasks());
  EXPECT_EQ(Settled("own", course)["data"]["status"], 3);
  EXPECT_EQ(netdisk().Files().size(), 1u);
}

QUARN_DB_ENGINES(ShareRoutesTest);

}  // namespace
}  // namespace api
