// JSON forms of the web API's records (nlohmann), kept apart from protocol.h
// so the records' users do not all pay for the JSON library. Readers follow
// the rules of tools/api/json.h.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/protocol/basics.h"
#include "internal/protocol/protocol.h"
#include "tools/api/json.h"

namespace internal::protocol {

void to_json(nlohmann::ordered_json& j, const SiteLoginResponseUser& v);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path,
                         SiteLoginResponseUser* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BasicUpdateRequest* out);

}  // namespace internal::protocol
