// /devices: device records, status, batch control, set-up, firmware and discovery.
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/handle.h"
#include "internal/model/model_json.h"
#include "internal/protocol/device_json.h"
#include "internal/protocol/json.h"

namespace api::handlers {

namespace protocol = internal::protocol;

// Shaped turns a failed DeviceList into an internal error. On success Page writes {"count": Total,
// "list": [...]}, where each row holds the device's members from ToMap and then "status". Page
// returns a Reply, so Shaped hands it back as it is instead of wrapping it in Data.
web::HandlerResult deviceList(const Env& env, web::Context& ctx) {
  return Handle<protocol::DeviceListReq>(env, ctx, [](Helper& h, const auto& req) {
    return Shaped(h.DeviceList(req), [](const internal::helper::DeviceListResult& page) {
      return Page(page.Total, page.List, [](web::JSONWriter& out, const auto& row) {
        internal::model::ToMap(out, row.Device);
        out.Member("status", row.Status);
      });
    });
  });
}

web::HandlerResult addDevice(const Env& env, web::Context& ctx) {
  return Handle<protocol::AddDeviceReq>(env, ctx, [&](Helper& h, const auto& req) {
    // Logged adds the name, ID and IP audit lines only when CreateDevice succeeds. The lambda
    // captures by reference so it can reach ctx. The password goes to CreateDevice but never into
    // the audit lines.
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
  return Handle<protocol::DeviceID>(env, ctx, [&](Helper& h, const auto& req) -> platform::Error {
    // The audit line names the device by the name DeleteDevice returns, not by anything in the
    // request. It is added only after the delete succeeded.
    auto name = h.DeleteDevice(req.ID);
    if (!name) return name.error();
    ctx.AddLog({fmt::format("设备名称：{}", *name)});
    return {};
  });
}

web::HandlerResult batchControl(const Env& env, web::Context& ctx) {
  return Handle<protocol::BatchControlReq>(env, ctx, [](Helper& h, const auto& req) {
    return h.BatchControl(req.IDs, req.SelectedAll, req.Action);
  });
}

web::HandlerResult initDevice(const Env& env, web::Context& ctx) {
  return Handle<protocol::InitDeviceReq>(
      env, ctx, [&](Helper& h, const auto& req) -> web::HandlerResult {
        // Nothing reaches the recorder (or its rtsp URLs) unless every address is one.
        if (platform::Error err = protocol::CheckAddresses(req)) {
          // A bad address answers as a parameter error, the same as an unreadable body, and
          // InitDevice never runs.
          return web::Fail(web::WithParamsInvalidError(err));
        }
        std::vector<std::string> audit;
        platform::Error err = h.InitDevice(req, &audit);
        // InitDevice fills audit as it goes. The lines are kept only when the whole set-up
        // succeeded, so lines from a failed run are dropped.
        if (!err) ctx.AddLog(audit);
        return Answer(err);
      });
}

web::HandlerResult deviceConfig(const Env& env, web::Context& ctx) {
  return Handle<protocol::DeviceID>(
      env, ctx, [](Helper& h, const auto& req) { return h.DeviceConfig(req.ID); });
}

web::HandlerResult updateFtp(const Env& env, web::Context& ctx) {
  return Handle<protocol::BatchActionReq>(
      env, ctx, [](Helper& h, const auto& req) { return h.BatchSetFTP(req.IDs, req.SelectedAll); });
}

namespace {

// A decimal 64-bit number; anything else counts as 0.
int64_t formID(std::string_view text) {
  // from_chars accepts a '-' sign but not a '+', so a leading '+' is stripped first. Examples:
  // "+12" gives 12, "-5" gives -5, "12a" gives 0 because end stops before the text ends, "" gives
  // 0, and an out-of-range value gives 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

web::HandlerResult updateROM(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [&](Helper& h) -> web::HandlerResult {
    // Spooled where the image is kept, so keeping it is one link.
    auto spool = h.SpoolDir();
    // The spool directory must be known before the form is read, since ReadForm stores uploaded
    // parts there.
    if (!spool) return web::Fail(web::WithInternalError(spool.error()));
    auto form = ctx.ReadForm(*spool);
    if (!form) return web::Fail(form.error());
    const web::FormFile* file = form->File("file");
    // A form without a "file" part answers as an internal error, not a parameter error.
    if (file == nullptr)
      return web::Fail(web::WithInternalError(platform::Error("http: no such file")));
    std::vector<int64_t> ids;
    // Each "ids" value that is not a clean decimal number becomes 0 instead of failing the
    // request.
    for (const std::string& id : form->Values("ids")) ids.push_back(formID(id));
    // Only the exact text "true" selects all devices. A missing "selected_all" or any other value
    // counts as false.
    platform::Error err = h.UpdateROM(*file, ids, form->Value("selected_all") == "true");
    // The audit line names the uploaded file's own filename. It is added only on success.
    if (!err) ctx.AddLog({fmt::format("ROM 文件：{}", file->filename)});
    return Answer(err);
  });
}

web::HandlerResult finder(const Env& env, web::Context& ctx) {
  return Handle<protocol::DeviceFinderReq>(
      env, ctx, [](Helper& h, const auto& req) { return h.Finder(req.CIDR); });
}

}  // namespace api::handlers
