#include "tools/netdisk/oauth.h"

#include <fmt/format.h>

#include "tools/netdisk/json.h"

namespace tools::netdisk {

namespace {

template <class T>
void get(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void getInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // get_to would take a bool or a fraction silently.
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} is not an integer", key),
                                             nullptr);
  }
  it->get_to(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Oauth2Response& v) {
  j = nlohmann::ordered_json{{"errno", v.ErrNO},
                             {"errmsg", v.ErrMsg},
                             {"error", v.ErrorType},
                             {"error_description", v.ErrorDescription},
                             {"expires_in", v.ExpiresIn},
                             {"refresh_token", v.RefreshToken},
                             {"access_token", v.AccessToken},
                             {"session_secret", v.SessionSecret},
                             {"session_key", v.SessionKey},
                             {"scope", v.Scope}};
}

void from_json(const nlohmann::json& j, Oauth2Response& v) {
  getInt(j, "errno", v.ErrNO);
  get(j, "errmsg", v.ErrMsg);
  get(j, "error", v.ErrorType);
  get(j, "error_description", v.ErrorDescription);
  getInt(j, "expires_in", v.ExpiresIn);
  get(j, "refresh_token", v.RefreshToken);
  get(j, "access_token", v.AccessToken);
  get(j, "session_secret", v.SessionSecret);
  get(j, "session_key", v.SessionKey);
  get(j, "scope", v.Scope);
}

std::string ToJSON(const Oauth2Response& v) {
  return nlohmann::ordered_json(v).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace);
}

platform::Error FromJSON(std::string_view text, Oauth2Response* v) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return platform::Error("netdisk: token reply is not JSON");
  if (!j.is_object()) return platform::Error("netdisk: token reply is not a JSON object");
  try {
    from_json(j, *v);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's texts name the kinds, never the values.
    return platform::Error(fmt::format("netdisk: token reply: {}", e.what()));
  }
  return {};
}

}  // namespace tools::netdisk
