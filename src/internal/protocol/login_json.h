// JSON forms of the login reply (nlohmann), for handler and codec files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/protocol/json.h"
#include "internal/protocol/login.h"

namespace internal::protocol {

void to_json(nlohmann::ordered_json& j, const SiteLoginResponse& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SiteLoginResponse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SiteLoginRequest* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RefreshTokenRequest* out);

}  // namespace internal::protocol
