// JSON forms of the binding and sharing records, for handler files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/protocol/share.h"
#include "tools/api/json.h"

namespace internal::protocol {

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BaiduAuthReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareRecordReq* out);

// {"need_bind"} and, when bound, "info" (every key of the account).
void to_json(nlohmann::ordered_json& j, const BaiduCheckResp& v);
// "url", "path", "code", "reason" (each only when not empty), "status".
void to_json(nlohmann::ordered_json& j, const ShareRecordResp& v);

}  // namespace internal::protocol
