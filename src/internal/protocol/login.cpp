/*
 * Gives the login reply, the login request and the refresh request their JSON forms. The reply is
 * written with its keys in a fixed order and read back key by key. ToJSON and FromJSON wrap these
 * for the task payload that carries the reply. The readers go through tools::api::ReadObject; the
 * refresh reader adds one rule of its own on top.
 */
#include "internal/protocol/login.h"

#include "internal/protocol/login_json.h"

namespace internal::protocol {

namespace api = tools::api;

// The ordered object keeps insertion order, so the text's keys come out exactly as listed here;
// "user" nests the session user's own to_json.
void to_json(nlohmann::ordered_json& j, const SiteLoginResponse& v) {
  j = nlohmann::ordered_json{{"token", v.Token},
                             {"expire", v.Expire},
                             {"datetime", v.Datetime},
                             {"url", v.Url},
                             {"user", v.User}};
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SiteLoginResponse* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("token", &out->Token)
        .Read("expire", &out->Expire)
        .Read("datetime", &out->Datetime)
        .Read("url", &out->Url)
        .Read("user", &out->User);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SiteLoginRequest* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("username", &out->Username)
        .Read("password", &out->Password)
        .Read("key", &out->Key)
        .Read("verify_code", &out->VerifyCode)
        .Read("source", &out->Source);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RefreshTokenRequest* out) {
  platform::Error err =
      api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("token", &out->Token); });
  // Nothing to ask the sign-on service about.
  if (!err && out->Token.empty()) {
    err = tools::json::EmptyError(tools::json::MemberPath(path, "token"));
  }
  return err;
}

std::string ToJSON(const SiteLoginResponse& resp) {
  return api::Dump(nlohmann::ordered_json(resp));
}

platform::Error FromJSON(std::string_view text, SiteLoginResponse* resp) {
  return api::DecodeJSON(text, resp);
}

}  // namespace internal::protocol
