// The server on the platform bus, started as a user would, against a broker of
// the test's own on 127.0.0.77:8883 (the server's fixed port) so that
// retained reports never mix with other tests on the shared broker. Logins
// go through the web API on 28888 to the fake sign-on service.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/sql/sql.h"
#include "tests/e2e/sandbox.h"
#include "tests/fakes/sso/fake_sso.h"
#include "tests/support/db/db.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using support::mqtt::Broker;
using support::mqtt::Peer;
using support::mqtt::Received;

constexpr const char* kBrokerHost = "127.0.0.77";
constexpr const char* kStateTopic = "/app/quarn/state/AppStateReport";

std::string StateBody(const std::string& state) {
  return R"({"primative":"AppStateReport","ts":0,"ver":0,"token":"","state":")" + state +
         R"(","app_name":"record"})";
}

// How often text occurs in log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class ServerOnBusTest : public ::testing::Test {
 protected:
  explicit ServerOnBusTest(const std::string& engine = "mysql")
      : broker_(kBrokerHost, 8883), db_(engine, false) {}

  // The data sections reach this test's own database, which the server
  // migrates at start.
  std::string Config(const std::string& frontend, const std::string& env = "test") {
    return fmt::format(
               "project:\n  env: {}\n  frontend: {}\nftp:\n  path: /run\n"
               "mqtt:\n  broker: {}\n  password: {}\n",
               env, frontend, kBrokerHost, support::mqtt::kPassword) +
           DataConfig(db_);
  }

  // Starts the server and waits until it has announced itself.
  void StartServer(const std::string& frontend, const std::string& env = "test",
                   std::vector<std::string> process_env = {}) {
    box_.WriteConfig("config.yaml", Config(frontend, env));
    peer_ = std::make_unique<Peer>(broker_.endpoint());
    ASSERT_FALSE(peer_->Connect());
    ASSERT_FALSE(peer_->Subscribe("#"));
    server_ = box_.Start({}, std::move(process_env));
    for (int i = 0; i < 600; ++i) {
      if (peer_->WaitFor(
              [](const Received& r) {
                return r.topic == kStateTopic && r.payload == StateBody("online");
              },
              100ms)) {
        return;
      }
      if (server_->Wait(0ms)) break;  // it ended instead
    }
    FAIL() << "no online report; stderr:\n" << server_->Stderr();
  }

  std::optional<Received> Ask(const std::string& topic, const std::string& body,
                              const std::string& reply_topic) {
    peer_->Clear();
    EXPECT_FALSE(peer_->Publish(topic, body));
    return peer_->WaitForTopic(reply_topic);
  }

  Broker broker_;
  support::db::Database db_;
  Sandbox box_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<support::Process> server_;
};

TEST_F(ServerOnBusTest, KilledServerLeavesItsOfflineReport) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  server_->Signal(SIGKILL);
  ASSERT_EQ(server_->Wait(), -SIGKILL);

  auto will = peer_->WaitFor([](const Received& r) {
    return r.topic == kStateTopic && r.payload == StateBody("offline");
  });
  ASSERT_TRUE(will);
  // And it stays for whoever looks later.
  Peer later(broker_.endpoint());
  ASSERT_FALSE(later.Connect());
  ASSERT_FALSE(later.Subscribe("/app/quarn/state/#"));
  auto kept = later.WaitForTopic(kStateTopic);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
  EXPECT_EQ(kept->payload, StateBody("offline"));
}

TEST_F(ServerOnBusTest, RecordRequestGetsANumberAndARow) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  auto reply = Ask("/record/input/42/GetRecordReq",
                   R"({"res":"/e2e/res/","teacher_sn":"T042","teacher_name":"王老师",)"
                   R"("course_name":"数学","space_id":7,"space_location":"101教室"})",
                   "/e2e/res/42/GetRecordResp");
  ASSERT_TRUE(reply) << server_->Stderr();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(reply->payload, m, std::regex(R"re(\{"ret":0,"Record":"([0-9]{14})"\})re")))
      << reply->payload;
  const std::string sn = m[1];

  std::string teacher_sn, teacher_name, course_name, space_name;
  int64_t space_id = 0;
  auto found = db_.engine_handle().QueryRow(
      "SELECT teacher_sn, teacher_name, course_name, space_name, space_id FROM records "
      "WHERE sn = ?",
      {sn}, {&teacher_sn, &teacher_name, &course_name, &space_name, &space_id});
  ASSERT_TRUE(found.has_value() && *found) << "no row for " << sn;
  EXPECT_EQ(teacher_sn, "T042");
  EXPECT_EQ(teacher_name, "王老师");
  EXPECT_EQ(course_name, "数学");
  EXPECT_EQ(space_name, "101教室");
  EXPECT_EQ(space_id, 7);
}

TEST_F(ServerOnBusTest, IndexRequestFollowsTheConfigurationFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  auto reply = Ask("/record/input/5/GetRecordIndexUrlReq", R"({"res":"/e2e/res/"})",
                   "/e2e/res/5/GetRecordIndexUrlResp");
  ASSERT_TRUE(reply) << server_->Stderr();
  EXPECT_EQ(reply->payload, R"({"ret":0,"index_url":"http://10.0.0.5:8080"})");

  box_.WriteConfig("config.yaml", Config("http://10.0.0.9:9090"));
  std::string last;
  for (int i = 0; i < 50 && last != R"({"ret":0,"index_url":"http://10.0.0.9:9090"})"; ++i) {
    std::this_thread::sleep_for(200ms);
    auto again = Ask("/record/input/6/GetRecordIndexUrlReq", R"({"res":"/e2e/res/"})",
                     "/e2e/res/6/GetRecordIndexUrlResp");
    ASSERT_TRUE(again);
    last = again->payload;
  }
  EXPECT_EQ(last, R"({"ret":0,"index_url":"http://10.0.0.9:9090"})");

  // An edit that cannot be taken is told once and changes nothing the server reads.
  box_.WriteConfig("config.yaml", "mysql: [unclosed\n");
  EXPECT_TRUE(server_->WaitForStderr(
      "level=warning msg=\"config edit refused, the values in force stay: parse config file "
      "/etc/quarn/config.yaml: yaml-cpp: error at line"))
      << server_->Stderr();
  auto kept = Ask("/record/input/7/GetRecordIndexUrlReq", R"({"res":"/e2e/res/"})",
                  "/e2e/res/7/GetRecordIndexUrlResp");
  ASSERT_TRUE(kept) << server_->Stderr();
  EXPECT_EQ(kept->payload, R"({"ret":0,"index_url":"http://10.0.0.9:9090"})");
  EXPECT_EQ(WaitForWeb("/site/login").status, 204);
  EXPECT_EQ(Count(server_->Stderr(), "config edit refused"), 1u);
}

// Record numbers on either engine.
class BusRecordNumberTest : public ServerOnBusTest,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  BusRecordNumberTest() : ServerOnBusTest(GetParam()) {}

  // The number of a GetRecordResp body; "" when it is none.
  static std::string Number(const Received& reply) {
    std::smatch m;
    if (!std::regex_match(reply.payload, m,
                          std::regex(R"re(\{"ret":0,"Record":"([0-9]{14})"\})re"))) {
      return "";
    }
    return m[1];
  }
  static std::string Request(int i) {
    return fmt::format(R"({{"res":"/e2e/res/","teacher_sn":"T{:03d}","teacher_name":"王老师",)"
                       R"("course_name":"数学","space_id":{},"space_location":"101教室"}})",
                       i, i);
  }
};

TEST_P(BusRecordNumberTest, BurstIsAnsweredWithinTheRequestersWaitAndARestartGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  // Twenty classrooms asking in the same second, each waiting 3 s as this
  // server waits for its own requests.
  constexpr int kBurst = 20;
  peer_->Clear();
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_FALSE(peer_->Publish(fmt::format("/record/input/{}/GetRecordReq", 100 + i), Request(i)));
  }
  std::set<std::string> numbers;
  for (int i = 0; i < kBurst; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        sent + 3s - std::chrono::steady_clock::now());
    auto reply =
        peer_->WaitForTopic(fmt::format("/e2e/res/{}/GetRecordResp", 100 + i), std::max(left, 0ms));
    ASSERT_TRUE(reply) << "request " << i << " not answered within 3 s; stderr:\n"
                       << server_->Stderr();
    const std::string sn = Number(*reply);
    ASSERT_FALSE(sn.empty()) << reply->payload;
    numbers.insert(sn);

    std::string teacher_sn;
    auto row = db_.engine_handle().QueryRow("SELECT teacher_sn FROM records WHERE sn = ?", {sn},
                                            {&teacher_sn});
    ASSERT_TRUE(row.has_value() && *row) << "no row for " << sn;
    EXPECT_EQ(teacher_sn, fmt::format("T{:03d}", i));
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kBurst));
  int64_t rows = 0;
  auto counted = db_.engine_handle().QueryRow("SELECT COUNT(*) FROM records", {}, {&rows});
  ASSERT_TRUE(counted.has_value() && *counted);
  EXPECT_EQ(rows, kBurst);

  // The burst ran ahead of the clock; a restart at once goes on after it.
  server_->Signal(SIGTERM);
  server_->Wait();
  ASSERT_TRUE(peer_->WaitFor([](const Received& r) {
    return r.topic == kStateTopic && r.payload == StateBody("offline");
  }));
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  auto after = Ask("/record/input/200/GetRecordReq", Request(200), "/e2e/res/200/GetRecordResp");
  ASSERT_TRUE(after) << server_->Stderr();
  EXPECT_GT(Number(*after), *numbers.rbegin()) << after->payload;
}

INSTANTIATE_TEST_SUITE_P(Engines, BusRecordNumberTest, ::testing::Values("mysql", "postgres"),
                         support::db::EngineName);

// A record request of the e2e peer, and whether its reply holds a new number.
std::string RecordRequest(const std::string& teacher_sn) {
  return R"({"res":"/e2e/res/","teacher_sn":")" + teacher_sn + R"("})";
}
bool HoldsANumber(const std::optional<Received>& reply) {
  return reply &&
         std::regex_match(reply->payload, std::regex(R"(\{"ret":0,"Record":"[0-9]{14}"\})"));
}

TEST_F(ServerOnBusTest, DeepBodiesOnAnyTopicAreLoggedByLengthAndTheBusAnswersOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));
  // Valid JSON, far deeper than any walk over it could recurse.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"/record/input/43/GetRecordReq",
       "process cmd:GetRecordReq, data:(800000 bytes) failed, ret:-1"},
      // No request waits for id 77.
      {"/record/res/77/LoginRsp",
       "send topic:/record/res/77/LoginRsp of msg:(800000 bytes) to msg chan failed, err:can not "
       "find seq msg chan"},
      // Outside the catalogue: too few levels to be a topic of this bus.
      {"/record/input", "get invalid topic :/record/input m:(800000 bytes)"},
  };
  for (const auto& [topic, line] : cases) {
    ASSERT_FALSE(peer_->Publish(topic, deep)) << topic;
    EXPECT_TRUE(server_->WaitForStderr("msg=\"" + line + "\"")) << topic << "\n"
                                                                << server_->Stderr();
    ASSERT_FALSE(server_->Wait(0ms)) << topic << "\n" << server_->Stderr();
  }
  EXPECT_TRUE(
      server_->WaitForStderr("msg=\"unmarshal msg failed, err:json: nested deeper than 64\""));

  auto reply =
      Ask("/record/input/44/GetRecordReq", RecordRequest("T044"), "/e2e/res/44/GetRecordResp");
  EXPECT_TRUE(HoldsANumber(reply)) << (reply ? reply->payload : server_->Stderr());
}

// The messages the server's bus client said it dropped, over every warning of its queues.
size_t Dropped(const std::string& log) {
  static const std::regex kLine(
      R"(incoming queue full \(10000 messages or 67108864 bytes\), ([0-9]+) messages dropped)");
  size_t n = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator();
       ++it) {
    n += std::stoul((*it)[1]);
  }
  return n;
}

// Five times what the bus client's queue holds arrives while its handler is held up (on a
// lock of the records table, taken by this test): the queue keeps 10,000 and says how many
// it dropped, and the bus answers once the handler goes on. Without the bound every message
// would be held and handled, and nothing dropped.
TEST_F(ServerOnBusTest, AFloodPastTheQueueBoundIsDroppedAndCountedAndTheBusAnswersOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080"));

  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, release = false;
  std::thread holder([&] {
    auto db = platform::sql::Db::Open(db_.Options());
    ASSERT_TRUE(db) << db.error().Message();
    platform::Error err = db->WithConn([&](platform::sql::Conn& c) -> platform::Error {
      if (auto r = c.Exec("LOCK TABLES records WRITE"); !r) return r.error();
      {
        std::unique_lock lk(mu);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      }
      if (auto r = c.Exec("UNLOCK TABLES"); !r) return r.error();
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
  });
  auto unlock = [&] {
    {
      std::lock_guard lk(mu);
      release = locked = true;
    }
    cv.notify_all();
    if (holder.joinable()) holder.join();
  };
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return locked; });
  }

  // The handler takes this one and waits on the lock.
  peer_->Clear();
  ASSERT_FALSE(peer_->Publish("/record/input/46/GetRecordReq", RecordRequest("T046")));
  const bool waiting = support::WaitUntil(
      [&] {
        int64_t n = 0;
        auto row = db_.admin().QueryRow(
            "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND state LIKE "
            "'Waiting for table%'",
            {db_.name()}, {&n});
        return row.has_value() && *row && n > 0;
      },
      30s);
  if (!waiting) unlock();
  ASSERT_TRUE(waiting) << server_->Stderr();

  constexpr size_t kFlood = 50000;
  const std::string body = R"({"res":"/e2e/res/","pad":")" + std::string(400, 'x') + R"("})";
  for (size_t i = 0; i < kFlood; ++i) {
    if (platform::Error err = peer_->Publish(fmt::format("/record/input/{}/NoSuchReq", i), body)) {
      unlock();
      FAIL() << i << ": " << err.Message();
    }
  }
  unlock();

  auto first = peer_->WaitForTopic("/e2e/res/46/GetRecordResp", 60s);
  EXPECT_TRUE(HoldsANumber(first)) << (first ? first->payload : "no reply");
  // Answered once what the queue kept has gone through.
  ASSERT_FALSE(peer_->Publish("/record/input/45/GetRecordReq", RecordRequest("T045")));
  auto reply = peer_->WaitForTopic("/e2e/res/45/GetRecordResp", 120s);
  EXPECT_TRUE(HoldsANumber(reply)) << (reply ? reply->payload : "no reply");
  ASSERT_FALSE(server_->Wait(0ms)) << server_->Stderr();

  // Every message is either handled or counted as dropped; the last drops are told within
  // a second.
  const std::string handled = "msg=\"can not find msg:NoSuchReq process handler";
  std::string log;
  support::WaitUntil(
      [&] {
        log = server_->Stderr();
        return Dropped(log) + Count(log, handled) >= kFlood;
      },
      30s);
  const size_t dropped = Dropped(log);
  EXPECT_EQ(dropped + Count(log, handled), kFlood);
  // At most what the router's and the handler's queues hold got through.
  EXPECT_GE(dropped, kFlood - 2 * 10000);
}

// The reply's JSON; null when it is not JSON.
nlohmann::json Body(const tools::api::testing::HttpReply& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

TEST_F(ServerOnBusTest, LoginThroughTheWebAPIAndTheSignOnService) {
  using tools::api::testing::Call;
  constexpr int kWeb = 28888;
  constexpr const char* kPassword = "pw-Secret-e2e";
  const tests::fakes::sso::Options so = tests::fakes::sso::OptionsFor(broker_.endpoint());
  tests::fakes::sso::FakeSSO sso(so);
  ASSERT_FALSE(sso.Start());
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080", "dev"));
  auto post = [&](const std::string& path, const std::string& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Token", token);
    return Call(kWeb, "POST", path, headers, body);
  };
  auto logins = [&] {
    size_t n = 0;
    for (const auto& r : sso.Requests()) n += r.topic.ends_with("/LoginReq");
    return n;
  };

  auto captcha = post("/site/captcha-image", "");
  ASSERT_EQ(captcha.status, 200) << server_->Stderr();
  auto image = Body(captcha);
  EXPECT_EQ(image["status"], 0);
  EXPECT_EQ(image["data"]["key"].get<std::string>().size(), 20u);
  EXPECT_TRUE(image["data"]["img"].get<std::string>().starts_with("data:image/png;base64,"));

  // A wrong answer asks nobody.
  auto wrong = Body(post("/site/login", nlohmann::json{{"username", "alice"},
                                                       {"password", kPassword},
                                                       {"key", image["data"]["key"]},
                                                       {"verify_code", "abcd"}}
                                            .dump()));
  EXPECT_EQ(wrong["status"], 1);
  EXPECT_EQ(wrong["message"], "服务器内部错误: 验证码错误");
  EXPECT_EQ(logins(), 0u);

  const std::string alice = nlohmann::json{{"username", "alice"}, {"password", kPassword}}.dump();
  auto in = Body(post("/site/login-without-captcha", alice));
  ASSERT_EQ(in["status"], 0) << in.dump();
  const std::string token = in["data"]["token"];
  EXPECT_EQ(in["data"]["url"], so.index_url);
  EXPECT_EQ(in["data"]["user"]["name"], "alice");
  auto redis = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
  auto ttl = redis->TTL("user:token:" + token);
  ASSERT_TRUE(ttl && *ttl);
  EXPECT_GT(**ttl, 3590s);

  auto info = Body(post("/site/info", "", token));
  EXPECT_EQ(info["data"]["id"], 7);
  EXPECT_TRUE(
      Body(post("/site/base-token", "", token))["data"]["token"].get<std::string>().starts_with(
          "sso-token-"));

  // Logout ends the session and leaves an audit row of the user.
  EXPECT_EQ(Body(post("/site/logout", "", token))["status"], 0);
  EXPECT_EQ(post("/site/info", "", token).status, 401);
  EXPECT_TRUE(redis->TTL("user:token:" + token).error().Is(platform::redis::ErrNil()));
  int64_t user_id = 0;
  std::string username;
  auto row =
      db_.engine_handle().QueryRow("SELECT user_id, username FROM audit_logs WHERE action = ?",
                                   {std::string("登出")}, {&user_id, &username});
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(user_id, 7);
  EXPECT_EQ(username, "alice");

  // A silent sign-on service fails after its wait.
  const auto start = std::chrono::steady_clock::now();
  auto silent = Body(post("/site/login-without-captcha",
                          nlohmann::json{{"username", "silent"}, {"password", kPassword}}.dump()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent["message"], "服务器内部错误: 用户名或密码错误或者未连接至基础平台");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);

  server_->Signal(SIGTERM);
  server_->Wait();
  const std::string log = server_->Stderr();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("sso-token-"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

// The broker restarts under a local run: the server and the sign-on fake both make their
// links again, and a login goes through without restarting either.
TEST_F(ServerOnBusTest, LoginThroughTheSignOnFakeAfterABrokerRestart) {
  using tools::api::testing::Call;
  tests::fakes::sso::FakeSSO sso(tests::fakes::sso::OptionsFor(broker_.endpoint()));
  ASSERT_FALSE(sso.Start());
  ASSERT_NO_FATAL_FAILURE(StartServer("http://10.0.0.5:8080", "dev"));
  const std::string alice = nlohmann::json{{"username", "alice"}, {"password", "pw"}}.dump();
  auto login = [&] { return Body(Call(28888, "POST", "/site/login-without-captcha", {}, alice)); };
  ASSERT_EQ(login()["status"], 0);

  broker_.Stop();
  broker_.Start();
  nlohmann::json in;
  // The server waits 1 s, then 2 s, ... between its tries; each login waits up to 3 s.
  support::WaitUntil(
      [&] {
        in = login();
        return in["status"] == 0;
      },
      60s);
  EXPECT_EQ(in["status"], 0) << in.dump() << "\n" << server_->Stderr();
  EXPECT_EQ(in["data"]["user"]["name"], "alice");
}

}  // namespace
}  // namespace tests::e2e
