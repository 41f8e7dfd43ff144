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

}  // namespace internal::protocol
