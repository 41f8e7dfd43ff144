// A task queue kept in Redis: a client that enqueues typed tasks and a
// server that runs them on a fixed number of workers.
//
// A task lives in Redis from its enqueue until its run succeeds (then it is
// deleted) or its retries are used up (then it is archived with its last
// error), so tasks outlive the processes that queue and run them. Every
// change of a task's state is one Lua script, so two servers on the same
// queues never run one task at the same time; a run holds a lease that its
// server renews, and a task whose server stopped renewing (a crash) goes back
// to the queue. Delivery is at least once: a handler may see a task again
// after its server lost the lease.
//
// Groups are labels only: they are stored with the task and change neither
// when nor how it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace platform::redis {
class Pool;
}

namespace platform::taskqueue {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kDefaultQueue = "default";
inline constexpr int kDefaultMaxRetry = 25;
// The time limit of a run whose task sets none.
inline constexpr std::chrono::minutes kDefaultTimeout{30};
// Longest stored error text of a failed run.
inline constexpr size_t kMaxErrorBytes = 1024;

struct Task {
  std::string type;
  // Opaque bytes (JSON text in practice).
  std::string payload;
};

struct EnqueueOptions {
  std::string queue = std::string(kDefaultQueue);
  // Process in; zero or less is due now. Ignored when process_at is set.
  std::chrono::milliseconds delay{0};
  std::optional<Clock::time_point> process_at;
  // A failing run is tried again up to this many more times.
  int max_retry = kDefaultMaxRetry;
  std::string group;
  // Time limit of each run; unset gives kDefaultTimeout.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty gives a random one; a taken id is ErrTaskIDConflict().
  std::string id;
};

enum class TaskState { kPending, kActive, kScheduled, kRetry, kArchived };
std::string_view TaskStateName(TaskState state);

struct TaskInfo {
  std::string id;
  std::string queue;
  std::string type;
  std::string payload;
  TaskState state = TaskState::kPending;
  int max_retry = 0;
  // Failed runs so far that were followed by a retry.
  int retried = 0;
  std::string group;
  // Zero when the task has none (kDefaultTimeout applies).
  std::chrono::milliseconds timeout{0};
  // When a scheduled or retrying task is due; the enqueue time otherwise.
  Clock::time_point next_process_at;
  std::string last_error;
  std::optional<Clock::time_point> last_failed_at;
};

// Errors callers match with Is.
const Error& ErrTaskIDConflict();
const Error& ErrTaskNotFound();

class Client {
 public:
  // Every key of the queue starts with key_namespace; the program names it.
  Client(std::shared_ptr<redis::Pool> pool, std::string key_namespace);

  Result<TaskInfo> Enqueue(const Task& task, const EnqueueOptions& options = {});
  // A task still in Redis (queued, running, retrying or archived).
  Result<TaskInfo> GetTaskInfo(std::string_view id);
  // Removes the task, whatever its state, payload and all. A run still going
  // loses its lease: its handler is cancelled and its outcome dropped. False
  // when there is no such task.
  Result<bool> Delete(std::string_view id);

 private:
  std::shared_ptr<redis::Pool> pool_;
  std::string ns_;
};

// What a handler gets besides the task.
class Context {
 public:
  Context(std::string task_id, std::string queue, int retried, int max_retry,
          Clock::time_point deadline);

  const std::string& TaskID() const { return task_id_; }
  const std::string& Queue() const { return queue_; }
  int Retried() const { return retried_; }
  int MaxRetry() const { return max_retry_; }
  Clock::time_point Deadline() const { return deadline_; }
  // True once the deadline has passed or the server gave up on this run;
  // long handlers poll it and stop early. Whatever the handler returns after
  // that is ignored.
  bool Cancelled() const;
  // The server calls it when it gives up on the run (time limit, shutdown).
  void Cancel() { cancelled_.store(true); }

 private:
  std::string task_id_;
  std::string queue_;
  int retried_;
  int max_retry_;
  Clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
};

// An error return fails the run; so does an exception.
using Handler = std::function<Error(Context&, const Task&)>;

// The handler table: task type to handler.
class Mux {
 public:
  void Handle(std::string type, Handler handler);
  // nullptr when no handler serves the type.
  const Handler* Find(const std::string& type) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

// Delay before the next try of a task whose run failed; retried is the
// number of retries made so far.
using RetryDelayFunc =
    std::function<std::chrono::milliseconds(int retried, const Error& error, const Task& task)>;

// Exponential from 10 s, doubling per retry, capped at 10 min, plus up to a
// quarter more at random so failures of many tasks spread out.
std::chrono::milliseconds DefaultRetryDelay(int retried, const Error& error, const Task& task);

struct ServerOptions {
  int concurrency = 10;
  // Served in turn, so one busy queue does not starve another.
  std::vector<std::string> queues = {std::string(kDefaultQueue)};
  // Every key starts with it, as the Client that queues the tasks has it;
  // the program names it (empty: Start fails).
  std::string key_namespace;
  // A run holds its task this long past the last renewal; renewals come at a
  // sixth of it. A task of a server that stopped renewing is taken back once
  // the lease has run out.
  std::chrono::milliseconds lease{30000};
  // How often due scheduled and retrying tasks are moved to their queues and
  // lost leases taken back; longer than a second counts as a second. (An
  // idle worker also takes a due task itself, within milliseconds.)
  std::chrono::milliseconds forward_interval{1000};
  // Shutdown waits this long, from its start, for running handlers; tasks
  // still running then are cancelled and go back to their queues, all in one
  // round trip to Redis.
  std::chrono::milliseconds shutdown_timeout{8000};
  // Then their handlers get this long, from the cancel and the hand-back
  // within it, to return and let go of what they hold (a lock the task's
  // next run would wait for).
  std::chrono::milliseconds cancel_wait{3000};
  RetryDelayFunc retry_delay = DefaultRetryDelay;
  // Called once a task is archived (its retries used up by failed runs or
  // lost leases) with its last error, on a thread of the server; null: none.
  std::function<void(const Task& task, const std::string& error)> on_archived = nullptr;
};

class Server {
 public:
  Server(std::shared_ptr<redis::Pool> pool, ServerOptions options);
  // Shuts down when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks Redis, then starts the workers: concurrency long-lived threads,
  // and spares that stand in for the handlers of runs given up on (past
  // their time limit, or their lease lost) until those return.
  //
  // A worker writes the end of a run together with taking its next task.
  // While runs are quick (a few milliseconds) it takes several tasks at once
  // and writes the ends of several runs in one round trip; a task taken
  // ahead is leased like a running one, starts its time limit when a worker
  // takes it up, and goes to another worker when this one is held up. The
  // end of a quick run is written within a housekeeping tick at the latest.
  Error Start(Mux mux);
  // Stops taking new tasks; running ones go on and their ends are written,
  // tasks taken ahead go back to their queues. Returns once those are back.
  void Stop();
  // Stop, then waits until shutdown_timeout after the call for running
  // handlers, cancels those still running and hands their tasks back to the
  // taking end of their queues, as not run (no failed run counted), so the
  // next server runs them at once; then until cancel_wait after the cancel
  // for those handlers to return, and ends all threads. While Redis does not
  // answer, the hand-back costs one command time-out whatever the number of
  // tasks; a housekeeping step under way is waited for.
  void Shutdown();

  // Test hook: behave like a server that died mid-run and stop renewing
  // the leases of running tasks.
  void StopLeaseRenewalForTesting();

 private:
  // Shared with the threads that run handlers, which may outlive the Server
  // when a handler overruns its time limit.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::taskqueue
