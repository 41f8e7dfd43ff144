#include "api/web_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/model/model_json.h"
#include "internal/protocol/course_json.h"
#include "internal/protocol/device_json.h"
#include "internal/protocol/json.h"
#include "internal/protocol/login_json.h"
#include "internal/util/ftp_path.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/text.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "record/system/utils/log/log.h"
#include "tools/api/json.h"

namespace api {

namespace {

namespace web = tools::api;
using internal::protocol::SiteLoginResponseUser;

constexpr std::string_view kTag = "[WEB]";
// An audit row keeps at most this much of the body a route left unread.
constexpr size_t kMaxPayload = 64 * 1024;

// Only names with a CJK character ("[一-龥]") are audit actions.
bool auditedName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    size_t n = platform::Utf8Length(name.substr(i));
    if (n == 3) {
      auto b = [&](size_t k) { return static_cast<unsigned char>(name[i + k]); };
      char32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      if (cp >= 0x4E00 && cp <= 0x9FA5) return true;
    }
    i += n == 0 ? 1 : n;
  }
  return false;
}

// The payload column is text: bytes that are not UTF-8 become U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = platform::Utf8Length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The session token of a request: the header "Token", else the query key
// "token". The login check and the logout must read the same one.
std::string requestToken(const web::Context& ctx) {
  std::string token = ctx.Header("Token");
  if (token.empty()) token = ctx.Query("token");
  return token;
}

}  // namespace

WebServer::WebServer(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit,
                     Options options)
    : WebServer(std::move(sessions), std::move(audit), nullptr, std::move(options)) {}

WebServer::WebServer(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit,
                     std::shared_ptr<internal::helper::Helper> helper, Options options)
    : sessions_(std::move(sessions)),
      audit_(std::move(audit)),
      helper_(std::move(helper)),
      options_(std::move(options)) {}

WebServer::~WebServer() = default;

std::string WebServer::Name() { return "tolvane web api"; }

bool WebServer::Init() {
  auto& cfg = platform::config::Global();
  upload_root_ = options_.upload_root ? *options_.upload_root
                                      : std::filesystem::path(cfg.GetString("project.uploadPath"));
  // The tree served is the directory named by "ftp.requestPath" itself.
  ftp_root_ = options_.ftp_root
                  ? *options_.ftp_root
                  : std::filesystem::path(internal::util::FtpPathParser().RequestPath());

  app_ = std::make_unique<web::App>(options_.server);
  app_->Use({web::WithCORS()});
  for (const auto& route : RouteTable()) registerRoute(route);
  app_->Done(setAuditLog());
  return true;
}

void WebServer::registerRoute(const RouteSpec& route) {
  const StandIns* stand_ins = options_.stand_ins ? &*options_.stand_ins : nullptr;
  if (!route.Served() && stand_ins == nullptr) return;

  web::Group group(*app_, std::string(route.group));
  std::vector<web::MiddlewareHandler> guards;
  for (const auto& g : route.guards) guards.push_back(guard(route, g));
  group.Use(guards);

  switch (route.kind) {
    case RouteSpec::Kind::kStatic: {
      bool ftp = route.tree == RouteSpec::Tree::kFtp;
      group.Static(route.path, ftp ? ftp_root_ : upload_root_,
                   ftp ? web::FileTypes::kMedia : web::FileTypes::kImages);
      break;
    }
    case RouteSpec::Kind::kJSON: {
      web::Handler handler = stand_ins ? stand_ins->json : [this, m = route.json](web::Context& c) {
        return (this->*m)(c);
      };
      if (route.dev_only) {
        group.DebugPost(route.path, std::move(handler), route.name);
      } else {
        group.Post(route.path, std::move(handler), route.name);
      }
      break;
    }
    case RouteSpec::Kind::kDownload: {
      web::FileHandle handler =
          stand_ins ? stand_ins->file
                    : [this, m = route.file](web::Context& c) { return (this->*m)(c); };
      group.Get(route.path, std::move(handler), route.name);
      break;
    }
  }
}

web::MiddlewareHandler WebServer::guard(const RouteSpec& route, const Guard& g) {
  switch (g.kind) {
    case Guard::Kind::kLogin:
      return CheckLogin();
    case Guard::Kind::kPermission:
      return CheckPermission(std::string(g.code));
    case Guard::Kind::kCourse:
      return checkPrivilege();
    case Guard::Kind::kFtpFile:
      return checkFtpFile(route.FullPath());
  }
  return CheckLogin();
}

platform::Error WebServer::Bind() {
  if (!app_) return platform::Error("web server not initialised");
  return app_->Bind(options_.host, options_.port);
}

int WebServer::Port() const { return app_ ? app_->Port() : 0; }

void WebServer::Serve() {
  if (app_) app_->Serve();
}

void WebServer::Stop() {
  if (app_) app_->Stop();
}

void WebServer::Run() {
  if (platform::Error err = Bind()) {
    record::system::utils::log::Errorf("{} web api is not served: {}", kTag, err);
    return;
  }
  Serve();
}

// ---- Guards and the audit step ---------------------------------------------------------

web::MiddlewareHandler WebServer::CheckLogin() {
  return [this](web::Context& ctx) {
    std::string token = requestToken(ctx);
    if (token.empty()) return web::WithUnauthorizedError();
    if (!sessions_) return web::WithInternalError(platform::Error("no session store"));
    auto user = sessions_->GetUserByToken(token);
    if (!user) {
      if (user.error().Is(platform::redis::ErrNil())) return web::WithUnauthorizedError();
      return web::WithInternalError(user.error());
    }
    ctx.Set(web::kUserKey, std::move(*user));
    return web::Error();
  };
}

web::MiddlewareHandler WebServer::CheckPermission(std::string code) {
  return [code = std::move(code)](web::Context& ctx) {
    const auto* user = ctx.Value<SiteLoginResponseUser>(web::kUserKey);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (internal::protocol::HasPrivilege(user->PrivilegeList, code)) return web::Error();
    return web::WithForbiddenError();
  };
}

web::MiddlewareHandler WebServer::checkPrivilege() {
  return [](web::Context& ctx) {
    const auto* user = ctx.Value<SiteLoginResponseUser>(web::kUserKey);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (user->CanShowAllCourse() || internal::protocol::HasPrivilege(user->PrivilegeList, "9006")) {
      return web::Error();
    }
    return web::WithForbiddenError();
  };
}

web::MiddlewareHandler WebServer::setAuditLog() {
  return [this](web::Context& ctx) {
    // Routes that read their body have consumed it all by now; the login
    // body with its password is therefore never stored.
    auto payload = ctx.ReadRest(kMaxPayload);
    if (!payload) return web::WithInternalError(payload.error());
    if (!auditedName(ctx.RouteName())) return web::Error();

    AuditRow row;
    row.IP = ctx.RemoteAddr();
    row.Action = ctx.RouteName();
    row.Description = fmt::format("{}", fmt::join(ctx.GetLogs(), "，"));
    row.Payload = validUtf8(*payload);
    if (const auto* user = ctx.Value<SiteLoginResponseUser>(web::kUserKey)) {
      row.UserID = user->ID;
      row.Username = user->Name;
      // Only the header's token is renewed: a session used through the
      // query key still ends an hour after its login.
      std::string token = ctx.Header("Token");
      if (!token.empty() && sessions_) {
        if (platform::Error err = sessions_->AddTokenExpiredTime(token)) {
          return web::WithInternalError(
              platform::Error(fmt::format("令牌续签失败：{}", err.Message()), err));
        }
      }
    }
    if (!audit_) return web::WithInternalError(platform::Error("no audit log store"));
    if (platform::Error err = audit_->SaveLog(row)) return web::WithInternalError(err);
    return web::Error();
  };
}

// ---- Route handlers ---------------------------------------------------------------------

web::HandlerResult WebServer::basicToken(web::Context& ctx) {
  const auto* user = ctx.Value<SiteLoginResponseUser>(web::kUserKey);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  return web::Data(nlohmann::ordered_json{{"token", user->BasicToken}});
}

web::HandlerResult WebServer::info(web::Context& ctx) {
  const auto* user = ctx.Value<SiteLoginResponseUser>(web::kUserKey);
  if (user == nullptr) return web::Fail(web::WithUnauthorizedError());
  return web::Data(*user);
}

// ---- Course and device routes ----------------------------------------------------------

namespace {

using internal::helper::Helper;

web::Error noHelper() { return web::WithInternalError(platform::Error("no business operations")); }

const SiteLoginResponseUser* sessionUser(const web::Context& ctx) {
  return ctx.Value<SiteLoginResponseUser>(web::kUserKey);
}

// Reads the body into req; a body that does not decode is code 4.
template <class T>
web::Error bind(web::Context& ctx, T* req) {
  if (platform::Error err = web::BindJSON(ctx, req)) return web::WithParamsInvalidError(err);
  return {};
}

web::HandlerResult done(const platform::Error& err) {
  if (err) return web::Fail(web::WithInternalError(err));
  return std::nullopt;
}

}  // namespace

// ---- Sessions --------------------------------------------------------------------------

web::HandlerResult WebServer::captchaImage(web::Context&) {
  if (!helper_) return web::Fail(noHelper());
  auto c = helper_->VerificationCode();
  if (!c) return web::Fail(web::WithInternalError(c.error()));
  return web::Data(nlohmann::ordered_json{{"key", c->ID}, {"img", c->Image}});
}

web::HandlerResult WebServer::login(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::SiteLoginRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto resp = helper_->Login(req);
  if (!resp) return web::Fail(web::WithInternalError(resp.error()));
  ctx.AddLog({fmt::format("{} 登录系统", resp->User.Name)});
  return web::Data(*resp);
}

web::HandlerResult WebServer::loginWithoutCaptcha(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::SiteLoginRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto resp = helper_->LoginWithoutCaptcha(req);
  if (!resp) return web::Fail(web::WithInternalError(resp.error()));
  return web::Data(*resp);
}

web::HandlerResult WebServer::refresh(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RefreshTokenRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto resp = helper_->RefreshToken(req);
  if (!resp) return web::Fail(web::WithInternalError(resp.error()));
  return web::Data(*resp);
}

web::HandlerResult WebServer::logout(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  // A session used through the query key must end too.
  return done(helper_->Logout(requestToken(ctx)));
}

web::MiddlewareHandler WebServer::checkFtpFile(std::string prefix) {
  return [this, prefix = std::move(prefix)](web::Context& ctx) {
    const auto* user = sessionUser(ctx);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (Helper::SeesEveryCourse(*user)) return web::Error();
    if (!helper_) return noHelper();
    // The tree mirrors the upload root, so the file below the prefix is the
    // same path below "ftp.path".
    std::string_view rest = std::string_view(ctx.Path()).substr(prefix.size());
    auto allowed = helper_->FileAllowed(*user, helper_->ftp().Path() + std::string(rest));
    if (!allowed) return web::WithInternalError(allowed.error());
    return *allowed ? web::Error() : web::WithForbiddenError();
  };
}

web::Error WebServer::courseAllowed(web::Context& ctx, const std::string& sn) {
  const auto* user = sessionUser(ctx);
  if (user == nullptr) return web::WithUnauthorizedError();
  auto allowed = helper_->CourseAllowed(*user, sn);
  if (!allowed) return web::WithInternalError(allowed.error());
  return *allowed ? web::Error() : web::WithForbiddenError();
}

web::HandlerResult WebServer::logList(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::LogListRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto page = helper_->LogList(req);
  if (!page) return web::Fail(web::WithInternalError(page.error()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : page->List) list.push_back(internal::model::AsListItem(row));
  return web::Data(nlohmann::ordered_json{{"count", page->Total}, {"list", std::move(list)}});
}

web::HandlerResult WebServer::courseList(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordListRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto list = helper_->RecordList(sessionUser(ctx), req);
  if (!list) return web::Fail(web::WithInternalError(list.error()));
  return web::Data(*list);
}

web::HandlerResult WebServer::mediaList(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordIDRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  auto list = helper_->MediaList(req.RecordID);
  if (!list) return web::Fail(web::WithInternalError(list.error()));
  return web::Data(*list);
}

web::HandlerResult WebServer::modifyCourse(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordModifyRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  if (auto err = helper_->ModifyCourse(req.RecordID, req.TeacherName, req.CourseName)) {
    return web::Fail(web::WithInternalError(err));
  }
  ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID), fmt::format("课程名称：{}", req.CourseName),
              fmt::format("老师姓名：{}", req.TeacherName)});
  return std::nullopt;
}

web::FileResult WebServer::downloadMedia(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordDownloadRequest req{.RecordID = ctx.Query("record_id"),
                                                .FilePath = ctx.Query("file_path")};
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  auto media = helper_->DownloadMedia(req.RecordID, req.FilePath);
  if (!media) return web::Fail(web::WithInternalError(media.error()));
  // Downloads end the chain, so these lines are never stored.
  ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID), fmt::format("文件名：{}", media->Name)});
  return web::Download{.name = media->Name, .path = media->Path};
}

web::HandlerResult WebServer::deleteCourse(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordIDRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  if (auto err = helper_->DeleteCourse(req.RecordID)) return done(err);
  ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID)});
  return std::nullopt;
}

web::HandlerResult WebServer::backCourse(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordIDRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  if (auto err = helper_->BackCourse(req.RecordID)) return done(err);
  ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID)});
  return std::nullopt;
}

web::HandlerResult WebServer::batchCourse(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordBatchRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  // One course refused refuses the batch: nothing is changed.
  for (const auto& sn : req.RecordIDs) {
    if (auto err = courseAllowed(ctx, sn)) return web::Fail(err);
  }
  if (auto err = helper_->BatchAction(req.RecordIDs, req.Action)) return done(err);
  std::string_view what = req.Action == 1 ? "删除" : req.Action == 3 ? "彻底删除" : "恢复";
  ctx.AddLog({fmt::format("批量操作：{}", what),
              fmt::format("课程 ID：{}", fmt::join(req.RecordIDs, ","))});
  return std::nullopt;
}

web::HandlerResult WebServer::removeMedias(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::RecordIDRequest req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = courseAllowed(ctx, req.RecordID)) return web::Fail(err);
  if (auto err = helper_->RemoveMedias(req.RecordID)) return done(err);
  ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID)});
  return std::nullopt;
}

web::HandlerResult WebServer::deviceList(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::DeviceListReq req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  auto page = helper_->DeviceList(req);
  if (!page) return web::Fail(web::WithInternalError(page.error()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : page->List) {
    nlohmann::ordered_json item = internal::model::ToMap(row.Device);
    item["status"] = row.Status;
    list.push_back(std::move(item));
  }
  return web::Data(nlohmann::ordered_json{{"count", page->Total}, {"list", std::move(list)}});
}

web::HandlerResult WebServer::addDevice(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::AddDeviceReq req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  if (auto err = helper_->CreateDevice(req.DevID, req.IP, req.Name, req.Position, req.Username,
                                       req.Password)) {
    return done(err);
  }
  ctx.AddLog({fmt::format("设备名称：{}", req.Name), fmt::format("设备 ID：{}", req.DevID),
              fmt::format("设备 IP：{}", req.IP)});
  return std::nullopt;
}

web::HandlerResult WebServer::modifyDevice(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::ModifyDeviceReq req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  return done(helper_->UpdateDevice(req.ID, req));
}

web::HandlerResult WebServer::deleteDevice(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::DeviceID req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  return done(helper_->DeleteDevice(ctx, req.ID));
}

web::HandlerResult WebServer::batchControl(web::Context& ctx) {
  if (!helper_) return web::Fail(noHelper());
  internal::protocol::BatchControlReq req;
  if (auto err = bind(ctx, &req)) return web::Fail(err);
  return done(helper_->BatchControl(req.IDs, req.SelectedAll, req.Action));
}

}  // namespace api
