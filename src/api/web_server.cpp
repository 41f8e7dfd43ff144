#include "api/web_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/handle.h"
#include "internal/protocol/protocol.h"
#include "internal/util/ftp_path.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/text.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "record/system/utils/log/log.h"

namespace api {

namespace {

namespace web = tools::api;
using handlers::SessionUser;
using internal::helper::Helper;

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
  env_.helper = helper_.get();
  env_.network = options_.network.get();
  env_.upload_root = options_.upload_root
                         ? *options_.upload_root
                         : std::filesystem::path(cfg.GetString("project.uploadPath"));
  // The tree served is the directory named by "ftp.requestPath" itself.
  env_.ftp_root = options_.ftp_root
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
  web::Group group(*app_, std::string(route.group));
  std::vector<web::MiddlewareHandler> guards;
  for (const auto& g : route.guards) guards.push_back(guard(route, g));
  group.Use(guards);

  switch (route.kind) {
    case RouteSpec::Kind::kStatic: {
      bool ftp = route.tree == RouteSpec::Tree::kFtp;
      group.Static(route.path, ftp ? env_.ftp_root : env_.upload_root,
                   ftp ? web::FileTypes::kMedia : web::FileTypes::kImages);
      break;
    }
    case RouteSpec::Kind::kJSON: {
      web::Handler handler = stand_ins
                                 ? stand_ins->json
                                 : [this, fn = route.json](web::Context& c) { return fn(env_, c); };
      if (route.dev_only) {
        group.DebugPost(options_.env, route.path, std::move(handler), route.name);
      } else {
        group.Post(route.path, std::move(handler), route.name);
      }
      break;
    }
    case RouteSpec::Kind::kDownload: {
      web::FileHandle handler =
          stand_ins ? stand_ins->file
                    : [this, fn = route.file](web::Context& c) { return fn(env_, c); };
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
  // Run, unlike Init, comes once this process holds the pid file: no other server spools here.
  if (helper_) {
    if (platform::Error err = helper_->ClearSpool()) {
      record::system::utils::log::Errorf("{} spool files of interrupted uploads: {}", kTag, err);
    }
  }
  if (platform::Error err = Bind()) {
    record::system::utils::log::Errorf("{} web api is not served: {}", kTag, err);
    return;
  }
  Serve();
}

// ---- Guards and the audit step ---------------------------------------------------------

web::MiddlewareHandler WebServer::CheckLogin() {
  return [this](web::Context& ctx) {
    // A chain with a second login check (the /log group's) reads the
    // session once: the first check stored it for this request.
    if (SessionUser(ctx) != nullptr) return web::Error();
    std::string token = handlers::RequestToken(ctx);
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
    const auto* user = SessionUser(ctx);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (internal::protocol::HasPrivilege(user->PrivilegeList, code)) return web::Error();
    return web::WithForbiddenError();
  };
}

web::MiddlewareHandler WebServer::checkPrivilege() {
  return [](web::Context& ctx) {
    const auto* user = SessionUser(ctx);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (user->CanShowAllCourse() || internal::protocol::HasPrivilege(user->PrivilegeList, "9006")) {
      return web::Error();
    }
    return web::WithForbiddenError();
  };
}

web::MiddlewareHandler WebServer::setAuditLog() {
  return [this](web::Context& ctx) {
    const auto* user = SessionUser(ctx);
    // The reply stands by now: a step that fails is logged with what tells
    // whose change it was.
    auto logFailed = [&](std::string_view what, const web::Error& err) {
      platform::log::Errorf("{} {} of user {} on {} {} failed: {}", kTag, what,
                            user != nullptr ? user->ID : 0, ctx.Method(), ctx.Path(),
                            err.Message());
    };
    auto lost = [&](const web::Error& err) {
      logFailed("audit row", err);
      return web::Error();
    };
    // Routes that read their body have consumed it all by now; the login
    // body with its password is therefore never stored.
    auto payload = ctx.ReadRest(kMaxPayload);
    if (!payload) return lost(web::WithInternalError(payload.error()));
    if (!auditedName(ctx.RouteName())) return web::Error();

    // The store fits every text to its column.
    AuditRow row;
    row.IP = ctx.RemoteAddr();
    row.Action = ctx.RouteName();
    row.Description = fmt::format("{}", fmt::join(ctx.GetLogs(), "，"));
    row.Payload = std::move(*payload);
    if (user != nullptr) {
      row.UserID = user->ID;
      row.Username = user->Name;
      // Only the header's token is renewed: a session used through the
      // query key still ends an hour after its login.
      std::string token = ctx.Header("Token");
      if (!token.empty() && sessions_) {
        // The change is done whatever becomes of the renewal: its row is
        // stored all the same.
        if (platform::Error err = sessions_->AddTokenExpiredTime(token)) {
          logFailed("session renewal", web::WithInternalError(platform::Error(
                                           fmt::format("令牌续签失败：{}", err.Message()), err)));
        }
      }
    }
    if (!audit_) return lost(web::WithInternalError(platform::Error("no audit log store")));
    if (platform::Error err = audit_->SaveLog(row)) return lost(web::WithInternalError(err));
    return web::Error();
  };
}

web::MiddlewareHandler WebServer::checkFtpFile(std::string prefix) {
  return [this, prefix = std::move(prefix)](web::Context& ctx) {
    const auto* user = SessionUser(ctx);
    if (user == nullptr) return web::WithUnauthorizedError();
    if (Helper::SeesEveryCourse(*user)) return web::Error();
    if (!helper_) return handlers::NoHelper();
    // The tree mirrors the upload root, so the file below the prefix is the
    // same path below "ftp.path".
    std::string_view rest = std::string_view(ctx.Path()).substr(prefix.size());
    // No catalogued path holds bytes that are not UTF-8, and the database
    // would refuse the lookup.
    if (!platform::ValidUtf8(rest)) return web::NewError(web::kNotFound);
    auto allowed = helper_->FileAllowed(*user, helper_->ftp().Path() + std::string(rest));
    if (!allowed) return web::WithInternalError(allowed.error());
    return *allowed ? web::Error() : web::WithForbiddenError();
  };
}

}  // namespace api
