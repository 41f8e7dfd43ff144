// JSON forms of the netdisk replies (nlohmann).
#pragma once

#include <nlohmann/json.hpp>

#include "tools/netdisk/oauth.h"

namespace tools::netdisk {

void to_json(nlohmann::ordered_json& j, const Oauth2Response& v);
// Throws nlohmann's type_error for a member of the wrong kind.
void from_json(const nlohmann::json& j, Oauth2Response& v);

}  // namespace tools::netdisk
