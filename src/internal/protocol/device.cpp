#include "internal/protocol/device.h"

#include "internal/protocol/device_json.h"

namespace internal::protocol {

namespace api = tools::api;

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceListReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("status", &out->Status)
        .Read("page", &out->Page)
        .Read("limit", &out->Limit);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, AddDeviceReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("dev_id", &out->DevID)
        .Read("position", &out->Position)
        .Read("username", &out->Username)
        .Read("password", &out->Password);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ModifyDeviceReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("id", &out->ID)
        .Read("ip", &out->IP)
        .Read("name", &out->Name)
        .Read("dev_id", &out->DevID)
        .Read("position", &out->Position)
        .Read("username", &out->Username)
        .Read("password", &out->Password);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceID* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) { r.Read("id", &out->ID); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BatchControlReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("ids", &out->IDs).Read("selected_all", &out->SelectedAll).Read("action", &out->Action);
  });
}

}  // namespace internal::protocol
