// Sessions and the sign-on login.
#include <chrono>

#include <fmt/format.h>

#include "adapter/lib/api/api.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/random/random.h"
#include "platform/redis/redis.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "record/system/tools/datetime.h"

namespace internal::helper {

namespace sso = adapter::lib::api;
namespace captcha = record::system::middleware::verify_code;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The application name of every sign-on call.
constexpr std::string_view kApp = "record";

std::string validValue(const std::optional<std::string>& v) { return v.value_or(""); }

protocol::SiteLoginResponseUser sessionUser(const adapter::lib::protocol::LoginDataResp& data) {
  const auto& u = data.User;
  protocol::SiteLoginResponseUser user;
  user.ID = u.ID;
  user.BasicToken = data.Token;
  user.PrivilegeList = u.Privilege;
  user.Priority = u.Priority;
  user.IcCard = validValue(u.IcCard);
  user.Phone = validValue(u.Phone);
  // The platform's display name is not used: the login name is.
  user.Name = validValue(u.LoginName);
  user.Sn = validValue(u.Sn);
  user.UserType = u.Type;
  return user;
}

// The session as the data layer stores it: the user's JSON under the
// token's key, the whole reply as the payload of its refresh, timed by the
// lifetime the sign-on reply data gave.
dao::Session sessionOf(const protocol::SiteLoginResponse& resp,
                       const adapter::lib::protocol::LoginDataResp& data) {
  return {.Token = resp.Token,
          .User = protocol::ToJSON(resp.User),
          .Refresh = protocol::ToJSON(resp),
          .Lifetime = std::chrono::seconds(data.Expire)};
}

}  // namespace

adapter::lib::mqtt::Bus& Helper::bus() const {
  return bus_ != nullptr ? *bus_ : adapter::lib::mqtt::Default();
}

Result<protocol::SiteLoginResponse> Helper::Login(const protocol::SiteLoginRequest& req) {
  const bool right = captcha_ ? captcha_->VerifyCode(req.Key, req.VerifyCode)
                              : captcha::VerifyCode(req.Key, req.VerifyCode);
  if (!right) return Fail("验证码错误");
  return LoginWithoutCaptcha(req);
}

Result<protocol::SiteLoginResponse> Helper::LoginWithoutCaptcha(
    const protocol::SiteLoginRequest& req) {
  adapter::lib::protocol::LoginDataResp data;
  if (sso::Login(req.Username, req.Password, kApp, &data, bus()) != 0) {
    return Fail("用户名或密码错误或者未连接至基础平台");
  }
  return afterLogin(data);
}

Result<protocol::SiteLoginResponse> Helper::RefreshToken(const protocol::RefreshTokenRequest& req) {
  adapter::lib::protocol::LoginDataResp data;
  if (auto ret = sso::RefreshByToken(req.Token, kApp, &data, bus()); ret != 0) {
    return Fail(fmt::format("refresh token failed, retCode: {}", ret));
  }
  return afterLogin(data);
}

Result<protocol::SiteLoginResponse> Helper::newResponse(
    const adapter::lib::protocol::LoginDataResp& data) {
  auto [url, ret] = sso::GetSSOIndexUrl(kApp, bus());
  if (ret != 0) return Fail(fmt::format("get sso index url failed, retCode: {}", ret));
  const auto now = std::chrono::system_clock::now();
  protocol::SiteLoginResponse resp;
  resp.Expire = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                data.Expire;
  resp.Datetime = record::system::tools::GetDatetimeStr(now);
  resp.Url = std::move(url);
  resp.User = sessionUser(data);
  return resp;
}

Result<protocol::SiteLoginResponse> Helper::afterLogin(
    const adapter::lib::protocol::LoginDataResp& data) {
  auto resp = newResponse(data);
  if (!resp) return resp;
  // A new session token at each login: 32 random hex digits.
  auto token = platform::random::Hex(16);
  if (!token) return Fail(fmt::format("set user token failed, err: {}", token.error().Message()));
  resp->Token = std::move(*token);
  if (Error err = dao_->SetUserToken(sessionOf(*resp, data))) {
    return Fail(fmt::format("set user token failed, err: {}", err.Message()));
  }
  return resp;
}

Error Helper::Logout(std::string_view token) { return dao_->DelUserToken(token); }

Error Helper::RefreshTokenByUsToken(std::string_view token, std::string_view basic_token) {
  // A session that has ended ends the chain. A store that cannot be read
  // is an error, so the queue tries again instead of dropping the chain.
  if (auto user = dao_->GetUserByToken(token); !user) {
    if (user.error().Is(platform::redis::ErrNil())) return {};
    return user.error();
  }
  adapter::lib::protocol::LoginDataResp data;
  if (auto ret = sso::RefreshByToken(basic_token, kApp, &data, bus()); ret != 0) {
    return Error(fmt::format("refresh token failed, retCode: {}", ret));
  }
  auto resp = newResponse(data);
  if (!resp) return resp.error();
  resp->Token = std::string(token);
  auto written = dao_->RenewUserToken(sessionOf(*resp, data));
  if (!written) return written.error();
  return {};
}

Result<captcha::Captcha> Helper::VerificationCode() {
  return captcha_ ? captcha_->GenerateCode() : captcha::GenerateCode();
}

}  // namespace internal::helper
