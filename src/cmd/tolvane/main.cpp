// tolvane: the recording-management server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
// The longest the stop step waits after SIGINT or SIGTERM: the task server's 8 s and 3 s, and
// half a second for their last writes; the pid file's release and the exit follow, so that the
// process has ended within 12 s (README).
constexpr std::chrono::milliseconds kStopBound{11500};

// SIGTSTP stops the task server taking new tasks, and nothing else: the process keeps
// running and serving. It is handled from the first moments of the process, so that one sent
// while the data layer still opens never suspends it; one that comes before the task server
// exists is kept for it. The handler only writes to a pipe; a thread of its own does the rest.
int g_pause_pipe[2] = {-1, -1};

struct PauseTarget {
  std::mutex mu;
  std::shared_ptr<internal::tasks::TaskWatcher> tasks;  // guarded by mu
  bool pending = false;                                 // guarded by mu
};
PauseTarget& pauseTarget() {
  static auto* target = new PauseTarget();
  return *target;
}

void pauseTasks(internal::tasks::TaskWatcher& tasks) {
  if (!tasks.IsStopped()) platform::log::Infof("task watcher takes no new tasks");
  (void)tasks.Stop();
}

void OnPause(int) {
  const int saved = errno;
  char c = 'p';
  [[maybe_unused]] auto n = ::write(g_pause_pipe[1], &c, 1);
  errno = saved;
}

void HandleSigtstp() {
  if (::pipe2(g_pause_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    platform::log::Fatalf("pause signal channel: {}", std::strerror(errno));
  }
  ::fcntl(g_pause_pipe[0], F_SETFL, ::fcntl(g_pause_pipe[0], F_GETFL) & ~O_NONBLOCK);
  std::thread([] {
    for (;;) {
      char c;
      const ssize_t n = ::read(g_pause_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      auto& target = pauseTarget();
      std::lock_guard lock(target.mu);
      if (target.tasks) {
        pauseTasks(*target.tasks);
      } else {
        target.pending = true;
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnPause;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

// From here on SIGTSTP reaches tasks; one that came before does so now.
void PauseTasksOnSigtstp(std::shared_ptr<internal::tasks::TaskWatcher> tasks) {
  auto& target = pauseTarget();
  std::lock_guard lock(target.mu);
  target.tasks = std::move(tasks);
  if (target.pending) pauseTasks(*target.tasks);
}

}  // namespace

int main(int argc, char** argv) {
  platform::log::InstallCrashHandler();
  ::signal(SIGPIPE, SIG_IGN);
  HandleSigtstp();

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
  auto files = std::make_shared<internal::watcher::FileWatcher>(helper);
  app->RegSrv(4, files);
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
  auto tasks = std::make_shared<internal::tasks::TaskWatcher>(
      helper, internal::tasks::TaskWatcherOptions{.key_namespace = kQueueNamespace});
  app->RegSrv(6, tasks);
  PauseTasksOnSigtstp(tasks);

  // After the signal, all at the same time and before the runner releases the pid file (a
  // second instance cannot start beside work still ending): web requests that run may finish,
  // for 5 s at most; running tasks get the queue's shutdown time (8 s) and then their
  // cancelled handlers 3 s to return, those still running going back to the queue for the
  // next start; the file watcher ends its event loop and gives the stores in flight 3 s. A
  // step still held up at kStopBound waits on a server that does not answer: the process ends
  // without it, and the next start catalogues a lesson cut short, or runs a task not handed
  // back once its lease has run out.
  app->Run([&web, &tasks, &files] {
    (void)record::system::app::StopWithin(kStopBound,
                                          {{web->Name(), [web] { web->Stop(); }},
                                           {tasks->Name(), [tasks] { (void)tasks->Close(); }},
                                           {files->Name(), [files] { files->Close(); }}});
  });
  platform::log::Exit(0);
}
