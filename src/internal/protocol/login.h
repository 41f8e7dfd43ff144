// The reply of a login or refresh: the session token, the platform token's
// expiry and the session user. Its JSON is also the payload of the task that
// refreshes the platform token ("task:user:basic:refresh_token").
//
// The JSON forms for handlers are in internal/protocol/login_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "platform/error.h"

namespace internal::protocol {

// The body of /site/login and /site/login-without-captcha.
struct SiteLoginRequest {
  std::string Username{};    // "username"
  std::string Password{};    // "password"
  std::string Key{};         // "key": the captcha id
  std::string VerifyCode{};  // "verify_code": the captcha answer
  std::string Source{};      // "source": not used
};

// The body of /site/refresh: a platform token.
struct RefreshTokenRequest {
  std::string Token{};  // "token"
};

struct SiteLoginResponse {
  std::string Token{};     // the session token; SetUserToken gives one when empty
  int64_t Expire = 0;      // Unix seconds: the platform token's expiry
  std::string Datetime{};  // local time of the reply, "2006-01-02 15:04:05"
  std::string Url{};       // the sign-on service's index address
  SiteLoginResponseUser User{};
};

// Keys "token", "expire", "datetime", "url", "user", in that order.
std::string ToJSON(const SiteLoginResponse& resp);
// Reads the JSON text; a missing or null key leaves its field as it is.
platform::Error FromJSON(std::string_view text, SiteLoginResponse* resp);

}  // namespace internal::protocol
