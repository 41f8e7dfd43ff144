#include "platform/taskqueue/taskqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/wait.h"

namespace platform::taskqueue {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// What the handlers saw, for the test thread to wait on.
class Runs {
 public:
  struct Seen {
    Task task;
    Clock::time_point started;
    Clock::time_point deadline;
    int retried;
  };

  void Add(const Context& ctx, const Task& task) {
    std::lock_guard lock(mu_);
    seen_.push_back({task, Clock::now(), ctx.Deadline(), ctx.Retried()});
    cv_.notify_all();
  }
  // False when fewer than n runs came within the wait.
  bool WaitFor(size_t n, milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() { return All().size(); }

 private:
  std::mutex mu_;  // guards seen_
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A handler blocks on it until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

// Every test has a namespace of its own on the shared server.
class TaskQueueTest : public ::testing::Test {
 protected:
  TaskQueueTest()
      : pool_(std::make_shared<redis::Pool>(redis::testing::ServerOptions())),
        ns_(redis::testing::UniquePrefix("taskqueue")),
        client_(pool_, ns_) {}
  ~TaskQueueTest() override { redis::testing::DeleteKeys(*pool_, ns_); }

  // Retries come at once, so failure paths take no real back-off.
  ServerOptions Options() const {
    ServerOptions o;
    o.key_namespace = ns_;
    o.retry_delay = [](int, const Error&, const Task&) { return 0ms; };
    o.shutdown_timeout = 3s;
    return o;
  }

  std::unique_ptr<Server> StartServer(Mux mux, ServerOptions o) {
    auto s = std::make_unique<Server>(pool_, std::move(o));
    Error err = s->Start(std::move(mux));
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  static Mux Recording(Runs& runs, std::string type = "t") {
    Mux mux;
    mux.Handle(std::move(type), [&runs](Context& ctx, const Task& task) {
      runs.Add(ctx, task);
      return Error();
    });
    return mux;
  }

  // "stuck" blocks until the gate opens, whatever its deadline; "quick"
  // records its run.
  static Mux StuckAndQuick(std::shared_ptr<Gate> gate, std::shared_ptr<Runs> ran) {
    Mux mux;
    mux.Handle("stuck", [gate](Context&, const Task&) {
      gate->Wait();
      return Error();
    });
    mux.Handle("quick", [ran](Context& ctx, const Task& task) {
      ran->Add(ctx, task);
      return Error();
    });
    return mux;
  }

  // "t" records each run; a run whose payload holds(payload) blocks until the
  // gate opens, and one whose payload fails(payload) ends "failed on purpose".
  using Pick = std::function<bool(const std::string& payload)>;
  static Mux Gated(std::shared_ptr<Gate> gate, std::shared_ptr<Runs> runs, Pick holds, Pick fails) {
    Mux mux;
    mux.Handle("t", [gate, runs, holds, fails](Context& ctx, const Task& task) {
      runs->Add(ctx, task);
      if (holds(task.payload)) gate->Wait();
      return fails(task.payload) ? Error("failed on purpose") : Error();
    });
    return mux;
  }

  TaskInfo MustEnqueue(const Task& task, const EnqueueOptions& o = {}) {
    auto info = client_.Enqueue(task, o);
    EXPECT_TRUE(info) << info.error().Message();
    return info.value_or(TaskInfo{});
  }

  // Waits until the task has left the running state for good (done or archived).
  bool WaitSettled(const std::string& id, milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto info = client_.GetTaskInfo(id);
      if (!info || info->state == TaskState::kArchived) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::string> KeysUnder(const std::string& prefix) {
    std::vector<std::string> out;
    std::string cursor = "0";
    do {
      auto r = pool_->Do({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
      if (!r) break;
      cursor = r->elements[0].str;
      for (const auto& k : r->elements[1].elements) out.push_back(k.str);
    } while (cursor != "0");
    return out;
  }

  std::shared_ptr<redis::Pool> pool_;
  const std::string ns_;
  Client client_;
};

TEST_F(TaskQueueTest, EnqueueStateFollowsTheDueTime) {
  const auto now = Clock::now();
  struct Case {
    std::string name;
    EnqueueOptions options;
    TaskState want;
    milliseconds due_in;  // expected next process time, from now
  };
  EnqueueOptions in_an_hour, past_time, future_time, minus;
  in_an_hour.delay = 1h;
  minus.delay = -5s;
  past_time.process_at = now - 1min;
  future_time.process_at = now + 2h;
  future_time.delay = -1s;  // a process time wins over a delay
  const Case cases[] = {
      {"no delay", {}, TaskState::kPending, 0ms},
      {"negative delay", minus, TaskState::kPending, 0ms},
      {"delay", in_an_hour, TaskState::kScheduled, 1h},
      {"process time passed", past_time, TaskState::kPending, 0ms},
      {"process time ahead", future_time, TaskState::kScheduled, 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInfo info = MustEnqueue({"t", "{}"}, c.options);
    EXPECT_EQ(info.state, c.want);
    EXPECT_EQ(info.queue, "default");
    EXPECT_EQ(info.max_retry, kDefaultMaxRetry);
    EXPECT_NEAR(std::chrono::duration<double>(info.next_process_at - now).count(),
                std::chrono::duration<double>(c.due_in).count(), 2.0);

    auto stored = client_.GetTaskInfo(info.id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->state, c.want);
    EXPECT_EQ(stored->type, "t");
    EXPECT_EQ(stored->payload, "{}");
    EXPECT_NEAR(
        std::chrono::duration<double>(stored->next_process_at - info.next_process_at).count(), 0.0,
        0.002);
  }
}

TEST_F(TaskQueueTest, EnqueueRefusesBadTasksAndTakenIDs) {
  EnqueueOptions no_queue;
  no_queue.queue = "";
  EXPECT_EQ(client_.Enqueue({"", "{}"}).error().Message(), "taskqueue: task type is empty");
  EXPECT_EQ(client_.Enqueue({"t", "{}"}, no_queue).error().Message(),
            "taskqueue: queue name is empty");

  EnqueueOptions fixed;
  fixed.id = "upload-42";
  EXPECT_EQ(MustEnqueue({"t", "first"}, fixed).id, "upload-42");
  auto again = client_.Enqueue({"t", "second"}, fixed);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrTaskIDConflict()));
  EXPECT_EQ(client_.GetTaskInfo("upload-42")->payload, "first");

  EXPECT_TRUE(client_.GetTaskInfo("no-such-task").error().Is(ErrTaskNotFound()));
}

TEST_F(TaskQueueTest, DelayedTaskRunsOnceItIsDue) {
  Runs runs;
  auto server = StartServer(Recording(runs), Options());
  EnqueueOptions o;
  o.delay = 1s;
  const auto queued = Clock::now();
  MustEnqueue({"t", "later"}, o);
  MustEnqueue({"t", "now"});

  ASSERT_TRUE(runs.WaitFor(2));
  const auto seen = runs.All();
  EXPECT_EQ(seen[0].task.payload, "now");
  EXPECT_EQ(seen[1].task.payload, "later");
  const auto waited = seen[1].started - queued;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 4s);
}

TEST_F(TaskQueueTest, GroupIsStoredButEachTaskRunsOnItsOwn) {
  EnqueueOptions grouped;
  grouped.group = "netdisk:upload";
  const TaskInfo a = MustEnqueue({"t", "a"}, grouped);
  MustEnqueue({"t", "b"}, grouped);
  EXPECT_EQ(a.group, "netdisk:upload");
  EXPECT_EQ(client_.GetTaskInfo(a.id)->group, "netdisk:upload");

  Runs runs;
  auto server = StartServer(Recording(runs), Options());
  ASSERT_TRUE(runs.WaitFor(2));
  std::vector<std::string> payloads;
  for (const auto& s : runs.All()) payloads.push_back(s.task.payload);
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TaskQueueTest, PayloadIsBinarySafeAndDoneTasksLeaveNothing) {
  std::string payload;
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  payload += R"({"share":"分享","nul":"\u0000"})";

  Runs runs;
  auto server = StartServer(Recording(runs), Options());
  const TaskInfo info = MustEnqueue({"t", payload});
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.All()[0].task.payload, payload);

  ASSERT_TRUE(WaitSettled(info.id));
  EXPECT_TRUE(client_.GetTaskInfo(info.id).error().Is(ErrTaskNotFound()));
  EXPECT_TRUE(KeysUnder(ns_ + "task:").empty());
  EXPECT_TRUE(KeysUnder(ns_ + "queue:").empty());
}

TEST_F(TaskQueueTest, FailedRunsAreRetriedThenArchivedWithTheError) {
  std::string long_error;
  for (int i = 0; i < 1000; ++i) long_error += "错";
  struct Case {
    std::string name;
    std::string type;  // the handler serves "t" only
    std::function<Error()> fail;
    std::string want_error;
    size_t want_calls;
  };
  const Case cases[] = {
      {"error", "t", [] { return Error("upload refused: errno 31064"); },
       "upload refused: errno 31064", 2},
      {"exception", "t", []() -> Error { throw std::runtime_error("bad json"); }, "panic: bad json",
       2},
      {"panic", "t", []() -> Error { log::Panicf("[NETDISK] broken {}", 7); },
       "panic: [NETDISK] broken 7", 2},
      // Cut on a character boundary: 341 three-byte characters fit in 1 KiB.
      {"long error", "t", [&] { return Error(long_error); }, long_error.substr(0, 341 * 3), 2},
      {"no handler", "unknown", [] { return Error(); }, R"(handler not found for task "unknown")",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::LogCapture logs;
    Runs runs;
    Mux mux;
    mux.Handle("t", [&](Context& ctx, const Task& task) {
      runs.Add(ctx, task);
      return c.fail();
    });
    auto server = StartServer(std::move(mux), Options());
    EnqueueOptions o;
    o.max_retry = 1;
    const TaskInfo info = MustEnqueue({c.type, "secret-token-in-payload"}, o);

    ASSERT_TRUE(WaitSettled(info.id));
    server->Shutdown();
    EXPECT_EQ(runs.Count(), c.want_calls);
    if (c.want_calls == 2) {
      EXPECT_EQ(runs.All()[1].retried, 1);
    }

    auto stored = client_.GetTaskInfo(info.id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->state, TaskState::kArchived);
    EXPECT_EQ(stored->retried, 1);
    EXPECT_EQ(stored->last_error, c.want_error);
    EXPECT_TRUE(stored->last_failed_at.has_value());

    EXPECT_TRUE(logs.Contains(
        fmt::format(R"(level=error msg="[TASKQUEUE] task {} ({}) archived)", info.id, c.type)));
    EXPECT_FALSE(logs.Contains("secret-token-in-payload"));
  }
}

TEST_F(TaskQueueTest, RetryWaitsForTheBackOff) {
  Runs runs;
  Mux mux;
  mux.Handle("t", [&](Context& ctx, const Task& task) {
    runs.Add(ctx, task);
    return ctx.Retried() == 0 ? Error("first try fails") : Error();
  });
  ServerOptions o = Options();
  std::vector<int> asked;
  o.retry_delay = [&](int retried, const Error& err, const Task&) {
    EXPECT_EQ(err.Message(), "first try fails");
    asked.push_back(retried);
    return 1200ms;
  };
  auto server = StartServer(std::move(mux), o);
  const TaskInfo info = MustEnqueue({"t", ""});
  ASSERT_TRUE(runs.WaitFor(2));
  const auto seen = runs.All();
  EXPECT_GE(seen[1].started - seen[0].started, 1200ms);
  ASSERT_TRUE(WaitSettled(info.id));
  server->Shutdown();
  EXPECT_EQ(asked, std::vector<int>{0});
  EXPECT_TRUE(client_.GetTaskInfo(info.id).error().Is(ErrTaskNotFound()));
}

TEST_F(TaskQueueTest, DefaultBackOffGrowsAndIsCapped) {
  const Error err("x");
  const Task task{"t", ""};
  for (int retried : {0, 1, 2, 3, 8, 30}) {
    SCOPED_TRACE(retried);
    const milliseconds base = std::min<milliseconds>(10s * (1 << std::min(retried, 16)), 10min);
    const milliseconds d = DefaultRetryDelay(retried, err, task);
    EXPECT_GE(d, base);
    EXPECT_LE(d, base + base / 4);
  }
}

TEST_F(TaskQueueTest, QueuedTaskSurvivesAServerRestart) {
  EnqueueOptions o;
  o.delay = 2s;
  const TaskInfo info = MustEnqueue({"t", "survivor"}, o);

  Runs runs;
  {
    auto a = StartServer(Recording(runs), Options());
    std::this_thread::sleep_for(300ms);
    a->Shutdown();
  }
  EXPECT_EQ(runs.Count(), 0u);
  EXPECT_EQ(client_.GetTaskInfo(info.id)->state, TaskState::kScheduled);

  auto b = StartServer(Recording(runs), Options());
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(WaitSettled(info.id));
  std::this_thread::sleep_for(1500ms);  // a second run would show by now
  EXPECT_EQ(runs.Count(), 1u);
}

TEST_F(TaskQueueTest, TaskOfAServerThatStoppedRenewingRunsAgain) {
  tests::support::LogCapture logs;
  Runs runs;
  // Shared with the handler: a run left behind must not outlive its gate.
  auto gate = std::make_shared<Gate>();
  Mux mux;
  mux.Handle("t", [&runs, gate](Context& ctx, const Task& task) {
    runs.Add(ctx, task);
    if (ctx.Retried() == 0) gate->Wait();  // the "dead" run never ends on its own
    return Error();
  });
  ServerOptions o = Options();
  o.lease = 1s;
  auto dead = StartServer(mux, o);
  dead->StopLeaseRenewalForTesting();
  const TaskInfo info = MustEnqueue({"t", "once more"});
  ASSERT_TRUE(runs.WaitFor(1));
  auto survivor = StartServer(mux, o);

  ASSERT_TRUE(runs.WaitFor(2));
  const auto seen = runs.All();
  EXPECT_EQ(seen[1].task.payload, "once more");
  EXPECT_EQ(seen[1].retried, 1);
  ASSERT_TRUE(WaitSettled(info.id));

  // The first run's late success must not touch the finished task.
  gate->Open();
  dead->Shutdown();
  survivor->Shutdown();
  EXPECT_EQ(runs.Count(), 2u);
  EXPECT_TRUE(client_.GetTaskInfo(info.id).error().Is(ErrTaskNotFound()));
  EXPECT_TRUE(logs.Contains("had lost its lease"));
}

// A server that died right after taking a batch, before running any of it:
// every task of the batch comes back once its lease has run out.
TEST_F(TaskQueueTest, BatchTakenByADeadServerComesBackWhole) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(MustEnqueue({"t", std::to_string(i)}).id);
  const internal::Keys keys(ns_);
  const auto now = Clock::now();
  auto taken = pool_->Eval(
      internal::DequeueScript(),
      {keys.Pending("default"), keys.Active("default"), keys.Scheduled("default"),
       keys.Retry("default")},
      {std::to_string(internal::ToMillis(now)), std::to_string(internal::ToMillis(now + 500ms)),
       "5", keys.TaskPrefix(), "dead"});
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_EQ(taken->elements.size(), 1u + 5 * 8);
  EXPECT_EQ(client_.GetTaskInfo(ids[2])->state, TaskState::kActive);

  Runs runs;
  auto server = StartServer(Recording(runs), Options());
  ASSERT_TRUE(runs.WaitFor(5));
  for (const auto& id : ids) ASSERT_TRUE(WaitSettled(id));
  std::this_thread::sleep_for(1200ms);  // a second run would show by now
  server->Shutdown();
  std::vector<std::string> payloads;
  for (const auto& seen : runs.All()) {
    payloads.push_back(seen.task.payload);
    EXPECT_EQ(seen.retried, 1);  // the lost run counts as a failed one
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_TRUE(KeysUnder(ns_ + "task:").empty());
}

// A worker that finishes a run takes its next task in the same round trip;
// that task is leased like any other: renewed while it runs, taken back when
// its server stops renewing.
TEST_F(TaskQueueTest, TaskTakenAsARunEndsIsLeasedLikeAnyOther) {
  for (const bool renewing : {true, false}) {
    SCOPED_TRACE(renewing ? "renewing" : "dead");
    auto runs = std::make_shared<Runs>();
    auto gate = std::make_shared<Gate>();
    Mux mux;
    mux.Handle("t", [runs, gate](Context& ctx, const Task& task) {
      runs->Add(ctx, task);
      if (task.payload == "second" && ctx.Retried() == 0) {
        gate->Wait();  // renewing: opened after several leases; dead: never on its own
      }
      return Error();
    });
    ServerOptions o = Options();
    o.lease = renewing ? 500ms : 1s;
    o.concurrency = 1;  // "second" can only be taken as "first" ends
    const TaskInfo first = MustEnqueue({"t", "first"});
    const TaskInfo second = MustEnqueue({"t", "second"});
    auto a = StartServer(mux, o);
    if (!renewing) a->StopLeaseRenewalForTesting();
    ASSERT_TRUE(runs->WaitFor(2));
    auto b = StartServer(mux, o);
    if (renewing) {
      std::this_thread::sleep_for(2s);
      gate->Open();
      ASSERT_TRUE(WaitSettled(second.id));
      EXPECT_EQ(runs->Count(), 2u);
    } else {
      ASSERT_TRUE(runs->WaitFor(3));
      EXPECT_EQ(runs->All()[2].task.payload, "second");
      EXPECT_EQ(runs->All()[2].retried, 1);
      ASSERT_TRUE(WaitSettled(second.id));
      gate->Open();
    }
    a->Shutdown();
    b->Shutdown();
    EXPECT_TRUE(client_.GetTaskInfo(first.id).error().Is(ErrTaskNotFound()));
    EXPECT_TRUE(client_.GetTaskInfo(second.id).error().Is(ErrTaskNotFound()));
    EXPECT_EQ(runs->All()[0].task.payload, "first");
  }
}

TEST_F(TaskQueueTest, RenewedLeaseKeepsALongRunItsOwn) {
  Runs runs;
  Mux mux;
  mux.Handle("t", [&](Context& ctx, const Task& task) {
    runs.Add(ctx, task);
    std::this_thread::sleep_for(2500ms);  // several leases long
    return Error();
  });
  ServerOptions o = Options();
  o.lease = 500ms;
  auto a = StartServer(mux, o);
  auto b = StartServer(mux, o);
  const TaskInfo info = MustEnqueue({"t", ""});
  ASSERT_TRUE(WaitSettled(info.id));
  EXPECT_EQ(runs.Count(), 1u);
  EXPECT_TRUE(client_.GetTaskInfo(info.id).error().Is(ErrTaskNotFound()));
}

TEST_F(TaskQueueTest, HandlerSeesItsDeadline) {
  struct Case {
    std::string name;
    std::optional<milliseconds> timeout;
    milliseconds want;
  };
  const Case cases[] = {
      {"own time limit", 90s, 90s},
      {"default time limit", std::nullopt, kDefaultTimeout},
  };
  Runs runs;
  auto server = StartServer(Recording(runs), Options());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EnqueueOptions o;
    o.timeout = cases[i].timeout;
    MustEnqueue({"t", ""}, o);
    ASSERT_TRUE(runs.WaitFor(i + 1));
    const auto s = runs.All()[i];
    EXPECT_NEAR(std::chrono::duration<double>(s.deadline - s.started).count(),
                std::chrono::duration<double>(cases[i].want).count(), 1.0);
  }
}

TEST_F(TaskQueueTest, OverrunningHandlerIsCancelledAndFailed) {
  // The run is left behind at its deadline, so what it shares outlives the test body.
  auto ended = std::make_shared<Runs>();
  Mux mux;
  mux.Handle("t", [ended](Context& ctx, const Task& task) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!ctx.Cancelled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    if (ctx.Cancelled()) ended->Add(ctx, task);
    return Error();  // too late to count
  });
  auto server = StartServer(std::move(mux), Options());
  EnqueueOptions o;
  o.timeout = 500ms;
  o.max_retry = 0;
  const TaskInfo info = MustEnqueue({"t", ""}, o);
  ASSERT_TRUE(WaitSettled(info.id));
  auto stored = client_.GetTaskInfo(info.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::kArchived);
  EXPECT_EQ(stored->last_error, "task deadline exceeded");
  EXPECT_TRUE(ended->WaitFor(1)) << "the handler never saw its cancellation";
}

TEST_F(TaskQueueTest, HandlerLeftBehindGivesItsWorkerToTheNextTask) {
  // One worker; the first handler ignores its deadline and blocks until the
  // test lets it go. The next task still runs meanwhile, on a spare thread.
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<Runs>();
  Mux mux = StuckAndQuick(gate, ran);
  auto o = Options();
  o.concurrency = 1;
  auto server = StartServer(std::move(mux), o);
  EnqueueOptions limited;
  limited.timeout = 300ms;
  limited.max_retry = 0;
  const TaskInfo stuck = MustEnqueue({"stuck", ""}, limited);
  ASSERT_TRUE(WaitSettled(stuck.id));
  EXPECT_EQ(client_.GetTaskInfo(stuck.id)->last_error, "task deadline exceeded");
  for (int i = 0; i < 3; ++i) MustEnqueue({"quick", std::to_string(i)});
  EXPECT_TRUE(ran->WaitFor(3)) << "the stuck handler still holds the only worker";
  gate->Open();
}

// Quick runs let a worker take several tasks at once and write their ends
// with a later round trip. A worker that then blocks on a handler holds up
// neither: the ends are written within a tick, and the tasks it took ahead
// run once its place goes to a spare.
TEST_F(TaskQueueTest, TasksTakenAheadAreNeitherLostNorHeldUpByAStuckRun) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<Runs>();
  Mux mux = StuckAndQuick(gate, ran);
  EnqueueOptions limited;
  limited.timeout = 3s;
  limited.max_retry = 0;
  // One worker: the first task, then the rest in one take, in this order.
  const TaskInfo q1 = MustEnqueue({"quick", "1"});
  const TaskInfo q2 = MustEnqueue({"quick", "2"});
  const TaskInfo stuck = MustEnqueue({"stuck", ""}, limited);
  const TaskInfo q3 = MustEnqueue({"quick", "3"});
  auto o = Options();
  o.concurrency = 1;
  auto server = StartServer(std::move(mux), o);

  ASSERT_TRUE(ran->WaitFor(2));
  // The stuck run holds the only worker; q2's end is written all the same,
  // within a tick of the housekeeping.
  ASSERT_TRUE(WaitSettled(q2.id, 2s));
  EXPECT_EQ(client_.GetTaskInfo(stuck.id)->state, TaskState::kActive);
  EXPECT_EQ(ran->Count(), 2u);
  // At the stuck run's deadline a spare runs what the worker had taken.
  ASSERT_TRUE(ran->WaitFor(3));
  EXPECT_EQ(ran->All()[2].task.payload, "3");
  for (const TaskInfo& t : {q1, q2, q3}) {
    ASSERT_TRUE(WaitSettled(t.id));
    EXPECT_TRUE(client_.GetTaskInfo(t.id).error().Is(ErrTaskNotFound()));
  }
  EXPECT_EQ(client_.GetTaskInfo(stuck.id)->last_error, "task deadline exceeded");
  gate->Open();
}

TEST_F(TaskQueueTest, ShutdownWaitsForRunsThenHandsBackTheRest) {
  auto gate = std::make_shared<Gate>();
  auto runs = std::make_shared<Runs>();
  Mux mux;
  mux.Handle("t", [gate, runs](Context& ctx, const Task& task) {
    runs->Add(ctx, task);
    if (task.payload == "quick") {
      std::this_thread::sleep_for(200ms);
    } else {
      gate->Wait();
    }
    return Error();
  });
  ServerOptions o = Options();
  o.shutdown_timeout = 800ms;
  auto server = StartServer(mux, o);
  const TaskInfo quick = MustEnqueue({"t", "quick"});
  const TaskInfo stuck = MustEnqueue({"t", "stuck"});
  ASSERT_TRUE(runs->WaitFor(2));
  server->Shutdown();

  EXPECT_TRUE(client_.GetTaskInfo(quick.id).error().Is(ErrTaskNotFound()));
  auto back = client_.GetTaskInfo(stuck.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, TaskState::kPending);
  EXPECT_EQ(back->retried, 0);  // handed back, not failed
  gate->Open();

  Runs again;
  auto next = StartServer(Recording(again), Options());
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_EQ(again.All()[0].task.payload, "stuck");
}

// A shutdown in the middle of a long run (an upload): the run is cancelled
// and handed back as not run, its handler gets to let go of what it holds
// before Shutdown returns, and the next server runs it at once, its retry
// count unchanged.
TEST_F(TaskQueueTest, ShutdownHandsBackALongRunThatTheNextServerRunsAtOnce) {
  auto runs = std::make_shared<Runs>();
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  Mux mux;
  mux.Handle("t", [runs, let_go](Context& ctx, const Task& task) {
    runs->Add(ctx, task);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ctx.Cancelled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // releasing a lock, say
    let_go->store(true);
    return Error("context canceled");  // too late to count
  });
  ServerOptions o = Options();
  o.shutdown_timeout = 500ms;
  EnqueueOptions once;
  once.max_retry = 1;
  const TaskInfo info = MustEnqueue({"t", "upload"}, once);
  auto first = StartServer(mux, o);
  ASSERT_TRUE(runs->WaitFor(1));
  const auto began = std::chrono::steady_clock::now();
  first->Shutdown();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(let_go->load()) << "Shutdown returned before the cancelled handler did";

  auto back = client_.GetTaskInfo(info.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, TaskState::kPending);
  EXPECT_EQ(back->retried, 0);
  EXPECT_EQ(back->last_error, "");

  Runs again;
  const auto restarted = Clock::now();
  auto next = StartServer(Recording(again, "t"), Options());
  ASSERT_TRUE(again.WaitFor(1, 2s)) << "the handed-back task waited for something";
  EXPECT_LT(again.All()[0].started - restarted, 1s);
  EXPECT_EQ(again.All()[0].retried, 0);
  EXPECT_EQ(again.All()[0].task.payload, "upload");
}

// Stop (SIGTSTP): no task is taken from then on, while the runs going on
// finish and their ends are written.
TEST_F(TaskQueueTest, StopTakesNoNewTasksWhileRunningOnesFinish) {
  auto gate = std::make_shared<Gate>();
  auto runs = std::make_shared<Runs>();
  Mux mux = Gated(
      gate, runs, [](const std::string&) { return true; },
      [](const std::string& p) { return p == "fails"; });
  EnqueueOptions once;
  once.max_retry = 0;
  const TaskInfo ok = MustEnqueue({"t", "ok"});
  const TaskInfo fails = MustEnqueue({"t", "fails"}, once);
  auto server = StartServer(mux, Options());
  ASSERT_TRUE(runs->WaitFor(2));
  server->Stop();
  const TaskInfo later = MustEnqueue({"t", "later"});
  gate->Open();

  ASSERT_TRUE(WaitSettled(ok.id));
  EXPECT_TRUE(client_.GetTaskInfo(ok.id).error().Is(ErrTaskNotFound()));
  ASSERT_TRUE(WaitSettled(fails.id));
  EXPECT_EQ(client_.GetTaskInfo(fails.id)->last_error, "failed on purpose");
  std::this_thread::sleep_for(1500ms);  // a take would show by now
  EXPECT_EQ(runs->Count(), 2u);
  EXPECT_EQ(client_.GetTaskInfo(later.id)->state, TaskState::kPending);
  server->Shutdown();
  EXPECT_EQ(client_.GetTaskInfo(later.id)->state, TaskState::kPending);
}

// The owner hears of every task given up on for good, whichever way its
// last run ended, with the task and the error stored with it; once, also
// when the reply to the archive was lost and the server tried again.
TEST_F(TaskQueueTest, ArchivedTasksAreReportedWithTheirLastError) {
  struct Case {
    std::string name;
    std::string payload;  // what the handler does
    std::string want_error;
    bool reply_lost = false;
  };
  const Case cases[] = {
      {"failed run", "fail", "failed on purpose"},
      {"time limit", "overrun", "task deadline exceeded"},
      {"lost lease", "die", "task lease expired"},
      {"failed run, the archive's reply lost", "fail", "failed on purpose", true},
      {"time limit, the archive's reply lost", "overrun", "task deadline exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;  // guards archived
    std::vector<std::pair<Task, std::string>> archived;
    auto gate = std::make_shared<Gate>();
    auto runs = std::make_shared<Runs>();
    // overrun: held past its deadline; die: held while its server stops renewing.
    const Pick fails = [](const std::string& p) { return p == "fail"; };
    Mux mux = Gated(
        gate, runs, [fails](const std::string& p) { return !fails(p); }, fails);
    ServerOptions o = Options();
    o.lease = 1s;
    o.on_archived = [&](const Task& task, const std::string& error) {
      std::lock_guard lock(mu);
      archived.emplace_back(task, error);
    };
    EnqueueOptions last_try;
    last_try.max_retry = 0;
    last_try.timeout = 500ms;
    if (c.payload == "die") last_try.timeout = 30s;
    std::unique_ptr<Server> dead;
    if (c.payload == "die") {
      // Either server may find the lease run out: the task is archived once.
      dead = StartServer(mux, o);
      dead->StopLeaseRenewalForTesting();
    }
    const TaskInfo info = MustEnqueue({"t", c.payload}, last_try);
    if (dead) ASSERT_TRUE(runs->WaitFor(1));
    const auto [host, port] = redis::testing::ServerHostPort();
    tests::support::TcpProxy proxy(host, port);
    std::unique_ptr<Server> server;
    if (c.reply_lost) {
      // Known to the server beforehand, so that the first call is the one whose reply is lost.
      ASSERT_TRUE(pool_->Do({"SCRIPT", "LOAD", internal::ArchiveScript().Source()}));
      proxy.FailOn(internal::ArchiveScript().Hash(), tests::support::TcpProxy::Fault::kLoseReply);
      auto through = redis::testing::ServerOptions();
      through.address = "127.0.0.1:" + std::to_string(proxy.port());
      server = std::make_unique<Server>(std::make_shared<redis::Pool>(through), o);
      ASSERT_FALSE(server->Start(mux));
    } else {
      server = StartServer(mux, o);
    }
    ASSERT_TRUE(WaitSettled(info.id));
    ASSERT_TRUE(tests::support::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return !archived.empty();
        },
        5s));
    gate->Open();
    server->Shutdown();
    if (dead) dead->Shutdown();
    EXPECT_EQ(proxy.Struck(), c.reply_lost ? 1 : 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].first.type, "t");
    EXPECT_EQ(archived[0].first.payload, c.payload);
    EXPECT_EQ(archived[0].second, c.want_error);
    EXPECT_EQ(client_.GetTaskInfo(info.id)->last_error, c.want_error);
  }
}

// A deleted task is gone from every state; a run of it still going loses its
// lease and its late end brings nothing back.
TEST_F(TaskQueueTest, DeleteRemovesATaskInAnyState) {
  auto gate = std::make_shared<Gate>();
  auto runs = std::make_shared<Runs>();
  Mux mux = Gated(
      gate, runs, [](const std::string& p) { return p == "running"; },
      [](const std::string&) { return true; });
  ServerOptions o = Options();
  o.lease = 600ms;
  o.retry_delay = [](int, const Error&, const Task&) { return 1h; };
  auto server = StartServer(mux, o);

  EnqueueOptions later, no_retry, retry;
  later.delay = 1h;
  no_retry.max_retry = 0;
  retry.max_retry = 3;
  const TaskInfo scheduled = MustEnqueue({"t", "scheduled"}, later);
  const TaskInfo archived = MustEnqueue({"t", "archived"}, no_retry);
  const TaskInfo retrying = MustEnqueue({"t", "retrying"}, retry);
  const TaskInfo running = MustEnqueue({"t", "running"}, retry);
  ASSERT_TRUE(runs->WaitFor(3));
  ASSERT_TRUE(tests::support::WaitUntil(
      [&] {
        return client_.GetTaskInfo(archived.id)->state == TaskState::kArchived &&
               client_.GetTaskInfo(retrying.id)->state == TaskState::kRetry;
      },
      5s));
  server->Stop();  // the one left pending is not taken
  const TaskInfo pending = MustEnqueue({"t", "pending"});
  EXPECT_EQ(client_.GetTaskInfo(running.id)->state, TaskState::kActive);

  for (const TaskInfo& t : {pending, scheduled, retrying, archived, running}) {
    SCOPED_TRACE(t.payload);
    auto gone = client_.Delete(t.id);
    ASSERT_TRUE(gone) << gone.error().Message();
    EXPECT_TRUE(*gone);
    EXPECT_TRUE(client_.GetTaskInfo(t.id).error().Is(ErrTaskNotFound()));
    EXPECT_FALSE(*client_.Delete(t.id));
  }
  std::this_thread::sleep_for(400ms);  // a renewal finds the lease gone
  gate->Open();
  server->Shutdown();
  EXPECT_TRUE(KeysUnder(ns_ + "task:").empty());
  for (const auto& [key, value] : redis::testing::ValuesUnder(*pool_, ns_ + "queue:")) {
    ADD_FAILURE() << key << " still holds " << value;
  }
}

TEST_F(TaskQueueTest, WorkersAreBoundedAndServeOnlyTheirQueues) {
  std::mutex mu;  // guards running and most
  int running = 0, most = 0;
  Runs runs;
  Mux mux;
  mux.Handle("t", [&](Context& ctx, const Task& task) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(150ms);
    {
      std::lock_guard lock(mu);
      --running;
    }
    runs.Add(ctx, task);
    return Error();
  });
  ServerOptions o = Options();
  o.concurrency = 3;
  o.queues = {"critical", "default"};
  auto server = StartServer(std::move(mux), o);

  EnqueueOptions critical, other;
  critical.queue = "critical";
  other.queue = "other";
  const TaskInfo unserved = MustEnqueue({"t", "other"}, other);
  for (int i = 0; i < 9; ++i) MustEnqueue({"t", "x"}, i % 2 ? critical : EnqueueOptions{});
  ASSERT_TRUE(runs.WaitFor(9));
  server->Shutdown();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(runs.Count(), 9u);
  EXPECT_EQ(client_.GetTaskInfo(unserved.id)->state, TaskState::kPending);
}

TEST_F(TaskQueueTest, StartChecksRedisAndRunsOnce) {
  redis::Options nowhere = redis::testing::ServerOptions();
  nowhere.address = "127.0.0.1:1";
  Server unreachable(std::make_shared<redis::Pool>(nowhere), Options());
  Error err = unreachable.Start(Mux());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("taskqueue: start: redis: connect 127.0.0.1:1:"))
      << err.Message();

  Server server(pool_, Options());
  EXPECT_FALSE(server.Start(Mux()));
  EXPECT_EQ(server.Start(Mux()).Message(), "taskqueue: server already started");
}

}  // namespace
}  // namespace platform::taskqueue
