/*
 * Builds the web API's route table once and hands out the same table on every call. Small helpers
 * fill a RouteSpec for a JSON POST, a dev-only POST, a file download and a static file tree.
 * RouteTable lists the routes in registration order. Each row carries its guards in the order they
 * run, its audit name (empty for none) and what its handler reads of the body. The table is
 * created on first call and never freed, so the reference returned stays valid for the rest of the
 * run.
 */
#include "api/routes.h"

namespace api {

namespace {

using Body = RouteSpec::Body;
using Kind = RouteSpec::Kind;
using Tree = RouteSpec::Tree;

// Privilege guards shared by many rows: 9008 covers the settings, system and device routes, and
// 5003 covers the log.
const Guard k9008 = Permission("9008");
const Guard k5003 = Permission("5003");

// A JSON route. HttpMethod maps kJSON to POST, and the file handler and tree stay empty.
RouteSpec post(std::string_view group, std::string_view path, std::vector<Guard> guards,
               std::string_view name, Body body, handlers::JSON json) {
  return RouteSpec{.kind = Kind::kJSON,
                   .group = group,
                   .path = path,
                   .guards = std::move(guards),
                   .name = name,
                   .body = body,
                   .json = json};
}

// Like post, but dev_only keeps the route out unless the environment is exactly "dev". The tests
// show that "Dev" does not count.
RouteSpec debugPost(std::string_view group, std::string_view path, std::vector<Guard> guards,
                    std::string_view name, Body body, handlers::JSON json) {
  RouteSpec r = post(group, path, std::move(guards), name, body, json);
  r.dev_only = true;
  return r;
}

// A download route. Kind kDownload makes HttpMethod GET, body stays kNone, json stays empty and
// file is the handler.
RouteSpec download(std::string_view group, std::string_view path, std::vector<Guard> guards,
                   std::string_view name, handlers::File file) {
  return RouteSpec{.kind = Kind::kDownload,
                   .group = group,
                   .path = path,
                   .guards = std::move(guards),
                   .name = name,
                   .file = file};
}

// A static tree is served under prefix with an empty path and an empty name. It therefore has no
// audit action and no handler, and which picks the directory it serves.
RouteSpec tree(std::string_view prefix, std::vector<Guard> guards, Tree which) {
  return RouteSpec{.kind = Kind::kStatic,
                   .group = prefix,
                   .path = "",
                   .guards = std::move(guards),
                   .name = "",
                   .tree = which};
}

}  // namespace

// The web API's routes, one row each: group, path, guards, audit name, body
// and handler. Every row has its handler.
const std::vector<RouteSpec>& RouteTable() {
  // Built on first call by a function-local static, whose initialisation C++ runs once even across
  // threads. It is never deleted, so references to it outlive static destruction.
  static const auto* table = new std::vector<RouteSpec>{
      // /site: four open routes, then the login check for the rest.
      post("/site", "/captcha-image", {}, "", Body::kNone, &handlers::captchaImage),
      post("/site", "/login", {}, "登录", Body::kJSON, &handlers::login),
      post("/site", "/refresh", {}, "", Body::kJSON, &handlers::refresh),
      debugPost("/site", "/login-without-captcha", {}, "", Body::kJSON,
                &handlers::loginWithoutCaptcha),
      post("/site", "/logout", {kLogin}, "登出", Body::kNone, &handlers::logout),
      post("/site", "/base-token", {kLogin}, "", Body::kNone, &handlers::basicToken),
      post("/site", "/info", {kLogin}, "", Body::kNone, &handlers::info),
      post("/site", "/baidu-info", {kLogin}, "", Body::kNone, &handlers::baiduCheck),
      post("/site", "/baidu-auth", {kLogin}, "绑定百度账户", Body::kJSON, &handlers::baiduAuth),
      post("/site", "/baidu-unbind", {kLogin}, "解绑百度账号", Body::kNone, &handlers::unbindBaidu),

      // /basics: "/info" open, "/watermark" behind the login, the rest also behind 9008.
      post("/basics", "/info", {}, "", Body::kNone, &handlers::basicInfo),
      post("/basics", "/watermark", {kLogin}, "", Body::kNone, &handlers::watermark),
      post("/basics", "/update", {kLogin, k9008}, "更新基础设置", Body::kJSON,
           &handlers::updateBasic),
      post("/basics", "/upload", {kLogin, k9008}, "上传 LOGO", Body::kForm, &handlers::upload),
      post("/basics", "/storage", {kLogin, k9008}, "", Body::kNone, &handlers::storage),

      // Uploaded files need no login; everything registered after them does.
      tree("/upload", {}, Tree::kUpload),

      // /log: the group brings its own login check, so it runs twice.
      post("/log", "/list", {kLogin, kLogin, k5003}, "", Body::kJSON, &handlers::logList),

      post("/record", "/list", {kLogin, kCourse}, "", Body::kJSON, &handlers::courseList),
      post("/record", "/info", {kLogin, kCourse}, "", Body::kJSON, &handlers::mediaList),
      post("/record", "/modify", {kLogin, kCourse}, "更新录播信息", Body::kJSON,
           &handlers::modifyCourse),
      post("/record", "/share", {kLogin, kCourse}, "上传录播文件到百度网盘", Body::kJSON,
           &handlers::shareCourse),
      post("/record", "/share-status", {kLogin, kCourse}, "", Body::kJSON, &handlers::shareStatus),
      download("/record", "/download-media", {kLogin, kCourse}, "下载录播文件",
               &handlers::downloadMedia),
      post("/record", "/delete", {kLogin, kCourse}, "删除录播内容", Body::kJSON,
           &handlers::deleteCourse),
      post("/record", "/back", {kLogin, kCourse}, "恢复录播内容", Body::kJSON,
           &handlers::backCourse),
      post("/record", "/batch", {kLogin, kCourse}, "批量操作录播内容", Body::kJSON,
           &handlers::batchCourse),
      post("/record", "/remove-medias", {kLogin, kCourse}, "彻底删除录播文件", Body::kJSON,
           &handlers::removeMedias),

      post("/system", "/info", {kLogin, k9008}, "", Body::kNone, &handlers::systemInfo),
      post("/system", "/networks", {kLogin, k9008}, "", Body::kNone, &handlers::networkList),
      post("/system", "/set-network", {kLogin, k9008}, "设置网络", Body::kJSON,
           &handlers::setNetwork),

      post("/devices", "/list", {kLogin, k9008}, "", Body::kJSON, &handlers::deviceList),
      post("/devices", "/add", {kLogin, k9008}, "添加设备", Body::kJSON, &handlers::addDevice),
      post("/devices", "/modify", {kLogin, k9008}, "更新设备信息", Body::kJSON,
           &handlers::modifyDevice),
      post("/devices", "/delete", {kLogin, k9008}, "删除设备", Body::kJSON,
           &handlers::deleteDevice),
      post("/devices", "/init", {kLogin, k9008}, "初始化设备", Body::kJSON, &handlers::initDevice),
      post("/devices", "/configs", {kLogin, k9008}, "设备配置", Body::kJSON,
           &handlers::deviceConfig),
      post("/devices", "/update-ftp", {kLogin, k9008}, "更新 FTP 信息", Body::kJSON,
           &handlers::updateFtp),
      post("/devices", "/batch-control", {kLogin, k9008}, "批量控制设备", Body::kJSON,
           &handlers::batchControl),
      post("/devices", "/update-rom", {kLogin, k9008}, "批量刷新 ROM", Body::kForm,
           &handlers::updateROM),
      post("/devices", "/finder", {kLogin, k9008}, "查找设备", Body::kJSON, &handlers::finder),

      // A user limited to their own courses gets only those courses' files.
      tree("/ftp", {kLogin, kFtpFile}, Tree::kFtp),
  };
  // Every caller gets the same vector. Its row order is the order in which the comments above say
  // routes are registered.
  return *table;
}

}  // namespace api
