/*
 * Tests the sign-on calls against a fake sign-on service on a broker shared with other tests. Each
 * test gets a new application name, a bus client subscribed to that application's reply topics and
 * a fake that answers only that reply prefix, so requests from other tests neither reach nor
 * disturb it. The tests check the exact request bodies, the fields taken from replies, that every
 * failure returns -1 with an emptied result and one known log line, and that neither passwords nor
 * tokens are ever logged.
 */
#include "adapter/lib/api/api.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/sso/fake_sso.h"
#include "tests/support/bus/bus.h"
#include "tests/support/log_capture.h"
#include "tests/support/mqtt/mqtt.h"
#include "tests/support/wait.h"

namespace adapter::lib::api {
namespace {

using namespace std::chrono_literals;
using tests::fakes::sso::FakeSSO;
using tests::fakes::sso::Reply;
using tests::support::LogCapture;
using tests::support::bus::ReplyBus;
using tests::support::mqtt::SharedBroker;
using tests::support::mqtt::UniqueName;

// A bus client of a fresh application on the shared broker and a fake
// sign-on service that answers only that application.
class SignOnTest : public ::testing::Test {
 protected:
  // Both asserts stop the test early: without the subscription no reply could arrive, and a value
  // from Start that converts to true means the fake did not start.
  void SetUp() override {
    const auto e = SharedBroker();
    app_ = UniqueName();
    bus_ = ReplyBus(e, "/" + app_ + "/res/#");
    ASSERT_TRUE(bus_) << "no subscription to /" << app_ << "/res/#";
    tests::fakes::sso::Options so = tests::fakes::sso::OptionsFor(e);
    so.index_url = "http://sso.example/index";
    so.reply_prefixes = {"/" + app_ + "/res/"};
    sso_ = std::make_unique<FakeSSO>(so);
    ASSERT_FALSE(sso_->Start());
  }

  // Returns "" when no matching request arrives, so a body check then fails by comparison instead
  // of crashing.
  std::string Body(const std::string& topic_end) {
    // The shared broker carries other tests' requests too: take only this application's.
    const std::string res = "\"res\":\"/" + app_ + "/res/\"";
    // Two filters are needed: the topic suffix picks the primitive, and the "res" field picks this
    // test's application.
    auto r = sso_->WaitForRequest([&](const tests::fakes::sso::Request& q) {
      return q.topic.ends_with(topic_end) && q.body.find(res) != std::string::npos;
    });
    return r ? r->body : "";
  }

  LogCapture log_;
  std::string app_;
  std::unique_ptr<mqtt::Bus> bus_;
  std::unique_ptr<FakeSSO> sso_;
};

TEST_F(SignOnTest, LoginSendsUserAndPasswordAndTakesTheReply) {
  // Debug level makes the later log scan cover debug lines too.
  platform::log::SetLevel(platform::log::Level::kDebug);
  protocol::LoginDataResp result;
  ASSERT_EQ(Login("alice", "pw-secret", app_, &result, *bus_), 0);
  EXPECT_EQ(Body("/LoginReq"),
            R"({"res":"/)" + app_ + R"(/res/","user":"alice","pwd":"pw-secret"})");
  // These values are the fake's fixed login reply, checked field by field so each mapping from the
  // reply is covered.
  EXPECT_TRUE(result.Token.starts_with("sso-token-"));
  EXPECT_EQ(result.Expire, 7200);
  EXPECT_EQ(result.Datetime, "2024-09-29 15:06:50");
  EXPECT_EQ(result.User.ID, 7);
  EXPECT_EQ(result.User.Privilege, "9001,9008");
  EXPECT_EQ(result.User.IcCard, std::nullopt);
  EXPECT_EQ(result.User.LoginName, "alice");
  EXPECT_EQ(result.User.Type, 1);
  // Logged by the publisher once the library has the message: maybe after the reply.
  EXPECT_TRUE(tests::support::WaitUntil(
      [&] { return log_.Contains("publish msg:/sso/input/1/LoginReq"); }, 5s));
  // Not even at debug level: neither the password nor the token.
  for (const auto& line : log_.Lines()) {
    // Every captured line is scanned, not just the error lines.
    EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("sso-token-"), std::string::npos) << line;
  }
}

// The user name selects the fake's answer; the time window tells an immediate refusal from the
// silent case, which ends only after the roughly 3 s wait.
TEST_F(SignOnTest, EveryFailureIsMinusOneWithAnEmptyResult) {
  struct Case {
    std::string user;
    std::chrono::milliseconds at_least, below;
    std::string line;
  };
  const Case cases[] = {
      {"empty", 0ms, 1500ms, "sso login failed, err:token is empty"},
      {"malformed", 0ms, 1500ms, "unmarshal msg failed, err:json: syntax error at byte 1"},
      {"silent", 2900ms, 4000ms, "sso login failed, err:wait response payload time out"},
  };
  for (const auto& c : cases) {
    protocol::LoginDataResp result;
    // Stale values prove that a failed call empties the result rather than leaving it alone.
    result.Token = "stale";
    result.User.Name = "stale";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Login(c.user, "pw", app_, &result, *bus_), -1) << c.user;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.user;
    EXPECT_LT(took, c.below) << c.user;
    EXPECT_EQ(result.Token, "");
    EXPECT_EQ(result.User.Name, "");
    // Matches the start of the error line, so the silent case's exact text after "time out" may
    // vary.
    EXPECT_TRUE(log_.Contains("level=error msg=\"" + c.line)) << c.line;
  }
}

// A refresh request always carries "ret":0 besides the token.
TEST_F(SignOnTest, RefreshByTokenSendsTheTokenWithARetOfZero) {
  protocol::LoginDataResp result;
  ASSERT_EQ(RefreshByToken("platform-token", app_, &result, *bus_), 0);
  EXPECT_EQ(Body("/RefreshByTokenReq"),
            R"({"res":"/)" + app_ + R"(/res/","ret":0,"token":"platform-token"})");
  EXPECT_FALSE(result.Token.empty());

  // Only the token "revoked" gets an empty-token reply; other tokens still succeed.
  sso_->Script("revoked", Reply::kEmptyToken);
  EXPECT_EQ(RefreshByToken("revoked", app_, &result, *bus_), -1);
  EXPECT_EQ(result.Token, "");
  EXPECT_TRUE(log_.Contains("sso refresh by token failed failed, err:token is empty"));
}

TEST_F(SignOnTest, IndexUrlOrNothing) {
  EXPECT_EQ(GetSSOIndexUrl(app_, *bus_),
            std::make_pair(std::string("http://sso.example/index"), 0));
  EXPECT_EQ(Body("/PrimitiveGetSSOIndexUrlReq"), R"({"res":"/)" + app_ + R"(/res/"})");

  // An empty index address is a failure just as a malformed reply is, and both return an empty
  // string.
  sso_->SetIndexReply(Reply::kEmptyToken);
  EXPECT_EQ(GetSSOIndexUrl(app_, *bus_), std::make_pair(std::string(), -1));
  sso_->SetIndexReply(Reply::kMalformed);
  EXPECT_EQ(GetSSOIndexUrl(app_, *bus_), std::make_pair(std::string(), -1));
  EXPECT_TRUE(log_.Contains("unmarshal msg failed, err:json: syntax error at byte 1"));
}

}  // namespace
}  // namespace adapter::lib::api
