// The login check against a failing store, and the audit step over the
// route table: which requests leave a row, what the row holds, and which
// renew the session.
#include <gtest/gtest.h>

#include <thread>

#include "api/routes.h"
#include "api/testing.h"
#include "api/web_server.h"
#include "platform/redis/testing.h"
#include "tests/support/log_capture.h"
#include "tools/api/testing.h"

namespace api {
namespace {

using internal::protocol::SiteLoginResponseUser;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

const RouteSpec* routeAt(std::string_view path) {
  // This is a linear scan that matches the request path against each route's FullPath. It gives
  // null for a path the table does not hold.
  for (const auto& r : RouteTable()) {
    if (r.FullPath() == path) return &r;
  }
  return nullptr;
}

// Handlers as the table describes them: they read the body when their
// route does, add two audit lines, and fail when asked to.
StandIns tableHandlers() {
  return {[](tools::api::Context& ctx) -> tools::api::HandlerResult {
            const RouteSpec* r = routeAt(ctx.Path());
            if (r != nullptr && r->body != RouteSpec::Body::kNone) (void)ctx.ReadBody();
            if (ctx.Query("fail") == "1") {
              return tools::api::Fail(tools::api::WithInternalError(platform::Error("boom")));
            }
            ctx.AddLog({"课程 ID：7", "文件名：a.mp4"});
            return std::nullopt;
          },
          [](tools::api::Context& ctx) -> tools::api::FileResult {
            ctx.AddLog({"课程 ID：7"});
            return tools::api::Download{"a", "/proc/self/cmdline"};
          }};
}

class FakeSessions : public SessionStore {
 public:
  platform::Result<SiteLoginResponseUser> GetUserByToken(const std::string& token) override {
    // "down" stands for a store error and "gone" for a missing key. Any other token is user 3.
    // Renewal always fails, so the renewal-failure path can be driven with any other token.
    if (token == "down") return platform::Fail(platform::Error("dial tcp 127.0.0.1:6379: refused"));
    if (token == "gone") return platform::Fail(platform::redis::ErrNil());
    return testing::User(3, "u", "9008");
  }
  platform::Error AddTokenExpiredTime(const std::string&) override {
    return platform::Error("redis: connection reset");
  }
};

// The route table with stand-in handlers.
class Server : public testing::ServingWebServer {
 public:
  Server(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit)
      : ServingWebServer(std::move(sessions), std::move(audit), nullptr,
                         WebServer::Options{.upload_root = "",
                                            .ftp_root = "",
                                            .server = {.threads = 8},
                                            .stand_ins = tableHandlers()}) {}
};

TEST(CheckLoginTest, MissingSessionIs401AndAFailingStore500) {
  Server s(std::make_shared<FakeSessions>(), std::make_shared<testing::MemoryAuditSink>());
  ASSERT_TRUE(s.ok());
  HttpReply gone = Call(s.port(), "POST", "/site/info", {{"Token", "gone"}});
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "未授权");
  HttpReply down = Call(s.port(), "POST", "/site/info", {{"Token", "down"}});
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "服务器内部错误: dial tcp 127.0.0.1:6379: refused");
  // The header wins over the query key.
  EXPECT_EQ(Call(s.port(), "POST", "/site/info?token=ok", {{"Token", "gone"}}).status, 401);
  // A query token alone is accepted when no header is sent.
  EXPECT_EQ(Call(s.port(), "POST", "/site/info?token=ok").status, 200);
}

class AuditTest : public ::testing::Test {
 protected:
  AuditTest()
      : pool_(std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions())),
        sessions_(std::make_shared<testing::RedisSessionStore>(pool_)),
        audit_(std::make_shared<testing::MemoryAuditSink>()),
        token_(platform::redis::testing::UniquePrefix("web") + "audit") {
    EXPECT_FALSE(sessions_->Put(token_, testing::User(42, "李四", "9008,5003,9001"),
                                std::chrono::seconds(100)));
  }
  // Deleting the key lets each test start from the 100-second session again.
  ~AuditTest() override { (void)pool_->Del(key()); }

  std::string key() const { return "user:token:" + token_; }
  int64_t ttl() {
    auto t = pool_->TTL(key());
    // This gives -1 when the TTL call fails or yields no value. Otherwise it gives whole seconds
    // left.
    return t && *t ? std::chrono::duration_cast<std::chrono::seconds>(**t).count() : -1;
  }

  std::shared_ptr<platform::redis::Pool> pool_;
  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::shared_ptr<testing::MemoryAuditSink> audit_;
  std::string token_;
};

TEST_F(AuditTest, NamedRoutesLeaveARowWithTheUnreadBody) {
  Server s(sessions_, audit_);
  ASSERT_TRUE(s.ok());
  const std::string body = R"({"record_id":"7","password":"p"})";
  size_t expected_rows = 0;
  for (const auto& r : RouteTable()) {
    // Every JSON route that is not dev_only gets the same body. expected_rows counts only named
    // routes, because unnamed routes must leave the row count unchanged.
    if (r.kind != RouteSpec::Kind::kJSON || r.dev_only) continue;
    HttpReply reply = Call(s.port(), "POST", r.FullPath(), {{"Token", token_}}, body);
    ASSERT_EQ(reply.status, 200) << r.FullPath();
    if (r.name.empty()) {
      EXPECT_EQ(audit_->Rows().size(), expected_rows) << r.FullPath() << " has no name";
      continue;
    }
    ASSERT_EQ(audit_->Rows().size(), ++expected_rows) << r.FullPath();
    const AuditRow row = audit_->Rows().back();
    EXPECT_EQ(row.Action, r.name);
    EXPECT_EQ(row.Description, "课程 ID：7，文件名：a.mp4") << r.FullPath();
    // The payload keeps the raw body only for routes that declare none and so never read it.
    // Routes whose handler read the body leave it empty.
    EXPECT_EQ(row.Payload, r.body == RouteSpec::Body::kNone ? body : "") << r.FullPath();
    EXPECT_EQ(row.Response, "");
    EXPECT_TRUE(row.IP.starts_with("127.0.0.1:")) << row.IP;
    EXPECT_GT(row.IP.size(), std::string("127.0.0.1:").size());
    // The open login route has no session user.
    EXPECT_EQ(row.UserID, r.guards.empty() ? 0 : 42) << r.FullPath();
    EXPECT_EQ(row.Username, r.guards.empty() ? "" : "李四") << r.FullPath();
  }
  // The header token was sent on each named route, so the 100-second lifetime must have been
  // renewed to close to an hour.
  EXPECT_GE(ttl(), 3590);
}

TEST_F(AuditTest, OnlyTheHeaderTokenRenewsTheSession) {
  Server s(sessions_, audit_);
  ASSERT_TRUE(s.ok());
  // Unnamed routes and the query key leave the lifetime alone.
  EXPECT_EQ(Call(s.port(), "POST", "/site/info", {{"Token", token_}}).status, 200);
  // Logout through the query token leaves a row but no renewal, so the lifetime stays at or under
  // 100. The unnamed /site/info leaves neither.
  EXPECT_EQ(Call(s.port(), "POST", "/site/logout?token=" + token_).status, 200);
  EXPECT_LE(ttl(), 100);
  ASSERT_EQ(audit_->Rows().size(), 1u);
  EXPECT_EQ(audit_->Rows()[0].UserID, 42);

  // The same route with the header token renews the session and adds the second row.
  EXPECT_EQ(Call(s.port(), "POST", "/site/logout", {{"Token", token_}}).status, 200);
  EXPECT_GE(ttl(), 3590);
  EXPECT_EQ(audit_->Rows().size(), 2u);
}

TEST_F(AuditTest, NoRowForFailuresRefusalsAndDownloads) {
  Server s(sessions_, audit_);
  ASSERT_TRUE(s.ok());
  // A failing handler, a request without a token (401) and a download each leave no row. None of
  // them renews the session either.
  HttpReply failed = Call(s.port(), "POST", "/devices/add?fail=1", {{"Token", token_}}, "{}");
  EXPECT_EQ(failed.body, R"({"message":"服务器内部错误: boom","status":1})");
  EXPECT_EQ(Call(s.port(), "POST", "/devices/add").status, 401);
  EXPECT_EQ(Call(s.port(), "GET", "/record/download-media?record_id=7", {{"Token", token_}}).status,
            200);
  EXPECT_TRUE(audit_->Rows().empty());
  EXPECT_LE(ttl(), 100);
}

TEST_F(AuditTest, AFailedAuditKeepsTheReplyAndLogs) {
  tests::support::LogCapture logs;
  audit_->FailWith(platform::Error("insert into audit_logs: server gone"));
  {
    Server s(sessions_, audit_);
    ASSERT_TRUE(s.ok());
    HttpReply r = Call(s.port(), "POST", "/devices/modify", {{"Token", token_}}, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"success","status":0})");
  }
  EXPECT_TRUE(
      logs.Contains("POST /devices/modify failed: 服务器内部错误: insert into audit_logs: "
                    "server gone"));

  // A renewal that fails is logged, and the change keeps its reply and its row.
  auto sink = std::make_shared<testing::MemoryAuditSink>();
  {
    Server s(std::make_shared<FakeSessions>(), sink);
    ASSERT_TRUE(s.ok());
    // FakeSessions fails every renewal for user 3. The reply still succeeds, the failure is
    // logged, and the audit row is still written with user 3.
    HttpReply r = Call(s.port(), "POST", "/devices/modify", {{"Token", "ok"}}, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"success","status":0})");
  }
  EXPECT_TRUE(
      logs.Contains("[WEB] session renewal of user 3 on POST /devices/modify failed: "
                    "服务器内部错误: 令牌续签失败：redis: connection reset"));
  ASSERT_EQ(sink->Rows().size(), 1u);
  EXPECT_EQ(sink->Rows()[0].Action, "更新设备信息");
  EXPECT_EQ(sink->Rows()[0].UserID, 3);
}

}  // namespace
}  // namespace api
