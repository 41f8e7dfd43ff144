// JSON forms of the netdisk's records (nlohmann), for the client's own files, its tests and
// the handlers that answer a record. Replies are read through the one checked reader
// (tools/request/json.h): a missing or null member leaves its field, a member of the wrong
// kind fails naming its path, never its value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/netdisk/netdisk.h"

namespace tools::netdisk {

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Oauth2Response* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UserInfo* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, PreCreateResponse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadResponse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, CreateResponse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareData* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareResponse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaThumbs* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaItem* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaResponse* out);

void to_json(nlohmann::ordered_json& j, const Oauth2Response& v);
// errno, errmsg, error, error_description, baidu_name, netdisk_name, avatar_url, vip_type, uk.
void to_json(nlohmann::ordered_json& j, const UserInfo& v);

}  // namespace tools::netdisk
