// tolvane: the recording-management server.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "api/stores.h"
#include "api/web_server.h"
#include "init/init.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/mqtt/mqtt.h"
#include "internal/tasks/tasks.h"
#include "internal/watcher/watcher.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/workerpool/pool.h"
#include "record/system/app/app.h"
#include "record/system/config/config.h"
#include "record/system/middleware/verify_code/verify_code.h"
#include "record/system/program/program.h"
#include "tools/netdisk/netdisk.h"
#include "tools/recorddevice/recorddevice.h"

namespace {

constexpr const char* kName = "QuarnRecord";
constexpr const char* kVersion = QUARN_VERSION;
constexpr const char* kBuild = QUARN_BUILD;
constexpr const char* kSupport = QUARN_SUPPORT;
// Every key of the task queue starts with it.
constexpr const char* kQueueNamespace = "tolvane:tq:";

}  // namespace

int main(int argc, char** argv) {
  platform::log::InstallCrashHandler();
  ::signal(SIGPIPE, SIG_IGN);

  // The configuration is read before anything else; a failure panics (status 2).
  init::Init();

  // The data layer opens before the command line is read; a failure panics (status 2).
  internal::dao::InitDao("mysql", "redis", kQueueNamespace);

  record::system::program::FlagInit(kName, kBuild, kVersion, kSupport,
                                    std::vector<std::string>(argv, argv + argc));

  auto& cfg = platform::config::Global();
  // Looked up at each use: a rewritten configuration takes effect at the next client.
  tools::recorddevice::SetFactoryLogin([&cfg] {
    return tools::recorddevice::FactoryLogin{cfg.GetString("recorder.username"),
                                             cfg.GetString("recorder.password")};
  });
  cfg.Set("app.version", kVersion);
  cfg.Set("app.build", kBuild);
  cfg.Set("app.support", kSupport);

  // Runner and services live until the process ends; never destroyed.
  auto* conf = new record::system::config::Conf(record::system::config::New(
      kName, "Quarn 录播管理平台", "/var/run/tolvane.pid", "./config/config.yaml"));
  conf->SetAPIPort(28888).SetDebugPort(28889).UseAuth();

  record::system::middleware::verify_code::Init({.ExpireTime = std::chrono::seconds(300)});

  auto* app = new record::system::app::APP();
  app->Init(conf->GetName(), kVersion, kBuild, kSupport, conf);

  // The netdisk's client; an address it must not use ends the start here.
  auto netdisk = tools::netdisk::NewNetdiskClient(
      cfg.GetString("netdisk.appKey"), cfg.GetString("netdisk.secretKey"),
      cfg.GetString("netdisk.signKey"),
      {.oauth_url = cfg.GetString("netdisk.oauthUrl"),
       .rest_url = cfg.GetString("netdisk.restUrl"),
       .upload_url = cfg.GetString("netdisk.uploadUrl")});
  if (!netdisk) platform::log::Fatalf("new netdisk client error: {}", netdisk.error());

  // The one Helper every service shares.
  // Every fan-out of the business operations runs on this one pool.
  auto dao = internal::dao::GetDao();
  auto helper = std::make_shared<internal::helper::Helper>(
      dao, internal::helper::HelperOptions{.pool = std::make_shared<platform::workerpool::Pool>(
                                               internal::helper::kFanOutThreads, "fan-out"),
                                           .netdisk = *netdisk});

  // Registered in start order: FileWatcher 4, MqttClient 1, WebServer 0, TaskWatcher 6.
  app->RegSrv(4, std::make_shared<internal::watcher::FileWatcher>(helper));
  app->RegSrv(1, std::make_shared<internal::mqtt::MqttClient>(
                     [helper](std::string_view sn, std::string_view teacher,
                              std::string_view course, std::string_view space, int64_t space_id) {
                       return helper->SaveRecord(sn, teacher, course, space, space_id);
                     }));
  // Proxies in front of the web API besides those on this host: each carries every user, so
  // the cap of connections per client address does not hold for them.
  std::vector<std::string> proxies;
  if (platform::Error err = cfg.Decode("project", {{"proxies", &proxies}})) {
    platform::log::Fatalf("project.proxies: {}", err);
  }
  std::erase(proxies, "");  // "proxies:" left empty
  auto web = std::make_shared<api::WebServer>(
      std::make_shared<api::DaoSessionStore>(dao), std::make_shared<api::DaoAuditSink>(dao), helper,
      api::WebServer::Options{.server = {.proxies = std::move(proxies)},
                              .env = cfg.GetString("project.env")});
  app->RegSrv(0, web);
  app->RegSrv(6,
              std::make_shared<internal::tasks::TaskWatcher>(
                  helper, internal::tasks::TaskWatcherOptions{.key_namespace = kQueueNamespace}));

  app->Run();
  // Web requests that run when the signal comes may finish, for 5 s at most.
  web->Stop();
  platform::log::Exit(0);
}
