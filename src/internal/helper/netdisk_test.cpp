// Binding the session user's netdisk account and keeping its token fresh, against the fake
// netdisk and the test Redis.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "internal/helper/helper.h"
#include "platform/random/random.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "tests/fakes/netdisk/fake_netdisk.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace internal::helper {
namespace {

namespace nd = tests::fakes::netdisk;
using namespace std::chrono_literals;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = tools::netdisk::NewNetdiskClient(
        "test-app-key", "test-secret-key", "sign",
        {.oauth_url = fake_.BaseURL(), .rest_url = fake_.BaseURL(), .upload_url = fake_.BaseURL()});
    ASSERT_TRUE(client) << client.error().Message();
    dao_ = std::make_shared<dao::Dao>(tools::db::Engine(), queue_.pool(), queue_.client(),
                                      std::filesystem::path("/nonexistent"));
    helper_ = std::make_shared<Helper>(
        dao_, HelperOptions{.ftp = util::FTPPath("/nonexistent", "/ftp"), .netdisk = *client});
  }
  void TearDown() override {
    (void)queue_.pool()->Do({"DEL", constants::GetBaiduToken(user_),
                             constants::GetBaiduRefresh(user_),
                             constants::GetBaiduRefreshTasks(user_)});
  }

  std::string StoredToken() {
    auto v = queue_.pool()->Get(constants::GetBaiduToken(user_));
    return v ? *v : "";
  }
  size_t Refreshes() {
    size_t n = 0;
    for (const auto& t : queue_.Tasks()) n += t.type == constants::kTaskBaiduRefreshToken;
    return n;
  }
  size_t TokenCalls(const std::string& grant) {
    size_t n = 0;
    for (const auto& r : fake_.http().Requests(nd::kTokenPath)) {
      auto it = r.query.find("grant_type");
      n += it != r.query.end() && it->second == grant;
    }
    return n;
  }
  std::string Bind() { return Bind(alice_); }
  std::string Bind(const nd::Account& account) {
    const std::string code = fake_.IssueCode(account);
    auto info = helper_->BaiduAuth(user_, {.Code = code, .RedirectURI = "oob"});
    EXPECT_TRUE(info) << info.error().Message();
    return code;
  }

  tests::support::LogCapture log_;
  nd::FakeNetdisk fake_;
  dao::testing::Queue queue_;
  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<Helper> helper_;
  const int64_t user_ =
      5'000'000 + static_cast<int64_t>(platform::random::Generator()() % 1'000'000);
  const nd::Account alice_{"alice", "alice-pan", "https://a/x.png", 42};
};

TEST_F(BindingTest, BindCheckAndUnbind) {
  auto unbound = helper_->BaiduCheck(user_);
  ASSERT_TRUE(unbound) << unbound.error().Message();
  EXPECT_TRUE(unbound->NeedBind);
  EXPECT_FALSE(unbound->Info);
  EXPECT_FALSE(helper_->UnbindBaidu(user_));  // nothing bound: no error

  const std::string code = fake_.IssueCode(alice_);
  auto info = helper_->BaiduAuth(user_, {.Code = code, .RedirectURI = "https://front/cb"});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->BaiduName, "alice");
  EXPECT_EQ(info->AvatarURL, "https://a/x.png");
  EXPECT_EQ(fake_.http().Requests(nd::kTokenPath).back().query.find("redirect_uri")->second,
            "https://front/cb");
  auto stored = dao_->GetBaiduToken(user_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, fake_.AccessTokens().back());
  EXPECT_EQ(Refreshes(), 1u);

  auto bound = helper_->BaiduCheck(user_);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->NeedBind);
  ASSERT_TRUE(bound->Info);
  EXPECT_EQ(bound->Info->Uk, 42);

  // The same code again: the netdisk refuses it, the account bound is the answer, and
  // nothing is written.
  const std::string before = StoredToken();
  auto twice = helper_->BaiduAuth(user_, {.Code = code, .RedirectURI = "oob"});
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->BaiduName, "alice");
  EXPECT_EQ(StoredToken(), before);
  EXPECT_EQ(Refreshes(), 1u);

  // The netdisk refuses the stored token: need_bind, the failure logged, the token kept.
  fake_.Inject(nd::kNasPath, nd::FakeNetdisk::Errno(-6, "Invalid Bduss"), 1);
  auto refused = helper_->BaiduCheck(user_);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->NeedBind);
  EXPECT_TRUE(
      log_.Contains("level=error msg=\"get baidu user info failed, err: errno: -6, 身份验证失败, "
                    "Invalid Bduss\""));
  EXPECT_EQ(StoredToken(), before);

  ASSERT_FALSE(helper_->UnbindBaidu(user_));
  EXPECT_TRUE(helper_->BaiduCheck(user_)->NeedBind);

  // A used code with nothing bound.
  auto expired = helper_->BaiduAuth(user_, {.Code = code, .RedirectURI = "oob"});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "授权码已过期，请重新授权");

  // A token reply that could not be refreshed binds nothing.
  fake_.Inject(nd::kTokenPath,
               nd::FakeNetdisk::Body(R"({"access_token":"a","refresh_token":"r","expires_in":0})"),
               1);
  auto useless = helper_->BaiduAuth(user_, {.Code = fake_.IssueCode(alice_), .RedirectURI = "o"});
  ASSERT_FALSE(useless);
  EXPECT_EQ(useless.error().Message(), "token reply with expires_in 0");
  EXPECT_EQ(StoredToken(), "");
  EXPECT_EQ(Refreshes(), 0u);  // the unbind took the queued refresh with it

  // No token in any log line.
  for (const auto& line : log_.Lines()) {
    for (const auto& t : fake_.AccessTokens()) EXPECT_EQ(line.find(t), std::string::npos) << line;
    for (const auto& t : fake_.RefreshTokens()) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

TEST_F(BindingTest, RefreshKeepsTheChainWhileBoundAndUnbindingSticks) {
  Bind();
  const std::string first = fake_.RefreshTokens().back();
  ASSERT_FALSE(helper_->RefershBaiduToken(user_, first));
  const std::string second = fake_.RefreshTokens().back();
  ASSERT_NE(second, first);
  EXPECT_EQ(dao_->GetBaiduToken(user_)->RefreshToken, second);
  EXPECT_EQ(Refreshes(), 2u);

  // A refresh queued for a token used up since does nothing, and asks nothing.
  const size_t asked = TokenCalls("refresh_token");
  EXPECT_FALSE(helper_->RefershBaiduToken(user_, first));
  EXPECT_EQ(TokenCalls("refresh_token"), asked);

  // After an unbind the queued refresh does nothing: nothing comes back.
  ASSERT_FALSE(helper_->UnbindBaidu(user_));
  EXPECT_FALSE(helper_->RefershBaiduToken(user_, second));
  EXPECT_EQ(TokenCalls("refresh_token"), asked);
  EXPECT_EQ(StoredToken(), "");

  // An unbind while the refresh waits for the netdisk wins.
  Bind();
  const std::string third = fake_.RefreshTokens().back();
  fake_.Delay(nd::kTokenPath, 1500ms);
  platform::Error refreshed;
  std::thread refresh([&] { refreshed = helper_->RefershBaiduToken(user_, third); });
  ASSERT_TRUE(
      tests::support::WaitUntil([&] { return TokenCalls("refresh_token") == asked + 1; }, 10s));
  ASSERT_FALSE(helper_->UnbindBaidu(user_));
  refresh.join();
  EXPECT_FALSE(refreshed) << refreshed.Message();
  EXPECT_EQ(StoredToken(), "");
  EXPECT_FALSE(*dao_->IsCurrentBaiduRefresh(user_, fake_.RefreshTokens().back()));
  EXPECT_TRUE(helper_->BaiduCheck(user_)->NeedBind);

  // A refused refresh is the job's error, for the queue to try again; it names no token.
  fake_.ClearInjections();
  Bind();
  const std::string fourth = fake_.RefreshTokens().back();
  fake_.Inject(nd::kTokenPath, nd::FakeNetdisk::Errno(111, "busy"), 1);
  platform::Error busy = helper_->RefershBaiduToken(user_, fourth);
  EXPECT_EQ(busy.Message(), "errno: 111, 有其他异步任务正在执行, busy");
  EXPECT_EQ(dao_->GetBaiduToken(user_)->RefreshToken, fourth);
}

// An unbound account leaves no token anywhere in Redis: not the token itself, not in a
// queued refresh, not in one queued by a refresh that the unbind overtook.
TEST_F(BindingTest, UnbindLeavesNoNetdiskTokenInAnyRedisValue) {
  auto holding = [&] {
    std::vector<std::string> found;
    for (const auto& [key, value] : platform::redis::testing::ValuesUnder(*queue_.pool(), "")) {
      for (const auto& tokens : {fake_.AccessTokens(), fake_.RefreshTokens()}) {
        for (const auto& t : tokens) {
          if (value.find(t) != std::string::npos) found.push_back(key);
        }
      }
    }
    return found;
  };
  // Tokens no other test has: the whole database is searched for them.
  Bind({"bob", "bob-pan", "https://a/b.png", user_});
  // Two refreshes queued: the bind's, and the one its refresh queued.
  ASSERT_FALSE(helper_->RefershBaiduToken(user_, fake_.RefreshTokens().back()));
  ASSERT_EQ(Refreshes(), 2u);
  ASSERT_FALSE(holding().empty());

  // The refresh that runs while the unbind comes in gets its new tokens after it.
  fake_.Delay(nd::kTokenPath, 1500ms);
  platform::Error refreshed;
  std::thread refresh([&, used = fake_.RefreshTokens().back()] {
    refreshed = helper_->RefershBaiduToken(user_, used);
  });
  ASSERT_TRUE(tests::support::WaitUntil([&] { return TokenCalls("refresh_token") == 2; }, 10s));
  ASSERT_FALSE(helper_->UnbindBaidu(user_));
  refresh.join();
  EXPECT_FALSE(refreshed) << refreshed.Message();
  EXPECT_EQ(fake_.RefreshTokens().size(), 3u);

  EXPECT_EQ(holding(), std::vector<std::string>{});
  EXPECT_EQ(Refreshes(), 0u);
  EXPECT_EQ(queue_.pool()->Do({"EXISTS", constants::GetBaiduRefreshTasks(user_)})->integer, 0);
}

}  // namespace
}  // namespace internal::helper
