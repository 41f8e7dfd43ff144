// Replies of the Baidu Netdisk open API. For now the token reply, which the
// data layer keeps per user in Redis; the client itself lives beside it.
//
// The JSON forms for nlohmann users are in tools/netdisk/json.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::netdisk {

// The error members every reply starts with.
struct BasicResponse {
  int64_t ErrNO = 0;               // errno: 0 or absent on success
  std::string ErrMsg{};            // errmsg
  std::string ErrorType{};         // error: the OAuth endpoint's code
  std::string ErrorDescription{};  // error_description
};

// The OAuth token reply.
struct Oauth2Response : BasicResponse {
  int64_t ExpiresIn = 0;  // expires_in, seconds
  std::string RefreshToken{};
  std::string AccessToken{};
  std::string SessionSecret{};
  std::string SessionKey{};
  std::string Scope{};
};

// Every key: errno, errmsg, error, error_description, expires_in,
// refresh_token, access_token, session_secret, session_key, scope.
std::string ToJSON(const Oauth2Response& v);
// A missing or null key leaves its field as it is; a key of the wrong kind
// and text that is no JSON object are errors whose text holds no value from
// the document (it carries tokens).
platform::Error FromJSON(std::string_view text, Oauth2Response* v);

}  // namespace tools::netdisk
