// The task service: its job server on the test Redis, its status schedule
// on an injected clock, and the status job against real devices.
#include "internal/tasks/tasks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/model.h"
#include "internal/protocol/login.h"
#include "internal/util/ftp_path.h"
#include "platform/config/config.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/internal.h"
#include "platform/taskqueue/taskqueue.h"
#include "platform/text.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/clock.h"
#include "tests/support/db/db.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/wait.h"
#include "tools/recorddevice/mapper.h"

namespace internal::tasks {
namespace {

namespace rt = platform::redis::testing;
namespace tq = platform::taskqueue;
using namespace std::chrono;
using Clock = platform::cron::Clock;

bool WaitFor(const std::function<bool()>& done, milliseconds timeout = 20s) {
  return tests::support::WaitUntil(done, timeout);
}

bool Logged(const tests::support::LogCapture& logs, std::string_view level,
            std::string_view message) {
  const std::string tail = fmt::format("level={} msg={}", level, platform::Quote(message));
  for (const auto& line : logs.Lines()) {
    if (line.ends_with(tail)) return true;
  }
  return false;
}

using tests::support::ManualClock;

TEST(TaskWatcherTest, StatusTicksWhileAPassRunsAreSkipped) {
  tests::support::LogCapture logs;
  platform::log::SetLevel(platform::log::Level::kDebug);
  ManualClock clock;
  std::mutex mu;  // guards release and starts
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ended{0};
  std::vector<Clock::time_point> starts;
  auto started = [&] {
    std::lock_guard lock(mu);
    return starts.size();
  };

  TaskWatcher::Options options;
  options.redis = rt::ServerOptions();
  options.key_namespace = rt::UniquePrefix("tasks");
  options.cron = clock.Options();
  auto runs = std::make_shared<platform::workerpool::Pool>(4);
  options.cron.pool = runs;
  options.refresh_status = [&]() -> platform::Error {
    size_t call = 0;
    {
      std::lock_guard lock(mu);
      starts.push_back(clock.Now());
      call = starts.size();
    }
    switch (call) {
      case 1: {  // outlasts the next two ticks
        std::unique_lock lock(mu);
        cv.wait_for(lock, 20s, [&] { return release; });
        ++ended;
        return {};
      }
      case 2:
        throw std::runtime_error("kaput");
      default:
        return platform::Error("device list unavailable");
    }
  };
  const std::string skipped = "refresh device status skipped: the pass before is still running";
  auto skips = [&] {
    size_t n = 0;
    for (const auto& line : logs.Lines()) n += line.ends_with(platform::Quote(skipped)) ? 1 : 0;
    return n;
  };
  {
    TaskWatcher watcher(nullptr, options);
    ASSERT_TRUE(watcher.Init());
    watcher.Run();
    ASSERT_TRUE(clock.WaitStarted());
    clock.Advance(5s);
    ASSERT_TRUE(WaitFor([&] { return started() == 1; }));
    for (size_t tick = 1; tick <= 2; ++tick) {
      clock.Advance(5s);
      ASSERT_TRUE(WaitFor([&] { return skips() == tick; }));
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(runs->WaitIdle(20s));
    EXPECT_EQ(ended.load(), 1);
    // The pass is over: the next ticks run, a pass that throws included.
    clock.Advance(5s);
    ASSERT_TRUE(WaitFor([&] { return started() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return logs.Contains("panic: kaput"); }));
    clock.Advance(5s);
    ASSERT_TRUE(WaitFor([&] {
      return Logged(logs, "error", "refresh device status error: device list unavailable");
    }));
  }
  EXPECT_EQ(starts, (std::vector<Clock::time_point>{clock.start + 5s, clock.start + 20s,
                                                    clock.start + 25s}));
  EXPECT_EQ(skips(), 2u);
  EXPECT_TRUE(Logged(logs, "debug", skipped));
}

class JobServerTest : public ::testing::Test {
 protected:
  JobServerTest()
      : ns_(rt::UniquePrefix("tasks")),
        pool_(std::make_shared<platform::redis::Pool>(rt::ServerOptions())),
        client_(pool_, ns_) {}
  ~JobServerTest() override { rt::DeleteKeys(*pool_, ns_); }

  TaskWatcher::Options Options() {
    TaskWatcher::Options o;
    o.key_namespace = ns_;
    o.refresh_status = [] { return platform::Error(); };
    return o;
  }
  // The same on the test Redis, given, not read from the configuration.
  TaskWatcher::Options ServerOptions() {
    TaskWatcher::Options o = Options();
    o.redis = rt::ServerOptions();
    return o;
  }
  // A Helper whose store is the test Redis and this queue (no SQL database).
  std::shared_ptr<helper::Helper> RedisHelper() {
    auto dao = std::make_shared<dao::Dao>(tools::db::Engine(), pool_,
                                          std::make_shared<tq::Client>(pool_, ns_));
    return std::make_shared<helper::Helper>(
        dao, helper::HelperOptions{.ftp = util::FTPPath("/nonexistent", "/ftp")});
  }

  std::string ns_;
  std::shared_ptr<platform::redis::Pool> pool_;
  tq::Client client_;
};

TEST_F(JobServerTest, QueuedJobsRunOnTenWorkersOfTheDefaultQueue) {
  // The server's Redis comes from the configuration.
  const auto server = rt::ServerOptions();
  auto& config = platform::config::Global();
  config.Set("redis.address", server.address);
  config.Set("redis.password", server.password);
  config.Set("redis.db", std::to_string(server.db));

  std::mutex mu;  // guards running, most and done
  int running = 0, most = 0, done = 0;
  TaskWatcher watcher(nullptr, Options());
  watcher.comsumer().Handle("test:slow", [&](tq::Context&, const tq::Task& task) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mu);
    --running;
    ++done;
    return task.payload == "fail" ? platform::Error("failed on purpose") : platform::Error();
  });
  ASSERT_TRUE(watcher.Init());
  watcher.Run();

  for (int i = 0; i < 25; ++i) ASSERT_TRUE(client_.Enqueue({"test:slow", "{}"}));
  tq::EnqueueOptions once;
  once.max_retry = 0;
  auto failing = client_.Enqueue({"test:slow", "fail"}, once);
  ASSERT_TRUE(failing);
  tq::EnqueueOptions critical;
  critical.queue = "critical";
  auto elsewhere = client_.Enqueue({"test:slow", "{}"}, critical);
  ASSERT_TRUE(elsewhere);

  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return done == 26;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, 10);
  }
  ASSERT_TRUE(WaitFor([&] {
    auto info = client_.GetTaskInfo(failing->id);
    return info && info->state == tq::TaskState::kArchived;
  }));
  EXPECT_EQ(client_.GetTaskInfo(failing->id)->last_error, "failed on purpose");
  // Only "default" is served.
  auto other = client_.GetTaskInfo(elsewhere->id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state, tq::TaskState::kPending);
}

TEST_F(JobServerTest, AServerThatCannotStartIsLogged) {
  tests::support::LogCapture logs;
  auto options = Options();
  options.redis = rt::ServerOptions();
  options.redis->address = "127.0.0.1:1";
  options.redis->connect_timeout = 500ms;
  TaskWatcher watcher(nullptr, options);
  ASSERT_TRUE(watcher.Init());
  watcher.Run();
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("level=error msg=\"task watcher run error: "); }));
}

TEST_F(JobServerTest, PlatformTokenRefreshJobs) {
  tests::support::LogCapture logs;
  TaskWatcher watcher(RedisHelper(), ServerOptions());
  ASSERT_TRUE(watcher.Init());
  watcher.Run();

  tq::EnqueueOptions once;
  once.max_retry = 1;
  // Not JSON: failed, and retried as its count allows.
  auto broken = client_.Enqueue({"task:user:basic:refresh_token", "not json"}, once);
  ASSERT_TRUE(broken);
  // A session that has ended: the job ends without error and queues nothing.
  protocol::SiteLoginResponse ended;
  ended.Token = "ended-" + rt::UniquePrefix("s");
  ended.User.ID = 7;
  ended.User.BasicToken = "platform-secret";
  auto quiet = client_.Enqueue({"task:user:basic:refresh_token", protocol::ToJSON(ended)}, once);
  ASSERT_TRUE(quiet);

  EXPECT_TRUE(WaitFor([&] {
    auto info = client_.GetTaskInfo(broken->id);
    return info && info->state == tq::TaskState::kRetry && info->retried == 1;
  }));
  EXPECT_FALSE(client_.GetTaskInfo(broken->id)->last_error.empty());
  EXPECT_TRUE(WaitFor([&] { return !client_.GetTaskInfo(quiet->id); }));
  EXPECT_TRUE(Logged(logs, "info", "refresh basic token: 7"));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("platform-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(ended.Token), std::string::npos) << line;
  }
}

TEST_F(JobServerTest, NetdiskJobs) {
  tests::support::LogCapture logs;
  TaskWatcher watcher(RedisHelper(), ServerOptions());
  ASSERT_TRUE(watcher.Init());
  watcher.Run();

  tq::EnqueueOptions once;
  once.max_retry = 1;
  struct Job {
    std::string type, payload;
    bool fails;
  };
  const int64_t user = 900'000'000 + static_cast<int64_t>(std::hash<std::string>()(ns_) % 1000);
  const std::vector<Job> jobs = {
      // Not JSON: failed, and retried as its count allows.
      {"task:user:baidu:refresh_token", "not json", true},
      {"task:user:baidu:upload_file", "[1,", true},
      // Nothing bound: the refresh chain ends quietly, asking the netdisk nothing.
      {"task:user:baidu:refresh_token",
       fmt::format(R"({{"refresh_token":"rt-secret-1","user_id":{}}})", user), false},
      // A share no longer queued: nothing to do. Its token would never be shown.
      {"task:user:baidu:upload_file",
       R"({"status":3,"access_token":"at-secret-1","record_sn":"C1","user_id":7,"medias":null})",
       false},
  };
  std::vector<std::string> ids;
  for (const auto& j : jobs) {
    auto queued = client_.Enqueue({j.type, j.payload}, once);
    ASSERT_TRUE(queued);
    ids.push_back(queued->id);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].fails) {
      EXPECT_TRUE(WaitFor([&] {
        auto info = client_.GetTaskInfo(ids[i]);
        return info && info->state == tq::TaskState::kRetry && info->retried == 1;
      })) << jobs[i].payload;
    } else {
      EXPECT_TRUE(WaitFor([&] { return !client_.GetTaskInfo(ids[i]); })) << jobs[i].payload;
    }
  }
  EXPECT_TRUE(Logged(logs, "info", fmt::format("refresh token: {}", user)));
  EXPECT_TRUE(Logged(logs, "info",
                     R"(upload file: {"status":3,"access_token":"***","record_sn":"C1",)"
                     R"("user_id":7,"medias":null})"));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("rt-secret-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("at-secret-1"), std::string::npos) << line;
  }
}

// An upload job given up on for good leaves its share failed (4) with the reason, never
// uploading (2) until the record runs out; a failure the queue will try again leaves it
// uploading, and a failure is reported once, after the last try.
TEST_F(JobServerTest, AnUploadJobGivenUpOnForGoodFailsItsShare) {
  dao::Dao dao(tools::db::Engine(), pool_, std::make_shared<tq::Client>(pool_, ns_));
  const int64_t user = 910'000'000 + static_cast<int64_t>(std::hash<std::string>()(ns_) % 1000);
  auto share = [&](const std::string& sn) {
    return model::ShareDatum{.Status = 1,
                             .RecordSN = sn,
                             .UserId = user,
                             .Medias = std::vector<model::SimpleMedia>{{.ID = 1, .Path = "/x"}}};
  };
  const std::string crashed = "crashed-" + ns_, refused = "refused-" + ns_,
                    retried = "retried-" + ns_;
  const std::vector<std::string> sns = {crashed, refused, retried};
  std::vector<std::string> keys;
  for (const auto& sn : sns) keys.push_back(constants::GetCourseShare(sn, user));
  tq::EnqueueOptions last_try;
  last_try.max_retry = 0;
  tq::EnqueueOptions two_tries;
  two_tries.max_retry = 1;

  // The crashed server's run had made the share uploading, then died with its lease.
  model::ShareDatum uploading = share(crashed);
  uploading.Status = 2;
  ASSERT_FALSE(dao.SaveShareRecord(keys[0], uploading));
  auto lost =
      client_.Enqueue({"task:user:baidu:upload_file", model::ToJSON(share(crashed))}, last_try);
  ASSERT_TRUE(lost);
  const tq::internal::Keys k(ns_);
  const auto now = tq::Clock::now();
  ASSERT_TRUE(pool_->Eval(
      tq::internal::DequeueScript(),
      {k.Pending("default"), k.Active("default"), k.Scheduled("default"), k.Retry("default")},
      {std::to_string(tq::internal::ToMillis(now)),
       std::to_string(tq::internal::ToMillis(now + 500ms)), "1", k.TaskPrefix(), "crashed"}));
  // Its last try fails in the job itself: nothing bound. So do both tries of the third.
  std::vector<std::string> ids = {lost->id};
  for (const auto& [sn, options] : {std::pair{refused, last_try}, std::pair{retried, two_tries}}) {
    ASSERT_TRUE(dao.SaveShareRecordIfAbsent(constants::GetCourseShare(sn, user), share(sn)));
    auto queued =
        client_.Enqueue({"task:user:baidu:upload_file", model::ToJSON(share(sn))}, options);
    ASSERT_TRUE(queued);
    ids.push_back(queued->id);
  }

  auto options = ServerOptions();
  options.retry_delay = [](int, const platform::Error&, const tq::Task&) { return 1500ms; };
  TaskWatcher watcher(RedisHelper(), options);
  ASSERT_TRUE(watcher.Init());
  watcher.Run();
  // Between the tries the share reads uploading.
  EXPECT_TRUE(WaitFor([&] {
    auto info = client_.GetTaskInfo(ids[2]);
    return info && info->state == tq::TaskState::kRetry;
  }));
  auto between = dao.GetShareRecord(keys[2]);
  ASSERT_TRUE(between && *between);
  EXPECT_EQ((*between)->Status, 2);
  EXPECT_EQ((*between)->Reason, "");
  EXPECT_EQ(client_.GetTaskInfo(ids[2])->state, tq::TaskState::kRetry);  // still before the retry

  for (const auto& id : ids) {
    EXPECT_TRUE(WaitFor([&] {
      auto info = client_.GetTaskInfo(id);
      return info && info->state == tq::TaskState::kArchived;
    }));
  }
  EXPECT_EQ(client_.GetTaskInfo(lost->id)->last_error, "task lease expired");
  EXPECT_EQ(client_.GetTaskInfo(ids[2])->retried, 1);
  const std::string reasons[] = {"task lease expired", "未绑定百度网盘账号", "未绑定百度网盘账号"};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    std::optional<model::ShareDatum> got;
    EXPECT_TRUE(WaitFor([&] {
      auto raw = pool_->Get(keys[i]);
      if (!raw || !raw->contains("\"status\":4")) return false;
      auto read = dao.GetShareRecord(keys[i]);
      if (read && *read) got = **read;
      return true;
    }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, 4);
    EXPECT_EQ(got->Reason, reasons[i]);
    EXPECT_EQ(got->RecordSN + got->Medias->front().Path, sns[i] + "/x");
    std::this_thread::sleep_for(300ms);  // a second report would show by now
    EXPECT_FALSE(*dao.GetShareRecord(keys[i]));
  }
  EXPECT_FALSE(watcher.Close());
  for (const auto& key : keys) (void)pool_->Del(key);
  for (const auto& sn : sns) (void)pool_->Del(constants::GetCourseShareLock(sn, user));
}

// Whatever fails on the way, a share whose last try fails reads failed once with the reason,
// then nothing: the reply of the queue's archive step lost (its try again finds the task
// archived), or the first write of the failure refused.
TEST_F(JobServerTest, AShareWhoseLastTryFailsReadsFailedOnceWhateverFailsOnTheWay) {
  using Fault = tests::support::TcpProxy::Fault;
  const auto [host, port] = rt::ServerHostPort();
  tests::support::TcpProxy proxy(host, port);
  ASSERT_GT(proxy.port(), 0);
  auto through = rt::ServerOptions();
  through.address = "127.0.0.1:" + std::to_string(proxy.port());
  // The job's store and the job server both reach Redis through the proxy.
  auto proxied = std::make_shared<platform::redis::Pool>(through);
  auto dao = std::make_shared<dao::Dao>(tools::db::Engine(), proxied,
                                        std::make_shared<tq::Client>(proxied, ns_));
  auto options = Options();
  options.redis = through;
  TaskWatcher watcher(std::make_shared<helper::Helper>(
                          dao, helper::HelperOptions{.ftp = util::FTPPath("/nonexistent", "/ftp")}),
                      options);
  ASSERT_TRUE(watcher.Init());
  watcher.Run();
  // Known to the server beforehand: the first call of the archive is the one whose reply is lost.
  ASSERT_TRUE(pool_->Do({"SCRIPT", "LOAD", tq::internal::ArchiveScript().Source()}));

  const int64_t user = 920'000'000 + static_cast<int64_t>(std::hash<std::string>()(ns_) % 1000);
  const struct {
    std::string name, needle;
    Fault fault;
    int times;
  } cases[] = {
      // Once: the pool's own try again on a fresh connection is the queue's second look.
      {"archive reply lost", tq::internal::ArchiveScript().Hash(), Fault::kLoseReply, 1},
      // Twice: the pool's own try again refused too, so that the write fails.
      {"write of the failure refused", R"("status":4)", Fault::kDropRequest, 2},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sn = fmt::format("lost-{}-{}", keys.size() / 2, ns_);
    const std::string key = constants::GetCourseShare(sn, user);
    keys.push_back(key);
    keys.push_back(constants::GetCourseShareLock(sn, user));
    const model::ShareDatum share{
        .Status = 1,
        .RecordSN = sn,
        .UserId = user,
        .Medias = std::vector<model::SimpleMedia>{{.ID = 1, .Path = "/x"}},
        .ShareID = "share-" + sn};
    ASSERT_TRUE(*dao->SaveShareRecordIfAbsent(key, share));
    proxy.FailOn(c.needle, c.fault, c.times);
    tq::EnqueueOptions last_try;
    last_try.max_retry = 0;
    // Its one try fails in the job itself: nothing bound.
    auto queued = client_.Enqueue({"task:user:baidu:upload_file", model::ToJSON(share)}, last_try);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(WaitFor([&] {
      auto info = client_.GetTaskInfo(queued->id);
      return info && info->state == tq::TaskState::kArchived;
    }));
    EXPECT_TRUE(WaitFor([&] { return proxy.Struck() == c.times; }));
    std::optional<model::ShareDatum> got;
    EXPECT_TRUE(WaitFor([&] {
      auto raw = pool_->Get(key);
      if (!raw || !raw->contains(R"("status":4)")) return false;
      auto read = dao->GetShareRecord(key);
      if (read && *read) got = **read;
      return true;
    }));
    if (!got) continue;
    EXPECT_EQ(got->Status, 4);
    EXPECT_EQ(got->Reason, "未绑定百度网盘账号");
    std::this_thread::sleep_for(1500ms);  // a second report, or a 2, would show by now
    auto after = dao->GetShareRecord(key);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  EXPECT_FALSE(watcher.Close());
  for (const auto& key : keys) (void)pool_->Del(key);
}

// The default status job probes every device through the Helper.
class StatusJobTest : public tests::support::db::DbTest {};

TEST_P(StatusJobTest, EachRunStoresEveryDevicesState) {
  constexpr char kUser[] = "21232f297a57a5a743894a0e4a801fc3";
  constexpr char kPass[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";
  auto pool = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("tasks");
  auto dao = std::make_shared<dao::Dao>(engine(), pool, std::make_shared<tq::Client>(pool, ns));
  tools::recorddevice::Mapper mapper;
  auto helper = std::make_shared<helper::Helper>(dao, helper::HelperOptions{.mapper = &mapper});

  tests::fakes::FakeRecorder recording;
  recording.AcceptLogin(kUser, kPass, "tok");
  recording.Answer("/sdk/GetRecordStatus", 1, "", nlohmann::json{{"recordStatus", 1}});
  tests::fakes::FakeRecorder refusing;
  refusing.AcceptLogin(kUser, kPass, "tok");
  refusing.Answer("/sdk/GetRecordStatus", -1, "busy");
  ASSERT_FALSE(dao->CreateDevice({.Name = "a",
                                  .IP = recording.Address(),
                                  .DeviceID = "1",
                                  .Username = kUser,
                                  .Password = kPass}));
  ASSERT_FALSE(dao->CreateDevice({.Name = "b",
                                  .IP = refusing.Address(),
                                  .DeviceID = "2",
                                  .Username = kUser,
                                  .Password = kPass}));
  // Ids of their own: the status keys are shared by every test on the server.
  const int64_t base = 900000000 + (::getpid() % 100000) * 10;
  ASSERT_TRUE(engine().Exec("UPDATE devices SET id = id + ?", {base}));
  auto rows = dao->CurrentDeviceList({}, true);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto expected = [&](const model::Device& row) { return row.IP == recording.Address() ? 1 : -1; };

  TaskWatcher::Options options;
  options.redis = rt::ServerOptions();
  options.key_namespace = ns;
  options.status_schedule = "@every 50ms";
  {
    TaskWatcher watcher(helper, options);
    ASSERT_TRUE(watcher.Init());
    watcher.Run();
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& row : *rows) {
        if (dao->GetDeviceState(row.ID) != expected(row)) return false;
      }
      return true;
    }));
  }
  EXPECT_GE(refusing.Requests("/sdk/GetRecordStatus").size(), 1u);
  for (const auto& row : *rows) (void)pool->Del(fmt::format("device:status:{}", row.ID));
  rt::DeleteKeys(*pool, ns);
}

QUARN_DB_ENGINES(StatusJobTest);

}  // namespace
}  // namespace internal::tasks
