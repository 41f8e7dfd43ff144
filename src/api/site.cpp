// /site: captcha, login, refresh and logout, and the session user.
#include <fmt/format.h>

#include "api/handle.h"
#include "internal/protocol/json.h"
#include "internal/protocol/login_json.h"
#include "internal/protocol/share_json.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "tools/netdisk/json.h"

namespace api::handlers {

using internal::protocol::BaiduAuthReq;
using internal::protocol::RefreshTokenRequest;
using internal::protocol::SiteLoginRequest;

// Reads the Token header first and falls back to the token query key; the result is an empty
// string when neither carries one, so the caller gets no token rather than an error.
std::string RequestToken(const web::Context& ctx) {
  std::string token = ctx.Header("Token");
  if (token.empty()) token = ctx.Query("token");
  return token;
}

// Returns the user stored under web::kUserKey, or null when none was stored; each route below that
// needs the account answers unauthorized on null instead of reaching the Helper.
const internal::protocol::SiteLoginResponseUser* SessionUser(const web::Context& ctx) {
  return ctx.Value<internal::protocol::SiteLoginResponseUser>(web::kUserKey);
}

web::HandlerResult captchaImage(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [](Helper& h) {
    // Only the captcha's ID and image go out, as key and img.
    return Shaped(h.VerificationCode(), [](const auto& c) {
      return nlohmann::ordered_json{{"key", c.ID}, {"img", c.Image}};
    });
  });
}

web::HandlerResult login(const Env& env, web::Context& ctx) {
  return Handle<SiteLoginRequest>(env, ctx, [&](Helper& h, const SiteLoginRequest& req) {
    auto resp = h.Login(req);
    // The audit text is added only when the login succeeded, and it names the user taken from the
    // reply.
    if (resp) ctx.AddLog({fmt::format("{} 登录系统", resp->User.Name)});
    return resp;
  });
}

web::HandlerResult loginWithoutCaptcha(const Env& env, web::Context& ctx) {
  return Handle<SiteLoginRequest>(
      env, ctx, [](Helper& h, const SiteLoginRequest& req) { return h.LoginWithoutCaptcha(req); });
}

web::HandlerResult refresh(const Env& env, web::Context& ctx) {
  return Handle<RefreshTokenRequest>(
      env, ctx, [](Helper& h, const RefreshTokenRequest& req) { return h.RefreshToken(req); });
}

web::HandlerResult logout(const Env& env, web::Context& ctx) {
  // A session used through the query key must end too.
  return Handle(env, ctx, [&](Helper& h) { return h.Logout(RequestToken(ctx)); });
}

// The two session routes need no business operations.
web::HandlerResult basicToken(const Env&, web::Context& ctx) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  // Only the stored user's BasicToken is returned, under the key token.
  return web::Data(nlohmann::ordered_json{{"token", user->BasicToken}});
}

web::HandlerResult info(const Env&, web::Context& ctx) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  return web::Data(*user);
}

// The netdisk account is always the session user's.
web::HandlerResult baiduCheck(const Env& env, web::Context& ctx) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  // The account checked is taken from the session user's ID, not from anything the request sends.
  return Handle(env, ctx, [&](Helper& h) { return h.BaiduCheck(user->ID); });
}

web::HandlerResult baiduAuth(const Env& env, web::Context& ctx) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  return Handle<BaiduAuthReq>(env, ctx, [&](Helper& h, const BaiduAuthReq& req) {
    // The bind result is narrowed to the name and the avatar, so its other fields never reach the
    // reply.
    return Shaped(h.BaiduAuth(user->ID, req), [](const auto& info) {
      return nlohmann::ordered_json{{"baidu_name", info.BaiduName}, {"avatar_url", info.AvatarURL}};
    });
  });
}

web::HandlerResult unbindBaidu(const Env& env, web::Context& ctx) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  // Unbinding acts on the session user's own ID, like checking and binding above.
  return Handle(env, ctx, [&](Helper& h) { return h.UnbindBaidu(user->ID); });
}

}  // namespace api::handlers
