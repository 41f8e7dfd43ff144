// /devices: device records, status and batch control.
#include <fmt/format.h>

#include "api/handle.h"
#include "internal/model/model_json.h"
#include "internal/protocol/device_json.h"
#include "internal/protocol/json.h"

namespace api::handlers {

namespace protocol = internal::protocol;

web::HandlerResult deviceList(const Env& env, web::Context& ctx) {
  return Handle<protocol::DeviceListReq>(env, ctx, [](Helper& h, const auto& req) {
    return Shaped(h.DeviceList(req), [](const internal::helper::DeviceListResult& page) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& row : page.List) {
        nlohmann::ordered_json item = internal::model::ToMap(row.Device);
        item["status"] = row.Status;
        list.push_back(std::move(item));
      }
      return Page(page.Total, std::move(list));
    });
  });
}

web::HandlerResult addDevice(const Env& env, web::Context& ctx) {
  return Handle<protocol::AddDeviceReq>(env, ctx, [&](Helper& h, const auto& req) {
    return Logged(
        ctx, h.CreateDevice(req.DevID, req.IP, req.Name, req.Position, req.Username, req.Password),
        {fmt::format("设备名称：{}", req.Name), fmt::format("设备 ID：{}", req.DevID),
         fmt::format("设备 IP：{}", req.IP)});
  });
}

web::HandlerResult modifyDevice(const Env& env, web::Context& ctx) {
  return Handle<protocol::ModifyDeviceReq>(
      env, ctx, [](Helper& h, const auto& req) { return h.UpdateDevice(req.ID, req); });
}

web::HandlerResult deleteDevice(const Env& env, web::Context& ctx) {
  return Handle<protocol::DeviceID>(
      env, ctx, [&](Helper& h, const auto& req) { return h.DeleteDevice(ctx, req.ID); });
}

web::HandlerResult batchControl(const Env& env, web::Context& ctx) {
  return Handle<protocol::BatchControlReq>(env, ctx, [](Helper& h, const auto& req) {
    return h.BatchControl(req.IDs, req.SelectedAll, req.Action);
  });
}

}  // namespace api::handlers
