// The client's errors, token replies, base addresses and OAuth calls, against the fake
// netdisk (over HTTPS with a CA of the test's own in one case).
#include "tools/netdisk/netdisk.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/fakes/netdisk/fake_netdisk.h"
#include "tests/fakes/tls.h"
#include "tests/support/process.h"
#include "tools/netdisk/json.h"

namespace tools::netdisk {
namespace {

namespace nd = tests::fakes::netdisk;
using platform::Result;
using tests::fakes::Reply;

std::shared_ptr<NetdiskClient> ClientOf(const nd::FakeNetdisk& fake, ClientOptions o = {}) {
  o.oauth_url = o.rest_url = o.upload_url = fake.BaseURL();
  auto c = NewNetdiskClient(fake.options().app_key, fake.options().secret_key, "sign", o);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "(no error)" : r.error().Message();
}

class NetdiskTest : public ::testing::Test {
 protected:
  nd::FakeNetdisk fake_;
  std::shared_ptr<NetdiskClient> client_ = ClientOf(fake_);
};

TEST_F(NetdiskTest, RepliesAreJudgedByTheirErrorMembersWhateverTheStatus) {
  const nd::Account alice{"alice", "alice-pan", "https://a/x.png", 42};
  auto bound = client_->Auth(fake_.IssueCode(alice), "oob");
  ASSERT_TRUE(bound) << bound.error().Message();
  const std::string token = bound->AccessToken;

  struct Case {
    std::string name;
    const char* path;
    Reply reply;
    std::function<std::string()> call;
    std::string error;  // whole; "" for success
  };
  auto info = [&] { return ErrorOf(client_->UserInfo(token)); };
  auto refresh = [&] { return ErrorOf(client_->RefreshByToken(bound->RefreshToken)); };
  const std::vector<Case> cases = {
      {"known errno", nd::kNasPath, nd::FakeNetdisk::Errno(31045, "bad token"), info,
       "errno: 31045, access_token 验证未通过, bad token"},
      {"unknown errno", nd::kNasPath, nd::FakeNetdisk::Errno(99999, "odd"), info,
       "errno: 99999, odd"},
      {"errno with a tab", nd::kNasPath, nd::FakeNetdisk::Errno(13998, "no share"), info,
       "errno: 13998, 没有申请分享权限\t申请开通分享权限, no share"},
      {"errno at 500", nd::kNasPath, nd::FakeNetdisk::Errno(2, "bad", 500), info,
       "errno: 2, 参数错误, bad"},
      {"errno beside a member of the wrong kind", nd::kNasPath,
       nd::FakeNetdisk::Body(R"({"errno":-6,"errmsg":"x","uk":"not a number"})"), info,
       "errno: -6, 身份验证失败, x"},
      {"500 with a good JSON body", nd::kNasPath,
       nd::FakeNetdisk::Body(R"({"errno":0,"baidu_name":"from 500"})", 500), info, ""},
      {"HTML", nd::kNasPath, nd::FakeNetdisk::Html(502), info,
       "unmarshal response: json: syntax error at offset 0"},
      {"empty body", nd::kNasPath, nd::FakeNetdisk::Body("", 500), info,
       "unmarshal response: unexpected end of JSON input"},
      {"a member of the wrong kind", nd::kNasPath, nd::FakeNetdisk::Body(R"({"uk":"x"})"), info,
       "unmarshal response: json: cannot unmarshal string into field uk of type int64"},
      {"nested past the bound", nd::kNasPath,
       nd::FakeNetdisk::Body(R"({"errno":0,"x":)" + std::string(100, '[') + std::string(100, ']') +
                             "}"),
       info, "unmarshal response: json: nested deeper than 64"},
      {"invalid grant at 400", nd::kTokenPath,
       nd::FakeNetdisk::OAuthError("invalid_grant", "invalid code , expired or revoked"), refresh,
       "invalid_grant: invalid code , expired or revoked"},
      {"invalid grant, another description", nd::kTokenPath,
       nd::FakeNetdisk::OAuthError("invalid_grant", "refresh token has been used"), refresh,
       "invalid_grant: refresh token has been used"},
      {"another OAuth error", nd::kTokenPath,
       nd::FakeNetdisk::OAuthError("invalid_client", "unknown client id", 401), refresh,
       "invalid_client: unknown client id"},
      {"empty access token", nd::kTokenPath,
       nd::FakeNetdisk::Body(R"({"access_token":"","refresh_token":"r1","expires_in":3600})"),
       refresh, "token reply without access_token"},
      {"no refresh token", nd::kTokenPath,
       nd::FakeNetdisk::Body(R"({"access_token":"a1","expires_in":3600})"), refresh,
       "token reply without refresh_token"},
      {"expires_in 0", nd::kTokenPath,
       nd::FakeNetdisk::Body(R"({"access_token":"a1","refresh_token":"r1","expires_in":0})"),
       refresh, "token reply with expires_in 0"},
      {"expires_in below 0", nd::kTokenPath,
       nd::FakeNetdisk::Body(R"({"access_token":"a1","refresh_token":"r1","expires_in":-5})"),
       refresh, "token reply with expires_in -5"},
  };
  for (const auto& c : cases) {
    fake_.Inject(c.path, c.reply, 1);
    EXPECT_EQ(c.call(), c.error.empty() ? "(no error)" : c.error) << c.name;
  }

  // The refused grant is the one value callers compare with.
  fake_.Inject(nd::kTokenPath,
               nd::FakeNetdisk::OAuthError("invalid_grant", "invalid code , expired or revoked"),
               1);
  auto refused = client_->Auth("code-used", "oob");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidGrantCode()));
  fake_.Inject(nd::kTokenPath,
               nd::FakeNetdisk::OAuthError("invalid_grant", "refresh token has been used"), 1);
  auto other = client_->Auth("code-used", "oob");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrInvalidGrantCode()));

  // The 500 with a good body was decoded.
  fake_.Inject(nd::kNasPath, nd::FakeNetdisk::Body(R"({"errno":0,"baidu_name":"n5"})", 500), 1);
  auto five = client_->UserInfo(token);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->BaiduName, "n5");
}

TEST_F(NetdiskTest, CodeRefreshAndAccountTravelAsTheOpenAPIAsksAndNoTokenReachesAnError) {
  const nd::Account alice{"alice", "alice-pan", "https://a/x.png", 42};
  const std::string code = fake_.IssueCode(alice);
  auto tokens = client_->Auth(code, "https://front.example/cb");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->ExpiresIn, 2592000);
  EXPECT_EQ(tokens->Scope, "basic netdisk");
  auto sent = fake_.http().Requests(nd::kTokenPath).back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.query, (std::multimap<std::string, std::string>{
                            {"client_id", "test-app-key"},
                            {"client_secret", "test-secret-key"},
                            {"code", code},
                            {"grant_type", "authorization_code"},
                            {"redirect_uri", "https://front.example/cb"}}));

  auto info = client_->UserInfo(tokens->AccessToken);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->BaiduName, "alice");
  EXPECT_EQ(info->NetdiskName, "alice-pan");
  EXPECT_EQ(info->AvatarURL, "https://a/x.png");
  EXPECT_EQ(info->Uk, 42);
  sent = fake_.http().Requests(nd::kNasPath).back();
  EXPECT_EQ(sent.query, (std::multimap<std::string, std::string>{
                            {"access_token", tokens->AccessToken}, {"method", "uinfo"}}));

  auto fresh = client_->RefreshByToken(tokens->RefreshToken);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->AccessToken, tokens->AccessToken);
  sent = fake_.http().Requests(nd::kTokenPath).back();
  EXPECT_EQ(sent.query,
            (std::multimap<std::string, std::string>{{"client_id", "test-app-key"},
                                                     {"client_secret", "test-secret-key"},
                                                     {"grant_type", "refresh_token"},
                                                     {"refresh_token", tokens->RefreshToken}}));

  // Used up: the code and the old refresh token are refused, naming neither.
  auto again = client_->Auth(code, "oob");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrInvalidGrantCode()));
  auto stale = client_->RefreshByToken(tokens->RefreshToken);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "expired_token: refresh token has been used");
  auto nobody = client_->UserInfo("fake-at-unknown");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "errno: -6, 身份验证失败, Invalid Bduss");

  // No connection: the transport's text, without the address or its query.
  auto gone_fake = std::make_unique<nd::FakeNetdisk>();
  auto gone = ClientOf(*gone_fake);
  const std::string base = gone_fake->BaseURL();
  gone_fake.reset();
  auto dead = gone->RefreshByToken(fresh->RefreshToken);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Message().starts_with("http execute request: ")) << ErrorOf(dead);
  for (const std::string& secret : {fresh->RefreshToken, std::string("test-secret-key"), base}) {
    EXPECT_EQ(dead.error().Message().find(secret), std::string::npos) << ErrorOf(dead);
  }
}

TEST(BaseURLTest, HTTPSOrALoopbackHostAndNoPath) {
  struct Case {
    std::string value;
    std::string want;  // the normal form, or the whole error
  };
  const std::vector<Case> cases = {
      {"", "https://pan.baidu.com"},
      {"  ", "https://pan.baidu.com"},
      {"https://pan.example.com", "https://pan.example.com"},
      {"https://pan.example.com/", "https://pan.example.com"},
      {"HTTPS://Pan.Example.COM:8443", "https://pan.example.com:8443"},
      {"http://127.0.0.1:8090", "http://127.0.0.1:8090"},
      {"http://127.3.4.5", "http://127.3.4.5"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"http://pan.example.com",
       "netdisk.restUrl: http:// is accepted only for a loopback host, not pan.example.com; use "
       "https://"},
      {"http://10.0.0.1:8090",
       "netdisk.restUrl: http:// is accepted only for a loopback host, not 10.0.0.1; use https://"},
      {"http://128.0.0.1",
       "netdisk.restUrl: http:// is accepted only for a loopback host, not "
       "128.0.0.1; use https://"},
      {"ftp://pan.example.com", "netdisk.restUrl: the scheme must be https"},
      {"pan.example.com", "netdisk.restUrl: not an address (scheme://host[:port])"},
      {"https://pan.example.com/rest",
       "netdisk.restUrl: the address takes no path, query or "
       "fragment"},
      {"https://pan.example.com?x=1",
       "netdisk.restUrl: the address takes no path, query or "
       "fragment"},
      {"https://user:pw-Secret@pan.example.com",
       "netdisk.restUrl: the address takes no "
       "credentials"},
      {"https://pan.example.com:0", "netdisk.restUrl: bad port"},
      {"https://pan.example.com:70000", "netdisk.restUrl: bad port"},
      {"https://pan.example.com:", "netdisk.restUrl: bad port"},
      {"https://", "netdisk.restUrl: no host"},
      {"https://pan example.com", "netdisk.restUrl: bad host name"},
  };
  for (const auto& c : cases) {
    auto got = CheckBaseURL("netdisk.restUrl", c.value, kRestURL);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.value;
  }

  // The client's agent is the REST host's name; a refused address refuses the client.
  auto real = NewNetdiskClient("a", "s", "g");
  ASSERT_TRUE(real);
  EXPECT_EQ((*real)->UserAgent(), "pan.baidu.com");
  auto local = NewNetdiskClient("a", "s", "g", {.rest_url = "http://127.0.0.1:8090"});
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)->UserAgent(), "127.0.0.1");
  auto plain = NewNetdiskClient("a", "s", "g", {.upload_url = "http://d.example.com"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            "netdisk.uploadUrl: http:// is accepted only for a loopback host, not d.example.com; "
            "use https://");
}

TEST(TokenJSONTest, StoredFormHoldsEveryKeyAndReadsBackThroughTheCheckedReader) {
  Oauth2Response r;
  r.ExpiresIn = 2592000;
  r.RefreshToken = "rt";
  r.AccessToken = "at";
  r.SessionSecret = "ss";
  r.SessionKey = "sk";
  r.Scope = "basic netdisk";
  const std::string text = ToJSON(r);
  EXPECT_EQ(text,
            "{\"errno\":0,\"errmsg\":\"\",\"error\":\"\",\"error_description\":\"\","
            "\"expires_in\":2592000,\"refresh_token\":\"rt\",\"access_token\":\"at\","
            "\"session_secret\":\"ss\",\"session_key\":\"sk\",\"scope\":\"basic netdisk\"}");
  Oauth2Response back;
  ASSERT_FALSE(FromJSON(text, &back));
  EXPECT_EQ(ToJSON(back), text);

  for (const char* bad :
       {R"({"expires_in":"3600","access_token":"secret-1"})",
        R"({"expires_in":1.5,"access_token":"secret-1"})", R"({"access_token":["secret-1"]})",
        R"(["secret-1"])", R"({"access_token":"secret-1")"}) {
    Oauth2Response out;
    auto err = FromJSON(bad, &out);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Message().starts_with("netdisk token: ")) << err.Message();
    EXPECT_EQ(err.Message().find("secret-1"), std::string::npos) << err.Message();
  }
}

TEST(NetdiskTLSTest, ChainAndHostNameAreCheckedAgainstTheGivenCA) {
  tests::support::TempDir dir("netdisk_tls_");
  tests::fakes::TestCA ca(dir.path(), {"127.0.0.1", "localhost"});
  nd::FakeNetdisk fake({.tls = ca.ServerFiles()});
  ASSERT_TRUE(fake.BaseURL().starts_with("https://127.0.0.1:")) << fake.BaseURL();

  auto trusting = ClientOf(fake, {.ca_file = ca.ca_file()});
  auto tokens = trusting->Auth(fake.IssueCode({"tls", "tls", "", 7}), "oob");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  auto info = trusting->UserInfo(tokens->AccessToken);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Uk, 7);

  // The system's trust store does not know the test's CA.
  auto system = ClientOf(fake);
  auto refused = system->UserInfo(tokens->AccessToken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("http execute request: ")) << ErrorOf(refused);

  // A certificate of the CA for other names: refused for the name.
  nd::FakeNetdisk elsewhere({.host = "127.0.0.2", .tls = ca.ServerFiles()});
  auto misnamed = ClientOf(elsewhere, {.ca_file = ca.ca_file()});
  auto wrong_name = misnamed->UserInfo(tokens->AccessToken);
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().Message().starts_with("http execute request: "))
      << ErrorOf(wrong_name);
  EXPECT_TRUE(elsewhere.http().Requests().empty());
}

}  // namespace
}  // namespace tools::netdisk
