// Logins, refreshes and logouts against the fake sign-on service.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "tests/support/log_capture.h"

namespace internal::helper {
namespace {

using namespace std::chrono;
using tests::fakes::sso::Reply;

// LoginTest adds two things to SignOnTest: a shortcut for logins that must succeed, and a capture
// of the log lines written during each test.
class LoginTest : public testing::SignOnTest {
 protected:
  // The session of a successful login, removed at the end.
  protocol::SiteLoginResponse MustLogin(const std::string& user) {
    auto resp = helper()->Login(Request(user));
    // A value-returning helper cannot use ASSERT, so a failed login is recorded and an empty
    // response comes back instead. Later checks in the test then fail on that empty response.
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    // The token is handed to Forget as soon as it exists, so the session is cleaned up even if a
    // later check fails.
    Forget(resp->Token);
    return *resp;
  }

  // The captured lines are searched in the first test for the password and for the tokens.
  tests::support::LogCapture log_;
};

TEST_F(LoginTest, LoginStoresTheMappedSessionAndQueuesItsRefresh) {
  const auto before = system_clock::now();
  const auto resp = MustLogin("alice");
  ASSERT_FALSE(resp.Token.empty());
  // The site token must be exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(resp.Token, std::regex("[0-9a-f]{32}"))) << resp.Token;
  // Expire is epoch seconds. With `before` at 1000 s, the value must lie between 8198 and 8202.
  EXPECT_NEAR(resp.Expire, duration_cast<seconds>(before.time_since_epoch()).count() + 7200, 2);
  EXPECT_TRUE(std::regex_match(resp.Datetime, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << resp.Datetime;
  EXPECT_EQ(resp.Url, kIndex);

  auto user = helper()->GetUserByToken(resp.Token);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->ID, 7);
  EXPECT_TRUE(user->BasicToken.starts_with("sso-token-"));
  EXPECT_EQ(user->PrivilegeList, "9001,9008");
  EXPECT_EQ(user->Priority, 1);
  EXPECT_EQ(user->IcCard, "");  // null in the reply
  EXPECT_EQ(user->Phone, "13800000000");
  EXPECT_EQ(user->Name, "alice");  // the login name, not "Teacher alice"
  EXPECT_EQ(user->Sn, "T0007");
  EXPECT_EQ(user->UserType, 1);
  // Comparing the JSON forms checks every field at once: the stored user and the user in the reply
  // must be the same.
  EXPECT_EQ(protocol::ToJSON(*user), protocol::ToJSON(resp.User));
  // The stored session key carries a one-hour TTL. The 10 s of slack absorbs the time the test
  // itself takes.
  EXPECT_GT(TTL(resp.Token), 3590s);
  EXPECT_LE(TTL(resp.Token), 3600s);

  auto refreshes = Refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  // The queued refresh carries the whole login response as its JSON payload.
  EXPECT_EQ(refreshes[0].payload, protocol::ToJSON(resp));

  // A second login of the same user is a second session; both stay valid.
  const auto again = MustLogin("alice");
  EXPECT_NE(again.Token, resp.Token);
  EXPECT_TRUE(helper()->GetUserByToken(resp.Token));
  EXPECT_TRUE(helper()->GetUserByToken(again.Token));

  // The user's password and the tokens never reach a log line.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("sso-token-"), std::string::npos) << line;
    EXPECT_EQ(line.find(resp.Token), std::string::npos) << line;
  }
}

TEST_F(LoginTest, FailuresNameTheirCause) {
  struct Case {
    std::string name;
    // Each case's call returns a Result that must be a failure. `at_least` and `below` bound how
    // long the call may take.
    std::function<platform::Result<protocol::SiteLoginResponse>()> call;
    std::string error;
    milliseconds at_least, below;
  };
  auto wrong_captcha = [&] {
    auto req = Request("alice");
    req.VerifyCode = "abcd";
    return helper()->Login(req);
  };
  auto captcha_used_twice = [&] {
    // The first login with this request uses up its captcha. The second must then fail on the
    // captcha, not on the refusal.
    auto req = Request("empty");  // refused quickly the first time
    (void)helper()->Login(req);
    return helper()->Login(req);
  };
  const Case cases[] = {
      {"wrong captcha", wrong_captcha, "验证码错误", 0ms, 1s},
      {"captcha used up", captcha_used_twice, "验证码错误", 0ms, 2s},
      {"refused", [&] { return helper()->Login(Request("empty")); },
       "用户名或密码错误或者未连接至基础平台", 0ms, 1500ms},
      {"silent", [&] { return helper()->Login(Request("silent")); },
       "用户名或密码错误或者未连接至基础平台", 2900ms, 5s},
      {"refresh refused", [&] { return helper()->RefreshToken({.Token = "empty"}); },
       "refresh token failed, retCode: -1", 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    const size_t asked = LoginRequests();
    const auto start = steady_clock::now();
    auto got = c.call();
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    // A wrong captcha is rejected before any login request goes out, so the request count stays
    // the same.
    if (c.name == "wrong captcha") {
      EXPECT_EQ(LoginRequests(), asked) << "asked the bus";
    }
  }
  // The silent service's request is still there, unanswered; nothing was stored.
  EXPECT_TRUE(Refreshes().empty());

  // Here the sign-on step succeeds, but the index lookup returns an empty token. The login then
  // fails with that lookup's message and queues no refresh.
  sso().SetIndexReply(Reply::kEmptyToken);
  auto no_index = helper()->Login(Request("alice"));
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().Message(), "get sso index url failed, retCode: -1");
  EXPECT_TRUE(Refreshes().empty());
}

TEST_F(LoginTest, NoLoginNameGivesAnEmptyName) {
  const auto resp = MustLogin("nologin");
  EXPECT_EQ(resp.User.Name, "");
  EXPECT_EQ(helper()->GetUserByToken(resp.Token)->Name, "");
}

TEST_F(LoginTest, WebRefreshOpensASecondSession) {
  const auto first = MustLogin("alice");
  // Refreshing with the platform's basic token creates a new site session and a new basic token.
  // The first session stays valid.
  auto second = helper()->RefreshToken({.Token = first.User.BasicToken});
  ASSERT_TRUE(second) << second.error().Message();
  Forget(second->Token);
  EXPECT_NE(second->Token, first.Token);
  EXPECT_NE(second->User.BasicToken, first.User.BasicToken);
  EXPECT_TRUE(helper()->GetUserByToken(first.Token));
  EXPECT_TRUE(helper()->GetUserByToken(second->Token));
  EXPECT_EQ(Refreshes().size(), 2u);
}

TEST_F(LoginTest, QueuedRefreshRenewsOnlyALiveSession) {
  const auto login = MustLogin("alice");
  // The session's TTL is cut to 10 s. A TTL back above 3590 s then shows that the refresh renewed
  // it.
  ASSERT_TRUE(redis()->Expire("user:token:" + login.Token, 10s));

  // These methods return an Error, so a false result means success.
  ASSERT_FALSE(helper()->RefreshTokenByUsToken(login.Token, login.User.BasicToken));
  auto renewed = helper()->GetUserByToken(login.Token);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->BasicToken, login.User.BasicToken);
  EXPECT_EQ(renewed->Name, "admin");  // as the platform now answers
  EXPECT_GT(TTL(login.Token), 3590s);
  auto refreshes = Refreshes();
  ASSERT_EQ(refreshes.size(), 2u);
  // At least one queued payload must name both the renewed basic token and the unchanged site
  // token.
  bool next_names_the_session = false;
  for (const auto& t : refreshes) {
    next_names_the_session |=
        t.payload.find("\"basic_token\":\"" + renewed->BasicToken + "\"") != std::string::npos &&
        t.payload.find("\"token\":\"" + login.Token + "\"") != std::string::npos;
  }
  EXPECT_TRUE(next_names_the_session);

  // After a logout the chain ends quietly and brings nothing back.
  ASSERT_FALSE(helper()->Logout(login.Token));
  EXPECT_FALSE(helper()->Logout(login.Token));  // already gone: no error
  // After the logout, the refresh must leave the token's TTL at -1 ms. It must also queue nothing
  // and send no request to the sign-on service.
  const size_t asked = sso().Requests().size();
  ASSERT_FALSE(helper()->RefreshTokenByUsToken(login.Token, renewed->BasicToken));
  EXPECT_EQ(TTL(login.Token), milliseconds(-1));
  EXPECT_EQ(Refreshes().size(), 2u);
  EXPECT_EQ(sso().Requests().size(), asked);

  // A platform that refuses the refresh fails the job, so the queue retries it.
  const auto other = MustLogin("bob");
  // A basic token of "empty" makes the fake refuse the refresh. The refusal comes back as the
  // job's error.
  auto err = helper()->RefreshTokenByUsToken(other.Token, "empty");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refresh token failed, retCode: -1");
}

TEST_F(LoginTest, ShortPlatformTokensAreRefreshedEveryHalfLifetime) {
  // A 200 s lifetime means each refresh should be scheduled 100 s after the reply.
  sso().SetLifetime(200s);
  auto refreshes_asked = [&] {
    size_t n = 0;
    // Only requests whose topic ends in the refresh topic are counted.
    for (const auto& r : sso().Requests()) n += r.topic.ends_with("/RefreshByTokenReq");
    return n;
  };
  // The refresh queued last, and when the call that queued it began.
  auto latest = [&](system_clock::time_point since) {
    // The task with the latest next_process_at is taken as the newest one queued.
    platform::taskqueue::TaskInfo newest;
    for (auto& t : Refreshes()) {
      if (t.next_process_at > newest.next_process_at) newest = std::move(t);
    }
    EXPECT_EQ(newest.state, platform::taskqueue::TaskState::kScheduled);
    // Half the 200 s lifetime after the reply, not at once.
    EXPECT_GE(newest.next_process_at, since + 100s);
    // The upper bound allows 1 s for the call's own duration.
    EXPECT_LT(newest.next_process_at, system_clock::now() + 100s + 1s);
    return newest;
  };

  const auto login_at = system_clock::now();
  const auto login = MustLogin("alice");
  ASSERT_EQ(Refreshes().size(), 1u);
  latest(login_at);
  // The login itself queues a refresh but sends no refresh request.
  EXPECT_EQ(refreshes_asked(), 0u);

  // Each refresh, run when it is due, asks the sign-on service once and
  // queues exactly one more, another half lifetime on.
  std::string basic = login.User.BasicToken;
  for (size_t run = 1; run <= 3; ++run) {
    const auto run_at = system_clock::now();
    // Each run must make exactly one refresh request and add exactly one task.
    ASSERT_FALSE(helper()->RefreshTokenByUsToken(login.Token, basic)) << run;
    EXPECT_EQ(refreshes_asked(), run);
    ASSERT_EQ(Refreshes().size(), run + 1);
    auto next = latest(run_at);
    auto user = helper()->GetUserByToken(login.Token);
    ASSERT_TRUE(user);
    EXPECT_NE(user->BasicToken, basic);
    // Each new basic token becomes the input for the next run, as a chain of queued refreshes
    // would pass it along.
    basic = user->BasicToken;
    EXPECT_NE(next.payload.find("\"basic_token\":\"" + basic + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace internal::helper
