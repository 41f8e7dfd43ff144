// The route table as served: guards per route against sessions seeded
// straight into the real Redis.
#include "api/routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/testing.h"
#include "api/web_server.h"
#include "platform/config/config.h"
#include "platform/redis/testing.h"
#include "tests/support/process.h"
#include "tools/api/testing.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using internal::protocol::SiteLoginResponseUser;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

bool hasPrivilegeGuard(const RouteSpec& r) {
  for (const auto& g : r.guards) {
    // The file guard limits a course user to their courses' files; it lets
    // through a user who has no number, as these have.
    if (g.kind != Guard::Kind::kLogin && g.kind != Guard::Kind::kFtpFile) return true;
  }
  return false;
}

// A file each tree can serve, and the route's request.
HttpReply request(int port, const RouteSpec& r, const std::string& token,
                  bool right_method = true) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Token", token);
  std::string target = r.kind == RouteSpec::Kind::kStatic ? r.FullPath() + "/f.png" : r.FullPath();
  bool post = (r.HttpMethod() == tools::api::Method::kPost) == right_method;
  return post ? Call(port, "POST", target, headers, "{}") : Call(port, "GET", target, headers);
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest()
      : dir_("api_routes_"),
        pool_(std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions())),
        sessions_(std::make_shared<testing::RedisSessionStore>(pool_)),
        audit_(std::make_shared<testing::MemoryAuditSink>()) {
    std::string prefix = platform::redis::testing::UniquePrefix("web");
    // Tokens are opaque texts: a unique one keeps this run's keys apart.
    token_none_ = prefix + "none";
    token_all_ = prefix + "all";
    for (const char* tree : {"upload", "ftp"}) {
      fs::create_directories(dir_.path() / tree);
      std::ofstream(dir_.path() / tree / "f.png") << "png";
    }
    std::ofstream(dir_.path() / "media.mp4") << "mp4";
  }
  ~RouteTableTest() override {
    for (const auto& t : {token_none_, token_all_}) (void)pool_->Del("user:token:" + t);
  }

  void Start(bool stand_ins, const char* env = "dev") {
    ASSERT_FALSE(sessions_->Put(token_none_, testing::User(1, "n", "1234, 9007")));
    ASSERT_FALSE(sessions_->Put(token_all_, testing::User(2, "a", "9008,5003, 9006", "basic")));
    WebServer::Options o{.upload_root = dir_.path() / "upload",
                         .ftp_root = dir_.path() / "ftp",
                         .server = {.threads = 16}};
    if (stand_ins) {
      fs::path media = dir_.path() / "media.mp4";
      o.stand_ins =
          StandIns{[](tools::api::Context&) -> tools::api::HandlerResult { return std::nullopt; },
                   [media](tools::api::Context&) -> tools::api::FileResult {
                     return tools::api::Download{"media.mp4", media};
                   }};
    }
    platform::config::Global().Set("project.env", env);
    server_ = std::make_unique<testing::ServingWebServer>(sessions_, audit_, nullptr, o);
    platform::config::Global().Set("project.env", "");
    ASSERT_TRUE(server_->ok());
  }

  tests::support::TempDir dir_;
  std::shared_ptr<platform::redis::Pool> pool_;
  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::shared_ptr<testing::MemoryAuditSink> audit_;
  std::string token_none_, token_all_;
  std::unique_ptr<testing::ServingWebServer> server_;
};

TEST_F(RouteTableTest, EveryRoutePassesItsGuards) {
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/true));
  const int port = server_->port();
  for (const auto& r : RouteTable()) {
    const std::string path = r.FullPath();
    HttpReply anonymous = request(port, r, "");
    if (r.guards.empty()) {
      EXPECT_EQ(anonymous.status, 200) << path;
    } else {
      EXPECT_EQ(anonymous.status, 401) << path;
      EXPECT_EQ(anonymous.body, "未授权") << path;
    }

    HttpReply lacking = request(port, r, token_none_);
    if (hasPrivilegeGuard(r)) {
      EXPECT_EQ(lacking.status, 403) << path;
      EXPECT_EQ(lacking.body, "禁止访问") << path;
    } else {
      EXPECT_EQ(lacking.status, 200) << path;
    }

    HttpReply allowed = request(port, r, token_all_);
    EXPECT_EQ(allowed.status, 200) << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods"), "POST, OPTIONS") << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers"), "Token") << path;

    EXPECT_EQ(request(port, r, token_all_, /*right_method=*/false).status, 404) << path;

    HttpReply options = Call(port, "OPTIONS", path, {{"Origin", "http://front"}});
    EXPECT_EQ(options.status, 204) << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "http://front") << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Methods"), "*") << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Headers"), "*") << path;
    EXPECT_EQ(options.Header("Access-Control-Max-Age"), "86400") << path;
  }
  // The token may come as the query key too.
  EXPECT_EQ(Call(port, "POST", "/site/info?token=" + token_all_, {}, "{}").status, 200);
  EXPECT_EQ(Call(port, "GET", "/ftp/f.png?token=" + token_all_).status, 200);
  // A token without a session is no login.
  EXPECT_EQ(Call(port, "POST", "/site/info", {{"Token", token_all_ + "x"}}, "{}").status, 401);
}

TEST_F(RouteTableTest, DebugRoutesExistOnlyInDev) {
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/true, "Dev"));
  EXPECT_EQ(Call(server_->port(), "POST", "/site/login-without-captcha", {}, "{}").status, 404);
  EXPECT_EQ(Call(server_->port(), "POST", "/site/login", {}, "{}").status, 200);
}

// Without stand-ins only the routes whose operations exist answer; no
// route answers in their place.
TEST_F(RouteTableTest, OnlyRoutesWithTheirOperationAreServed) {
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/false));
  const int port = server_->port();
  for (const auto& r : RouteTable()) {
    if (r.Served()) continue;
    EXPECT_EQ(request(port, r, token_all_).status, 404) << r.FullPath();
  }

  HttpReply info = Call(port, "POST", "/site/info", {{"Token", token_all_}});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body,
            R"({"data":{"id":2,"basic_token":"basic","privilege_list":"9008,5003, 9006",)"
            R"("priority":0,"is_super":0,"ic_card":"","phone":"","union_id":"","desc":"",)"
            R"("name":"a","sn":"","user_type":0,"update_pwd_time":""},"message":"success",)"
            R"("status":0})");
  HttpReply token = Call(port, "POST", "/site/base-token", {{"Token", token_all_}});
  EXPECT_EQ(token.body, R"({"data":{"token":"basic"},"message":"success","status":0})");

  // A session value that does not decode is the store's failure, not "no login".
  ASSERT_FALSE(pool_->Set("user:token:" + token_none_, "{broken"));
  HttpReply broken = Call(port, "POST", "/site/info", {{"Token", token_none_}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "服务器内部错误: json: invalid JSON at byte 2");
}

}  // namespace
}  // namespace api
