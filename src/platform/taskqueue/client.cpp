#include <unordered_map>

#include <fmt/format.h>

#include "platform/redis/redis.h"
#include "platform/taskqueue/internal.h"
#include "platform/taskqueue/taskqueue.h"

namespace platform::taskqueue {

using namespace internal;

const Error& ErrTaskIDConflict() {
  static const Error* err = new Error("taskqueue: task ID conflicts with another task");
  return *err;
}

const Error& ErrTaskNotFound() {
  static const Error* err = new Error("taskqueue: task not found");
  return *err;
}

std::string_view TaskStateName(TaskState state) {
  switch (state) {
    case TaskState::kPending:
      return "pending";
    case TaskState::kActive:
      return "active";
    case TaskState::kScheduled:
      return "scheduled";
    case TaskState::kRetry:
      return "retry";
    case TaskState::kArchived:
      return "archived";
  }
  return "unknown";
}

Client::Client(std::shared_ptr<redis::Pool> pool, std::string key_namespace)
    : pool_(std::move(pool)), ns_(std::move(key_namespace)) {}

Result<TaskInfo> Client::Enqueue(const Task& task, const EnqueueOptions& options) {
  if (task.type.empty()) return Fail("taskqueue: task type is empty");
  if (options.queue.empty()) return Fail("taskqueue: queue name is empty");

  const Clock::time_point now = Clock::now();
  Clock::time_point at = options.process_at ? *options.process_at : now + options.delay;
  const bool due = at <= now;
  // Stored in whole milliseconds, rounded up so a task never starts early.
  at = due ? now : std::chrono::ceil<std::chrono::milliseconds>(at);

  TaskInfo info;
  info.id = options.id.empty() ? NewID() : options.id;
  info.queue = options.queue;
  info.type = task.type;
  info.payload = task.payload;
  info.state = due ? TaskState::kPending : TaskState::kScheduled;
  info.max_retry = std::max(0, options.max_retry);
  info.group = options.group;
  info.timeout = options.timeout.value_or(std::chrono::milliseconds(0));
  if (info.timeout.count() < 0) info.timeout = std::chrono::milliseconds(0);
  info.next_process_at = at;

  const Keys keys(ns_);
  auto r =
      pool_->Eval(EnqueueScript(),
                  {keys.Task(info.id), due ? keys.Pending(info.queue) : keys.Scheduled(info.queue),
                   keys.Notify()},
                  {info.id, info.type, info.payload, info.queue, std::to_string(info.max_retry),
                   info.group, std::to_string(info.timeout.count()), std::to_string(ToMillis(at)),
                   std::to_string(ToMillis(now)), std::string(TaskStateName(info.state))});
  if (!r) return Fail(Error::Wrap("taskqueue: enqueue: ", r.error()));
  if (r->integer == 0) return Fail(ErrTaskIDConflict());
  return info;
}

Result<TaskInfo> Client::GetTaskInfo(std::string_view id) {
  auto r = pool_->Do({"HGETALL", Keys(ns_).Task(id)});
  if (!r) return Fail(Error::Wrap("taskqueue: task info: ", r.error()));
  if (r->elements.empty()) return Fail(ErrTaskNotFound());
  std::unordered_map<std::string, std::string> f;
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    f[r->elements[i].str] = r->elements[i + 1].str;
  }
  TaskInfo info;
  info.id = std::string(id);
  info.queue = f["queue"];
  info.type = f["type"];
  info.payload = f["payload"];
  info.state = ParseState(f["state"]).value_or(TaskState::kPending);
  info.max_retry = static_cast<int>(ParseInt(f["max_retry"]));
  info.retried = static_cast<int>(ParseInt(f["retried"]));
  info.group = f["group"];
  info.timeout = std::chrono::milliseconds(ParseInt(f["timeout"]));
  info.next_process_at = FromMillis(ParseInt(f["process_at"]));
  info.last_error = f["error"];
  if (auto it = f.find("failed_at"); it != f.end()) {
    info.last_failed_at = FromMillis(ParseInt(it->second));
  }
  return info;
}

Result<bool> Client::Delete(std::string_view id) {
  const Keys keys(ns_);
  auto queue = pool_->Do({"HGET", keys.Task(id), "queue"});
  if (!queue) return Fail(Error::Wrap("taskqueue: delete: ", queue.error()));
  if (queue->IsNil()) return false;
  const std::string& q = queue->str;
  auto r = pool_->Eval(DeleteScript(),
                       {keys.Task(id), keys.Pending(q), keys.Active(q), keys.Scheduled(q),
                        keys.Retry(q), keys.Archived(q)},
                       {std::string(id)});
  if (!r) return Fail(Error::Wrap("taskqueue: delete: ", r.error()));
  return r->integer == 1;
}

}  // namespace platform::taskqueue
