// /basics: the site's name, logo and watermark, and the storage in use.
#include <filesystem>

#include <fmt/format.h>

#include "api/handle.h"
#include "internal/model/model_json.h"
#include "internal/protocol/json.h"
#include "platform/config/config.h"

namespace api::handlers {

using internal::protocol::BasicUpdateRequest;

// Replies with the stored basics as ToResponse shapes them, plus a "version" key taken from the
// config entry "app.version". While no basics row exists, this open route answers status 1.
web::HandlerResult basicInfo(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [](Helper& h) {
    return Shaped(h.GetBasic(), [&](const internal::model::Basic& b) {
      nlohmann::ordered_json j = internal::model::ToResponse(b);
      j["version"] = h.config().GetString("app.version");
      return j;
    });
  });
}

web::HandlerResult watermark(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [&](Helper& h) -> web::HandlerResult {
    // The session user is checked before the Helper is asked. A request without one gets the
    // unauthorized reply, and no watermark text is built.
    const auto* user = SessionUser(ctx);
    if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
    return Shaped(h.Watermark(*user), [](const std::string& text) {
      return nlohmann::ordered_json{{"watermark", text}};
    });
  });
}

web::HandlerResult updateBasic(const Env& env, web::Context& ctx) {
  return Handle<BasicUpdateRequest>(env, ctx, [&](Helper& h, const BasicUpdateRequest& req) {
    // The three lines become the audit description in this order. The watermark line is kept even
    // when its text is empty.
    return Logged(ctx, h.UpdateBasic(req.Name, req.Logo, req.Watermark),
                  {fmt::format("学校名称：{}", req.Name), fmt::format("Logo 地址：{}", req.Logo),
                   fmt::format("水印文案：{}", req.Watermark)});
  });
}

web::HandlerResult upload(const Env& env, web::Context& ctx) {
  return Handle(env, ctx, [&](Helper& h) -> web::HandlerResult {
    // The form is read into this folder, so it must be obtained before ReadForm. Failing to get it
    // is reported as an internal error.
    auto spool = h.SpoolDir();
    if (!spool) return web::Fail(web::WithInternalError(spool.error()));
    auto form = ctx.ReadForm(*spool);
    if (!form) return web::Fail(form.error());
    const web::FormFile* file = form->File("file");
    // A form without a "file" part is answered with status 1 (an internal error), not with invalid
    // parameters.
    if (file == nullptr)
      return web::Fail(web::WithInternalError(platform::Error("http: no such file")));
    // Only the outcome of the check is used. A name that is not a plain image file name, or a size
    // over the logo limit, is refused as invalid parameters before anything is stored. Upload then
    // works from the form file itself.
    if (auto name = internal::helper::LogoFileName(file->filename, file->size); !name) {
      return web::Fail(web::WithParamsInvalidError(name.error()));
    }
    auto url = h.Upload(*file);
    if (!url) return web::Fail(web::WithInternalError(url.error()));
    // The audit line carries the URL that Upload returned, so it can only be added once the file
    // is stored.
    ctx.AddLog({fmt::format("Logo 地址：{}", *url)});
    return web::Data(nlohmann::ordered_json{{"url", *url}});
  });
}

}  // namespace api::handlers
