// The /site routes of the login over the real Helper and the fake sign-on
// service: what the client gets, what the audit log keeps and what the
// session store holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/stores.h"
#include "api/testing.h"
#include "api/web_server.h"
#include "internal/helper/helper_testing.h"
#include "tools/api/testing.h"

namespace api {
namespace {

using tools::api::testing::Call;
using tools::api::testing::HttpReply;

class SiteRoutesTest : public internal::helper::testing::SignOnTest {
 protected:
  void SetUp() override {
    SignOnTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<testing::ServingWebServer>(
        std::make_shared<DaoSessionStore>(dao()), audit_, helper(),
        WebServer::Options{
            .upload_root = "/nonexistent", .ftp_root = "/nonexistent", .server = {.threads = 8}});
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    SignOnTest::TearDown();
  }

  nlohmann::json Post(const std::string& path, const nlohmann::json& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpReply r = Call(server_->port(), "POST", path, headers, body.is_null() ? "" : body.dump());
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return {{"http", r.status}, {"body", r.body}};
    return j;
  }
  // Logs in through the captcha; the reply's data.
  nlohmann::json Login(const std::string& user) {
    auto image = Post("/site/captcha-image", nullptr);
    EXPECT_EQ(image["status"], 0) << image.dump();
    auto in = Post("/site/login", {{"username", user},
                                   {"password", kPassword},
                                   {"key", image["data"]["key"]},
                                   {"verify_code", Answer()}});
    EXPECT_EQ(in["status"], 0) << in.dump();
    if (in["data"].is_object()) Forget(in["data"]["token"]);
    return in["data"];
  }

  std::shared_ptr<testing::MemoryAuditSink> audit_ = std::make_shared<testing::MemoryAuditSink>();
  std::unique_ptr<testing::ServingWebServer> server_;
};

TEST_F(SiteRoutesTest, LoginIsAuditedWithoutItsBodyAndLogoutEndsTheSession) {
  const auto data = Login("alice");
  ASSERT_TRUE(data.is_object());
  const std::string token = data["token"];
  EXPECT_EQ(data["user"]["name"], "alice");
  EXPECT_EQ(data["url"], kIndex);
  EXPECT_TRUE(data["expire"].is_number_integer());

  auto rows = audit_->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "登录");
  EXPECT_EQ(rows[0].UserID, 0);
  EXPECT_EQ(rows[0].Description, "alice 登录系统");
  EXPECT_EQ(rows[0].Payload, "");  // the password never reaches the log

  EXPECT_EQ(Post("/site/info", nullptr, {{"Token", token}})["data"]["name"], "alice");

  // A logout through the query key ends that session too.
  auto out = Post("/site/logout?token=" + token, nullptr);
  EXPECT_EQ(out["status"], 0) << out.dump();
  EXPECT_EQ(TTL(token), std::chrono::milliseconds(-1));
  EXPECT_EQ(Post("/site/info", nullptr, {{"Token", token}})["http"], 401);
  rows = audit_->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Action, "登出");
  EXPECT_EQ(rows[1].UserID, 7);
  EXPECT_EQ(rows[1].Username, "alice");

  // Through the header: the audit step's renewal does not bring it back.
  const std::string second = Login("alice")["token"];
  EXPECT_EQ(Post("/site/logout", nullptr, {{"Token", second}})["status"], 0);
  EXPECT_EQ(TTL(second), std::chrono::milliseconds(-1));
}

TEST_F(SiteRoutesTest, RefreshAndFailures) {
  const auto data = Login("alice");
  ASSERT_TRUE(data.is_object());
  auto refreshed = Post("/site/refresh", {{"token", data["user"]["basic_token"]}});
  ASSERT_EQ(refreshed["status"], 0) << refreshed.dump();
  Forget(refreshed["data"]["token"]);
  EXPECT_NE(refreshed["data"]["token"], data["token"]);
  EXPECT_GT(TTL(data["token"]), std::chrono::milliseconds(0));  // the old one lives on

  struct Case {
    std::string path;
    nlohmann::json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/site/login",
       {{"username", "alice"}, {"password", kPassword}, {"key", "nope"}, {"verify_code", "1"}},
       1,
       "服务器内部错误: 验证码错误"},
      {"/site/login", {{"username", 5}}, 4, ""},
      {"/site/refresh",
       {{"token", "empty"}},
       1,
       "服务器内部错误: refresh token failed, retCode: -1"},
  };
  for (const auto& c : cases) {
    auto got = Post(c.path, c.body);
    EXPECT_EQ(got["status"], c.status) << c.path << " " << got.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(got["message"], c.message) << c.path;
    }
  }
  // A refresh without a platform token is refused before the bus is asked.
  const size_t asked = sso().Requests().size();
  for (const nlohmann::json& body : {nlohmann::json::object(), nlohmann::json{{"token", ""}}}) {
    auto got = Post("/site/refresh", body);
    EXPECT_EQ(got["status"], 4) << body.dump();
    EXPECT_EQ(got["message"], "参数无效: token must not be empty") << body.dump();
  }
  EXPECT_EQ(sso().Requests().size(), asked);
  // Only the one successful login was audited.
  EXPECT_EQ(audit_->Rows().size(), 1u);
  // Not "dev": the captcha cannot be skipped.
  EXPECT_EQ(Post("/site/login-without-captcha", {{"username", "alice"}})["http"], 404);
}

}  // namespace
}  // namespace api
