// JSON readers of the device requests, for handler files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/protocol/device.h"
#include "tools/api/json.h"

namespace internal::protocol {

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceListReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, AddDeviceReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ModifyDeviceReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceID* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BatchControlReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, InitDeviceReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BatchActionReq* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceFinderReq* out);

// The network keys as the recorder writes them ("dhcp" always, the texts and "subNet" only
// when set), then "id", "teacher_ip" and "student_ip".
void to_json(nlohmann::ordered_json& j, const InitDeviceReq& v);

}  // namespace internal::protocol
