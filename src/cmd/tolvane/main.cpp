// tolvane: the recording-management server.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "api/web_server.h"
#include "init/init.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "record/system/app/app.h"
#include "record/system/config/config.h"
#include "record/system/program/program.h"

namespace {

constexpr const char* kName = "QuarnRecord";
constexpr const char* kVersion = QUARN_VERSION;
constexpr const char* kBuild = QUARN_BUILD;
constexpr const char* kSupport = QUARN_SUPPORT;

}  // namespace

int main(int argc, char** argv) {
  platform::log::InstallCrashHandler();
  ::signal(SIGPIPE, SIG_IGN);

  // The configuration is read before anything else; a failure panics (status 2).
  init::Init();

  record::system::program::FlagInit(kName, kBuild, kVersion, kSupport,
                                    std::vector<std::string>(argv, argv + argc));

  auto& cfg = platform::config::Global();
  cfg.Set("app.version", kVersion);
  cfg.Set("app.build", kBuild);
  cfg.Set("app.support", kSupport);

  // Runner and services live until the process ends; never destroyed.
  auto* conf = new record::system::config::Conf(record::system::config::New(
      kName, "Quarn 录播管理平台", "/var/run/tolvane.pid", "./config/config.yaml"));
  conf->SetAPIPort(28888).SetDebugPort(28889).UseAuth();

  auto* app = new record::system::app::APP();
  app->Init(conf->GetName(), kVersion, kBuild, kSupport, conf);

  // Registered in start order: FileWatcher 4, MqttClient 1, WebServer 0, TaskWatcher 6.
  // Without a session store every token is refused as an internal error.
  app->RegSrv(0, std::make_shared<api::WebServer>(nullptr, nullptr));

  app->Run();
  platform::log::Exit(0);
}
