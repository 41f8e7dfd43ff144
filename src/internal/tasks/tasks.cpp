/*
 * Runs the server's background work: a Redis-backed job server and a cron schedule for device
 * status. Comsumer keeps a job-type table, filled at construction with three handlers that decode
 * a payload and pass it to the Helper; newTaskMux copies the table into the server at Run.
 * TaskWatcher builds the server and schedule in Init and starts both in Run, and start_mu_,
 * closed_ and stopped_ let Stop and Close take effect whether they come before or after the
 * server's start. Archived, called when the server gives up on a job, hands an upload job's last
 * error to the Helper.
 */
#include "internal/tasks/tasks.h"

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/protocol/login.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "tools/request/request.h"

namespace internal::tasks {

namespace log = platform::log;
namespace tq = platform::taskqueue;
using platform::Error;

namespace {

constexpr int kWorkers = 10;

// Used only when Options.redis is unset, and read at Init.
platform::redis::Options RedisFromConfig() {
  const auto& config = platform::config::Global();
  platform::redis::Options o;
  o.address = config.GetString("redis.address");
  o.password = config.GetString("redis.password");
  o.db = static_cast<int>(config.GetInt("redis.db"));
  return o;
}

}  // namespace

// The handlers capture this, which is why copying is deleted; a later Handle call with the same
// type replaces one of these.
Comsumer::Comsumer(std::shared_ptr<helper::Helper> helper) : helper_(std::move(helper)) {
  Handle(std::string(constants::kTaskBaiduRefreshToken),
         [this](tq::Context& ctx, const tq::Task& task) { return RefreshBaiduToken(ctx, task); });
  Handle(std::string(constants::kTaskBaiduUploadFile),
         [this](tq::Context& ctx, const tq::Task& task) { return UploadFile(ctx, task); });
  Handle(std::string(constants::kTaskBasicRefreshToken),
         [this](tq::Context& ctx, const tq::Task& task) { return RefreshBasicToken(ctx, task); });
}

Error Comsumer::RefreshBaiduToken(tq::Context&, const tq::Task& task) {
  dao::RefreshTokenPayload payload;
  if (Error err = dao::FromJSON(task.payload, &payload)) return err;
  // The user's id only: the payload carries the refresh token.
  log::Infof("refresh token: {}", payload.UserID);
  if (!helper_) return Error("no business operations");
  return helper_->RefershBaiduToken(payload.UserID, payload.RefreshToken);
}

Error Comsumer::UploadFile(tq::Context& ctx, const tq::Task& task) {
  // Masked at the source: a payload holds no token, and one that did would not be shown.
  log::Infof("upload file: {}", tools::request::SafeExcerpt(task.payload, task.payload.size()));
  model::ShareDatum datum;
  if (Error err = model::FromJSON(task.payload, &datum)) return err;
  if (!helper_) return Error("no business operations");
  // cancelled reads ctx by reference, so it is meant to be called only during this run; last is
  // true once the retries are used up, making this the final attempt.
  return helper_->UploadShare(helper::ShareRun{.deadline = ctx.Deadline(),
                                               .cancelled = [&ctx] { return ctx.Cancelled(); },
                                               .last = ctx.Retried() >= ctx.MaxRetry()},
                              std::move(datum));
}

void Comsumer::Archived(const tq::Task& task, const std::string& error) {
  // Only upload jobs have a share to mark; other archived jobs end here without a log line.
  if (task.type != constants::kTaskBaiduUploadFile || !helper_) return;
  model::ShareDatum datum;
  if (Error err = model::FromJSON(task.payload, &datum)) return;  // no share to tell
  // The job is already given up, so a failure here can only be logged.
  if (Error err = helper_->ShareGivenUp(std::move(datum), error)) {
    log::Errorf("save share record error: {}", err);
  }
}

Error Comsumer::RefreshBasicToken(tq::Context&, const tq::Task& task) {
  protocol::SiteLoginResponse payload;
  if (Error err = protocol::FromJSON(task.payload, &payload)) return err;
  // The user's id only: the payload carries both tokens.
  log::Infof("refresh basic token: {}", payload.User.ID);
  if (!helper_) return Error("no business operations");
  return helper_->RefreshTokenByUsToken(payload.Token, payload.User.BasicToken);
}

// A linear search keeps insertion order and one entry per type.
void Comsumer::Handle(std::string type, tq::Handler handler) {
  for (auto& [t, h] : handlers_) {
    if (t == type) {
      h = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(std::move(type), std::move(handler));
}

tq::Mux Comsumer::newTaskMux() const {
  tq::Mux mux;
  for (const auto& [type, handler] : handlers_) mux.Handle(type, handler);
  return mux;
}

// helper_ is declared before comsumer_, so it copies the pointer before comsumer_ moves it away.
TaskWatcher::TaskWatcher(std::shared_ptr<helper::Helper> helper, Options options)
    : helper_(helper), options_(std::move(options)), comsumer_(std::move(helper)) {}

// The schedule stops first so no new status pass starts; joining the run thread means Start has
// returned before Shutdown.
TaskWatcher::~TaskWatcher() {
  if (cron_) cron_->Stop();
  if (run_.joinable()) run_.join();
  if (server_) server_->Shutdown();
}

bool TaskWatcher::Init() {
  auto pool =
      std::make_shared<platform::redis::Pool>(options_.redis ? *options_.redis : RedisFromConfig());
  tq::ServerOptions server;
  server.concurrency = kWorkers;
  server.queues = {std::string(tq::kDefaultQueue)};
  server.key_namespace = options_.key_namespace;
  if (options_.retry_delay) server.retry_delay = options_.retry_delay;
  server.on_archived = [this](const tq::Task& task, const std::string& error) {
    comsumer_.Archived(task, error);
  };
  {
    // Stop (SIGTSTP, from the process's first moments) reads it under this lock.
    std::lock_guard lock(start_mu_);
    server_ = std::make_unique<tq::Server>(std::move(pool), std::move(server));
  }
  cron_ = std::make_unique<platform::cron::Scheduler>(options_.cron);
  // A schedule that cannot be added is only logged: Init still returns true and the job server
  // still runs.
  if (auto err = RefreshDeviceStatus()) log::Errorf("{}", err);
  return true;
}

std::string TaskWatcher::Name() { return "task watcher"; }

void TaskWatcher::Run() {
  // Does nothing when Init built no server or when the run thread already exists.
  if (!server_ || run_.joinable()) return;
  cron_->Start();
  // The lock is held across Start, so Stop and Close wait for it; closed_ lets an earlier Close
  // keep the server from starting, and stopped_ repeats an earlier Stop once it is up.
  run_ = std::thread([this] {
    std::lock_guard lock(start_mu_);
    if (closed_) return;
    if (auto err = server_->Start(comsumer_.newTaskMux())) {
      log::Errorf("task watcher run error: {}", err);
      return;
    }
    if (stopped_.load()) server_->Stop();
  });
}

Error TaskWatcher::Stop() {
  std::lock_guard lock(start_mu_);
  stopped_.store(true);
  if (server_) server_->Stop();
  return {};
}

Error TaskWatcher::Close() {
  {
    std::lock_guard lock(start_mu_);
    closed_ = true;
  }
  if (server_) server_->Shutdown();
  return {};
}

Error TaskWatcher::RefreshDeviceStatus() {
  auto added = cron_->AddFunc(options_.status_schedule, [this] { refreshStatus(); });
  if (!added) return added.error();
  return {};
}

void TaskWatcher::refreshStatus() {
  // exchange sets the flag and returns its old value in one step, so two overlapping ticks cannot
  // both see false.
  if (refreshing_.exchange(true)) {
    log::Debugf("refresh device status skipped: the pass before is still running");
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{refreshing_};  // a pass that throws ends too
  Error err = options_.refresh_status ? options_.refresh_status() : helper_->RefreshDeviceStatus();
  if (err) log::Errorf("refresh device status error: {}", err);
}

}  // namespace internal::tasks
