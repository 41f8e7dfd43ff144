// TaskWatcher: the service (id 6) that runs the server's background work:
// the jobs the data layer queues in Redis, on 10 workers serving the queue
// "default", and the refresh of every device's status every 5 s.
//
// One status pass at a time: a tick while a pass still runs is skipped (and
// logged at debug level), so a slow pass never has a second one pile onto
// the same recorders. A run that fails is logged ("refresh device status
// error: %v"), one that throws is logged by the scheduler, and the next
// tick is on time either way. Jobs live in Redis, so those queued before a
// restart run after it; the schedule starts anew with the process.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cron/cron.h"
#include "platform/error.h"
#include "platform/redis/redis.h"
#include "platform/taskqueue/taskqueue.h"
#include "record/system/app/service.h"

namespace internal::helper {
class Helper;
}

namespace internal::tasks {

// The consumer of the queued jobs: the Helper their handlers work with and
// the handler table, job type to handler. It starts with the handlers of
// the jobs the data layer queues.
class Comsumer {
 public:
  explicit Comsumer(std::shared_ptr<helper::Helper> helper);
  // Its own handlers hold it by address.
  Comsumer(const Comsumer&) = delete;
  Comsumer& operator=(const Comsumer&) = delete;

  // Adds the handler of a job type, replacing an earlier one; before the
  // service runs. A handler's error fails the job, which the queue retries
  // up to the count it was queued with.
  void Handle(std::string type, platform::taskqueue::Handler handler);
  // The table the job server runs with.
  platform::taskqueue::Mux newTaskMux() const;

  // "task:user:basic:refresh_token": the payload is the login reply of the
  // session whose platform token is due; a payload that does not decode
  // fails the job.
  platform::Error RefreshBasicToken(platform::taskqueue::Context& ctx,
                                    const platform::taskqueue::Task& task);
  // "task:user:baidu:refresh_token": {"refresh_token", "user_id"}; logs the user id alone.
  platform::Error RefreshBaiduToken(platform::taskqueue::Context& ctx,
                                    const platform::taskqueue::Task& task);
  // "task:user:baidu:upload_file": the share record as the request saved it; the upload job
  // runs until the run's deadline (the job's own time limit, which grows with the bytes to
  // send) or until the server gives up on it.
  platform::Error UploadFile(platform::taskqueue::Context& ctx,
                             const platform::taskqueue::Task& task);
  // A job the queue has given up on for good, with its last error: the share of an upload
  // job reads failed (4) with that error, not uploading until its record runs out, unless
  // the job's last attempt failed it already. A failed run the queue will try again leaves
  // its share uploading (2).
  void Archived(const platform::taskqueue::Task& task, const std::string& error);

  helper::Helper& helper() const { return *helper_; }

 private:
  std::shared_ptr<helper::Helper> helper_;
  std::vector<std::pair<std::string, platform::taskqueue::Handler>> handlers_;
};

struct TaskWatcherOptions {
  // The job server's Redis; unset, "redis.address", "redis.password" and
  // "redis.db", read at Init.
  std::optional<platform::redis::Options> redis = std::nullopt;
  // The queue's key prefix, the one the Dao's queue client has.
  std::string key_namespace;
  std::string status_schedule = "@every 5s";
  // The scheduler's clock and sleep.
  platform::cron::Options cron = {};
  // One status run; unset, the Helper's RefreshDeviceStatus over every
  // device.
  std::function<platform::Error()> refresh_status = nullptr;
  // The wait before a failed job's next try; unset, the queue's own.
  platform::taskqueue::RetryDelayFunc retry_delay = nullptr;
};

class TaskWatcher : public record::system::app::Service {
 public:
  using Options = TaskWatcherOptions;

  explicit TaskWatcher(std::shared_ptr<helper::Helper> helper, Options options = {});
  // Stops the schedule and shuts the job server down.
  ~TaskWatcher() override;
  TaskWatcher(const TaskWatcher&) = delete;
  TaskWatcher& operator=(const TaskWatcher&) = delete;

  // Builds the job server and the schedule; true.
  bool Init() override;
  // "task watcher".
  std::string Name() override;
  // Starts the schedule, then the job server in a thread of its own; a
  // server that cannot start is logged ("task watcher run error: %v").
  void Run() override;

  // The rest of the service's identity; the runner calls none of these.
  std::string Type() const { return "task-watcher"; }
  std::string Address() const { return ""; }
  void Handle(std::string_view, const std::any&) {}
  // The job server takes no new jobs (SIGTSTP); the running ones go on. Also before the
  // server has started: it then stops as soon as it starts.
  platform::Error Stop();
  bool IsStopped() const { return stopped_.load(); }
  // Shuts the job server down (SIGINT, SIGTERM): the running jobs get the queue's shutdown
  // time to end, those still running then are handed back to the queue as not run, and the
  // next start runs them at once. A server not started yet never starts.
  platform::Error Close();

  // Where job handlers are added, before Run.
  Comsumer& comsumer() { return comsumer_; }

  // Adds the status job to the schedule.
  platform::Error RefreshDeviceStatus();

 private:
  void refreshStatus();

  std::shared_ptr<helper::Helper> helper_;
  Options options_;
  Comsumer comsumer_;
  std::unique_ptr<platform::taskqueue::Server> server_;
  std::mutex start_mu_;  // orders the server's start with Stop and Close
  bool closed_ = false;  // guarded by start_mu_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> refreshing_{false};  // a status pass is running
  std::unique_ptr<platform::cron::Scheduler> cron_;
  std::thread run_;
};

}  // namespace internal::tasks
