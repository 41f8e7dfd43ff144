// The handlers of the web API, one file per route group (site.cpp,
// basics.cpp, log.cpp, record.cpp, system.cpp, devices.cpp). The route table
// (routes.cpp) names them; handle.h holds the one shape they share.
//
// Adding a route: a row in routes.cpp and a short function in its group's
// file, declared here.
#pragma once

#include <filesystem>
#include <string>

#include "tools/api/api.h"

namespace internal::helper {
class Helper;
}
namespace internal::protocol {
struct SiteLoginResponseUser;
}
namespace internal::network {
class Network;
}

namespace api::handlers {

// What every handler is given besides its request.
struct Env {
  // The shared business operations; null in tests that run without them,
  // and then every handler that needs them answers code 1.
  internal::helper::Helper* helper = nullptr;
  // The roots of /upload and /ftp.
  std::filesystem::path upload_root;
  std::filesystem::path ftp_root;
  // The host's network; null: the host this server runs on.
  const internal::network::Network* network = nullptr;
};

using JSON = tools::api::HandlerResult (*)(const Env&, tools::api::Context&);
using File = tools::api::FileResult (*)(const Env&, tools::api::Context&);

// The session token of a request: the header "Token", else the query key
// "token". The login check and the logout must read the same one.
std::string RequestToken(const tools::api::Context& ctx);
// The session user the login check stored; null before it.
const internal::protocol::SiteLoginResponseUser* SessionUser(const tools::api::Context& ctx);

// /site
tools::api::HandlerResult captchaImage(const Env&, tools::api::Context&);
tools::api::HandlerResult login(const Env&, tools::api::Context&);
tools::api::HandlerResult refresh(const Env&, tools::api::Context&);
tools::api::HandlerResult loginWithoutCaptcha(const Env&, tools::api::Context&);
tools::api::HandlerResult logout(const Env&, tools::api::Context&);
tools::api::HandlerResult basicToken(const Env&, tools::api::Context&);
tools::api::HandlerResult info(const Env&, tools::api::Context&);
tools::api::HandlerResult baiduCheck(const Env&, tools::api::Context&);
tools::api::HandlerResult baiduAuth(const Env&, tools::api::Context&);
tools::api::HandlerResult unbindBaidu(const Env&, tools::api::Context&);

// /basics
tools::api::HandlerResult basicInfo(const Env&, tools::api::Context&);
tools::api::HandlerResult watermark(const Env&, tools::api::Context&);
tools::api::HandlerResult updateBasic(const Env&, tools::api::Context&);
tools::api::HandlerResult upload(const Env&, tools::api::Context&);
tools::api::HandlerResult storage(const Env&, tools::api::Context&);

// /log
tools::api::HandlerResult logList(const Env&, tools::api::Context&);

// /record
tools::api::HandlerResult courseList(const Env&, tools::api::Context&);
tools::api::HandlerResult mediaList(const Env&, tools::api::Context&);
tools::api::HandlerResult modifyCourse(const Env&, tools::api::Context&);
tools::api::HandlerResult shareCourse(const Env&, tools::api::Context&);
tools::api::HandlerResult shareStatus(const Env&, tools::api::Context&);
tools::api::FileResult downloadMedia(const Env&, tools::api::Context&);
tools::api::HandlerResult deleteCourse(const Env&, tools::api::Context&);
tools::api::HandlerResult backCourse(const Env&, tools::api::Context&);
tools::api::HandlerResult batchCourse(const Env&, tools::api::Context&);
tools::api::HandlerResult removeMedias(const Env&, tools::api::Context&);

// /system
tools::api::HandlerResult systemInfo(const Env&, tools::api::Context&);
tools::api::HandlerResult networkList(const Env&, tools::api::Context&);
tools::api::HandlerResult setNetwork(const Env&, tools::api::Context&);

// /devices
tools::api::HandlerResult deviceList(const Env&, tools::api::Context&);
tools::api::HandlerResult addDevice(const Env&, tools::api::Context&);
tools::api::HandlerResult modifyDevice(const Env&, tools::api::Context&);
tools::api::HandlerResult deleteDevice(const Env&, tools::api::Context&);
tools::api::HandlerResult batchControl(const Env&, tools::api::Context&);
tools::api::HandlerResult initDevice(const Env&, tools::api::Context&);
tools::api::HandlerResult deviceConfig(const Env&, tools::api::Context&);
tools::api::HandlerResult updateFtp(const Env&, tools::api::Context&);
tools::api::HandlerResult updateROM(const Env&, tools::api::Context&);
tools::api::HandlerResult finder(const Env&, tools::api::Context&);

}  // namespace api::handlers
