#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/redis/redis.h"
#include "platform/taskqueue/internal.h"
#include "platform/taskqueue/taskqueue.h"
#include "platform/text.h"
#include "platform/workerpool/pool.h"

namespace platform::taskqueue {

using namespace internal;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- Context, Mux

Context::Context(std::string task_id, std::string queue, int retried, int max_retry,
                 Clock::time_point deadline)
    : task_id_(std::move(task_id)),
      queue_(std::move(queue)),
      retried_(retried),
      max_retry_(max_retry),
      deadline_(deadline) {}

bool Context::Cancelled() const { return cancelled_.load() || Clock::now() >= deadline_; }

void Mux::Handle(std::string type, Handler handler) {
  handlers_[std::move(type)] = std::move(handler);
}

const Handler* Mux::Find(const std::string& type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : &it->second;
}

milliseconds DefaultRetryDelay(int retried, const Error&, const Task&) {
  constexpr milliseconds kBase = 10s, kCap = 10min;
  milliseconds d = kBase * (int64_t{1} << std::clamp(retried, 0, 16));
  d = std::min(d, kCap);
  return d + milliseconds(
                 std::uniform_int_distribution<int64_t>(0, d.count() / 4)(random::Generator()));
}

// ---------------------------------------------------------------- Server

namespace {

// One run of a task on this server.
struct Run {
  std::string id;
  std::string queue;
  std::string lease;
  Task task;
  int max_retry = 0;
  int retried = 0;
  milliseconds timeout{0};
  // Made when a worker takes the run up (its deadline counts from then),
  // under the server's lock, and not changed afterwards.
  std::shared_ptr<Context> ctx;
  // A worker runs it: set and read under the server's lock.
  bool held = false;
  // Set by whoever ends the run first: the handler's thread, the deadline
  // watch, a lost lease or Shutdown. Only that one writes the outcome.
  std::atomic<bool> settled{false};
};

// A run this short lets its worker go on to a task already taken without a
// round trip to Redis, and take several tasks in the next one.
constexpr milliseconds kQuickRun{5};
// Most tasks taken, and most ends written, in one round trip.
constexpr size_t kBatch = 8;

// Keeps a failing Redis from filling the log: the first failure of a kind,
// then at most one a minute until it works again.
class Complaints {
 public:
  explicit Complaints(std::string what) : what_(std::move(what)) {}
  void Failed(const Error& err) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!failing_ || now - last_ >= 1min) {
      log::Errorf("[TASKQUEUE] {} error: {}", what_, err);
      last_ = now;
    }
    failing_ = true;
  }
  void Worked() {
    std::lock_guard lock(mu_);
    if (failing_) log::Infof("[TASKQUEUE] {} works again", what_);
    failing_ = false;
  }

 private:
  const std::string what_;
  std::mutex mu_;  // guards failing_ and last_
  bool failing_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<redis::Pool> p, ServerOptions o)
      : pool(std::move(p)), options(std::move(o)), keys(options.key_namespace) {
    options.forward_interval = std::clamp(options.forward_interval, milliseconds(10), 1000ms);
    options.lease = std::max(options.lease, milliseconds(60));
    if (!options.retry_delay) options.retry_delay = DefaultRetryDelay;
  }

  std::shared_ptr<redis::Pool> pool;
  ServerOptions options;
  const Keys keys;
  Mux mux;

  std::mutex mu;  // guards the flags, runs and handlers below
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;  // no new tasks
  bool closing = false;   // housekeeping ends
  // Every task this server holds the lease of, by lease: held by a worker,
  // taken and waiting in ready, or ended and waiting in ended.
  std::unordered_map<std::string, std::shared_ptr<Run>> runs;
  // Taken for the workers and not started yet, in the order taken.
  std::deque<std::shared_ptr<Run>> ready;
  // Succeeded; the end is written with the next round trip of a worker, or
  // by the janitor within a tick.
  std::vector<std::shared_ptr<Run>> ended;
  // Workers: each runs one handler at a time, taking its next task from
  // ready or with the round trip that writes the last end. At most
  // concurrency of them; one whose run is given up on no longer counts.
  size_t workers_busy = 0;
  // Handlers still running, those of runs given up on included: each holds
  // a thread of the pool.
  size_t handlers = 0;
  // concurrency long-lived workers, and as many spares for the handlers of
  // runs given up on, which keep their threads until they return.
  std::shared_ptr<workerpool::Pool> workers;
  std::thread dispatcher;
  std::thread janitor;
  std::atomic<bool> renew{true};
  size_t rotation = 0;

  Complaints dequeue_errors{"dequeue"};
  Complaints housekeeping_errors{"housekeeping"};

  // Waits up to d, or until the flag (stopping or closing) is set.
  void Nap(milliseconds d, bool State::*flag) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return this->*flag; });
  }

  void Wake() { (void)pool->Do({"LPUSH", keys.Notify(), "1"}); }

  // ------------------------------------------------------------ taking tasks

  size_t FreeLocked() const {
    const size_t concurrency = static_cast<size_t>(options.concurrency);
    const size_t threads = workers->MaxThreads();
    if (workers_busy >= concurrency || handlers >= threads) return 0;
    return std::min(concurrency - workers_busy, threads - handlers);
  }

  void DispatchLoop() {
    for (;;) {
      size_t free = 0;
      std::vector<std::shared_ptr<Run>> waiting;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || FreeLocked() > 0; });
        if (stopping) return;
        free = FreeLocked();
        // Tasks already taken go first (a worker was given up on while
        // they waited).
        while (waiting.size() < free) {
          std::shared_ptr<Run> run = PopReadyLocked();
          if (!run) break;
          AdmitLocked();
          waiting.push_back(std::move(run));
        }
      }
      if (!waiting.empty()) {
        for (auto& run : waiting) PostWorker(std::move(run));
        continue;
      }
      auto next_due = Dequeue(free);
      if (!next_due) {
        dequeue_errors.Failed(next_due.error());
        Nap(1s, &State::stopping);
        continue;
      }
      dequeue_errors.Worked();
      if (*next_due == 0) continue;  // took some: look again while workers are free

      // Nothing ready. A task due within a second is waited for here, with
      // short looks so a task queued meanwhile is not held up; otherwise the
      // wait blocks on the wake-up list that every enqueue pushes to.
      const int64_t until = *next_due - ToMillis(Clock::now());
      if (*next_due > 0 && until < 1000) {
        Nap(std::clamp(milliseconds(until), 1ms, 50ms), &State::stopping);
        continue;
      }
      auto r = pool->DoBlocking(1500ms, {"BLPOP", keys.Notify(), "1"});
      if (!r) {
        dequeue_errors.Failed(r.error());
        Nap(1s, &State::stopping);
      }
    }
  }

  // The keys of every queue served, starting with the next in turn.
  std::vector<std::string> QueueKeys() {
    const auto& queues = options.queues;
    std::vector<std::string> k;
    k.reserve(queues.size() * 4);
    size_t first = 0;
    {
      std::lock_guard lock(mu);
      first = rotation++ % queues.size();
    }
    for (size_t i = 0; i < queues.size(); ++i) {
      const std::string& q = queues[(first + i) % queues.size()];
      k.push_back(keys.Pending(q));
      k.push_back(keys.Active(q));
      k.push_back(keys.Scheduled(q));
      k.push_back(keys.Retry(q));
    }
    return k;
  }

  // The arguments of a take after the ones of its script: now, lease
  // expiry, how many, key prefix, lease token base.
  std::vector<std::string> TakeArgs(size_t want) const {
    const Clock::time_point now = Clock::now();
    return {std::to_string(ToMillis(now)), std::to_string(ToMillis(now + options.lease)),
            std::to_string(want), keys.TaskPrefix(), NewToken()};
  }

  // The tasks of a take's reply, from element from on; nullopt when the
  // reply is malformed.
  static std::optional<std::vector<std::shared_ptr<Run>>> Taken(const std::vector<redis::Reply>& e,
                                                                size_t from) {
    constexpr size_t kFields = 8;
    if (e.size() < from || (e.size() - from) % kFields != 0) return std::nullopt;
    std::vector<std::shared_ptr<Run>> out;
    out.reserve((e.size() - from) / kFields);
    for (size_t i = from; i + kFields <= e.size(); i += kFields) {
      auto run = std::make_shared<Run>();
      run->id = e[i].str;
      run->task.type = e[i + 1].str;
      run->task.payload = e[i + 2].str;
      run->max_retry = static_cast<int>(ParseInt(e[i + 3].str));
      run->retried = static_cast<int>(ParseInt(e[i + 4].str));
      run->timeout = milliseconds(ParseInt(e[i + 5].str));
      if (run->timeout.count() <= 0) run->timeout = kDefaultTimeout;
      run->queue = e[i + 6].str;
      run->lease = e[i + 7].str;
      out.push_back(std::move(run));
    }
    return out;
  }

  // Takes up to want tasks and starts them. Returns 0 when some were taken,
  // else the soonest due time of a waiting task in ms, or -1 for none.
  Result<int64_t> Dequeue(size_t want) {
    auto r = pool->Eval(DequeueScript(), QueueKeys(), TakeArgs(want));
    if (!r) return Fail(r.error());
    const auto& e = r->elements;
    if (e.empty()) return Fail("taskqueue: malformed dequeue reply");
    auto taken = Taken(e, 1);
    if (!taken) return Fail("taskqueue: malformed dequeue reply");
    if (taken->empty()) return ParseInt(e[0].str);
    for (auto& run : *taken) Launch(std::move(run));
    return 0;
  }

  // A worker takes the run up: its time limit starts.
  void HoldLocked(Run& run) {
    run.ctx = std::make_shared<Context>(run.id, run.queue, run.retried, run.max_retry,
                                        Clock::now() + run.timeout);
    run.held = true;
  }

  // A new worker for the run, on a thread of the pool. A handler that
  // overruns its time limit is left behind on its thread, and a spare takes
  // the worker's place.
  void Launch(std::shared_ptr<Run> run) {
    {
      std::lock_guard lock(mu);
      runs[run->lease] = run;
      HoldLocked(*run);
      AdmitLocked();
    }
    PostWorker(std::move(run));
  }

  // Counts the worker of a held run.
  void AdmitLocked() {
    ++workers_busy;
    ++handlers;
  }

  void PostWorker(std::shared_ptr<Run> run) {
    auto self = shared_from_this();
    if (!workers->Post([self, run]() mutable { self->Work(std::move(run)); })) {
      // The pool closed under a shutdown: the lease runs out and the task
      // comes back.
      std::lock_guard lock(mu);
      --workers_busy;
      --handlers;
      runs.erase(run->lease);
    }
  }

  // A worker: runs its task, then the next one, as long as there are tasks
  // taken or to take. A quick run goes on to a task already taken without a
  // round trip; the ends of such runs are written together with the next
  // take, so a backlog of quick tasks costs a round trip per kBatch tasks,
  // and no other thread is woken for any of it.
  void Work(std::shared_ptr<Run> run) {
    while (run) {
      const auto began = std::chrono::steady_clock::now();
      Error err = Call(*run);
      // Past its time limit the run has failed, whatever the handler says.
      if (Clock::now() >= run->ctx->Deadline()) err = Error("task deadline exceeded");
      if (run->settled.exchange(true)) {
        // The server gave up on it meanwhile, and the worker's place has
        // gone to a spare.
        std::lock_guard lock(mu);
        --handlers;
        cv.notify_all();
        return;
      }
      const bool quick = std::chrono::steady_clock::now() - began < kQuickRun;
      run = Next(run, err, quick);
    }
    std::lock_guard lock(mu);
    --workers_busy;
    --handlers;
    cv.notify_all();
  }

  Error Call(Run& run) {
    const Handler* h = mux.Find(run.task.type);
    if (h == nullptr) {
      return Error(fmt::format("handler not found for task {}", Quote(run.task.type)));
    }
    try {
      return (*h)(*run.ctx, run.task);
    } catch (const std::exception& e) {
      return Error(fmt::format("panic: {}", e.what()));
    } catch (...) {
      return Error("panic: unknown exception");
    }
  }

  // The next task taken, held by the calling worker; nullptr when there is
  // none or the server stops.
  std::shared_ptr<Run> PopReadyLocked() {
    while (!stopping && !ready.empty()) {
      std::shared_ptr<Run> run = std::move(ready.front());
      ready.pop_front();
      if (run->settled.load()) continue;  // its lease was lost while it waited
      HoldLocked(*run);
      return run;
    }
    return nullptr;
  }

  // After the worker's run: writes its end (now or with a later round trip)
  // and gives the worker its next task, or nullptr.
  std::shared_ptr<Run> Next(const std::shared_ptr<Run>& run, const Error& err, bool quick) {
    if (err) {
      Record(*run, err);
      std::lock_guard lock(mu);
      run->held = false;
      runs.erase(run->lease);
      cv.notify_all();
      return PopReadyLocked();
    }
    std::vector<std::shared_ptr<Run>> done;
    size_t want = 0;
    {
      std::lock_guard lock(mu);
      run->held = false;
      if (!stopping && quick && !ready.empty() && ended.size() + 1 < kBatch) {
        ended.push_back(run);
        return PopReadyLocked();
      }
      done.swap(ended);
      done.push_back(run);
      if (!stopping && ready.empty()) want = quick ? kBatch : 1;
    }
    std::vector<std::shared_ptr<Run>> taken = EndAndTake(done, want);
    std::vector<std::shared_ptr<Run>> hand_back;
    std::shared_ptr<Run> next;
    {
      std::lock_guard lock(mu);
      for (const auto& r : done) runs.erase(r->lease);
      for (auto& t : taken) {
        runs[t->lease] = t;
        if (stopping) {
          hand_back.push_back(std::move(t));
        } else {
          ready.push_back(std::move(t));
        }
      }
      next = PopReadyLocked();
      cv.notify_all();
    }
    HandBackTaken(hand_back);
    return next;
  }

  // Writes the ends of runs that succeeded and takes up to want tasks, in
  // one round trip. Without the script's reply the ends are written one by
  // one (a task it may have taken comes back when its lease runs out).
  std::vector<std::shared_ptr<Run>> EndAndTake(const std::vector<std::shared_ptr<Run>>& done,
                                               size_t want) {
    std::vector<std::string> k;
    std::vector<std::string> args;
    k.reserve(2 * done.size() + 4 * options.queues.size());
    args.reserve(2 * done.size() + 6);
    args.push_back(std::to_string(done.size()));
    for (const auto& r : done) {
      k.push_back(keys.Task(r->id));
      k.push_back(keys.Active(r->queue));
      args.push_back(r->id);
      args.push_back(r->lease);
    }
    for (auto& q : QueueKeys()) k.push_back(std::move(q));
    for (auto& a : TakeArgs(want)) args.push_back(std::move(a));
    auto r = pool->Eval(DoneAndTakeScript(), k, args);
    std::optional<std::vector<std::shared_ptr<Run>>> taken;
    if (r && !r->elements.empty() && r->elements[0].str.size() == done.size()) {
      taken = Taken(r->elements, 1);
    }
    if (!taken) {
      if (r) dequeue_errors.Failed(Error("taskqueue: malformed dequeue reply"));
      for (const auto& d : done) Record(*d, Error());
      return {};
    }
    const std::string& counted = r->elements[0].str;
    for (size_t i = 0; i < done.size(); ++i) {
      if (counted[i] != '1') OutcomeDropped(*done[i]);
    }
    return *std::move(taken);
  }

  // Writes the ends that wait for a worker's round trip (the janitor's
  // tick, and a shutdown).
  void WriteEnded() {
    std::vector<std::shared_ptr<Run>> done;
    {
      std::lock_guard lock(mu);
      done.swap(ended);
    }
    if (done.empty()) return;
    EndAndTake(done, 0);  // takes nothing
    std::lock_guard lock(mu);
    for (const auto& r : done) runs.erase(r->lease);
    cv.notify_all();
  }

  void Release(const Run& run) {
    std::lock_guard lock(mu);
    runs.erase(run.lease);
    cv.notify_all();
  }

  // The run is given up on (time limit, lost lease); the caller settled it.
  // A worker that held it no longer counts: a spare may take its place.
  void GiveUpLocked(const std::shared_ptr<Run>& run) {
    runs.erase(run->lease);
    if (run->held) {
      run->held = false;
      --workers_busy;
    } else {
      std::erase(ready, run);
    }
    cv.notify_all();
  }

  // ------------------------------------------------------------ outcomes

  static void OutcomeDropped(const Run& run) {
    log::Warnf("[TASKQUEUE] task {} ({}) had lost its lease; its outcome is dropped", run.id,
               run.task.type);
  }

  // Writes how a run ended. Redis may be briefly away, so a few tries; when
  // all fail the lease runs out and the task comes back.
  void Record(const Run& run, const Error& err) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = RecordOnce(run, err);
      if (r) {
        if (*r == 0) OutcomeDropped(run);
        return;
      }
      if (attempt == 2) {
        log::Errorf("[TASKQUEUE] cannot record the end of task {} ({}): {}", run.id, run.task.type,
                    r.error());
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  Result<int64_t> RecordOnce(const Run& run, const Error& err) {
    const std::string task_key = keys.Task(run.id);
    Result<redis::Reply> r;
    if (!err) {
      r = pool->Eval(DoneScript(), {task_key, keys.Active(run.queue)}, {run.id, run.lease});
    } else if (run.retried < run.max_retry) {
      const milliseconds delay = std::max(options.retry_delay(run.retried, err, run.task), 0ms);
      r = pool->Eval(RetryScript(),
                     {task_key, keys.Active(run.queue), keys.Retry(run.queue), keys.Notify()},
                     {run.id, run.lease, std::to_string(ToMillis(Clock::now() + delay)),
                      ClipError(err.Message()), NowMillisText()});
      if (r && r->integer == 1) {
        log::Warnf("[TASKQUEUE] task {} ({}) failed, retry {} of {} in {} ms: {}", run.id,
                   run.task.type, run.retried + 1, run.max_retry, delay.count(), err);
      }
    } else {
      const std::string clipped = ClipError(err.Message());
      r = pool->Eval(ArchiveScript(), {task_key, keys.Active(run.queue), keys.Archived(run.queue)},
                     ArchiveArgs(run, clipped));
      // 2: archived by an earlier try whose reply was lost.
      if (r && (r->integer == 1 || r->integer == 2)) {
        log::Errorf("[TASKQUEUE] task {} ({}) archived after {} retries: {}", run.id, run.task.type,
                    run.retried, clipped);
        Archived(run.task, clipped);
      }
    }
    if (!r) return Fail(r.error());
    return r->integer;
  }

  std::vector<std::string> ArchiveArgs(const Run& run, const std::string& error) const {
    const Clock::time_point now = Clock::now();
    return {run.id,
            run.lease,
            error,
            std::to_string(ToMillis(now)),
            std::to_string(ToMillis(now - kArchiveRetention)),
            std::to_string(kMaxArchived),
            keys.TaskPrefix()};
  }

  // ------------------------------------------------------------ housekeeping

  void JanitorLoop() {
    const milliseconds renew_every = std::max(options.lease / 6, milliseconds(10));
    const milliseconds tick = std::min(options.forward_interval, renew_every);
    auto last_forward = std::chrono::steady_clock::now() - 1h;
    auto last_renew = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (closing) return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_forward >= options.forward_interval) {
        last_forward = now;
        Error e = Forward();
        if (!e) e = Recover();
        if (e) {
          housekeeping_errors.Failed(e);
        } else {
          housekeeping_errors.Worked();
        }
      }
      if (now - last_renew >= renew_every) {
        last_renew = now;
        if (renew.load()) RenewLeases();
      }
      WatchDeadlines();
      WriteEnded();
      Nap(tick, &State::closing);
    }
  }

  Error Forward() {
    std::vector<std::string> k;
    for (const auto& q : options.queues) {
      k.push_back(keys.Scheduled(q));
      k.push_back(keys.Retry(q));
      k.push_back(keys.Pending(q));
    }
    k.push_back(keys.Notify());
    auto r = pool->Eval(ForwardScript(), k, {NowMillisText(), keys.TaskPrefix()});
    return r ? Error() : r.error();
  }

  Error Recover() {
    std::vector<std::string> k;
    for (const auto& q : options.queues) {
      k.push_back(keys.Active(q));
      k.push_back(keys.Retry(q));
      k.push_back(keys.Archived(q));
    }
    k.push_back(keys.Notify());
    const Clock::time_point now = Clock::now();
    static const std::string kExpired = "task lease expired";
    auto r = pool->Eval(RecoverScript(), k,
                        {std::to_string(ToMillis(now)), keys.TaskPrefix(),
                         std::to_string(ToMillis(now - kArchiveRetention)),
                         std::to_string(kMaxArchived), kExpired});
    if (!r) return r.error();
    const auto& e = r->elements;
    if (!e.empty() && e[0].integer > 0) {
      log::Warnf("[TASKQUEUE] {} task(s) whose server stopped renewing their lease will run again",
                 e[0].integer);
    }
    for (size_t i = 1; i + 4 <= e.size(); i += 4) {
      log::Errorf("[TASKQUEUE] task {} ({}) archived after {} retries: {}", e[i].str, e[i + 1].str,
                  e[i + 2].str, kExpired);
      Archived({e[i + 1].str, e[i + 3].str}, kExpired);
    }
    return Error();
  }

  // Tells the owner of the queue that a task is given up on for good.
  void Archived(const Task& task, const std::string& error) {
    if (!options.on_archived) return;
    try {
      options.on_archived(task, error);
    } catch (const std::exception& e) {
      log::Errorf("[TASKQUEUE] archive hook of {} failed: {}", task.type, e.what());
    } catch (...) {
      log::Errorf("[TASKQUEUE] archive hook of {} failed", task.type);
    }
  }

  // The runs workers hold (held: true), or every run this server holds the
  // lease of.
  std::vector<std::shared_ptr<Run>> Runs(bool held) {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Run>> out;
    out.reserve(runs.size());
    for (const auto& [_, run] : runs) {
      if (!held || run->held) out.push_back(run);
    }
    return out;
  }

  // Every lease this server holds, running, waiting to start or to have its
  // end written.
  void RenewLeases() {
    const std::string expiry = std::to_string(ToMillis(Clock::now() + options.lease));
    for (const auto& run : Runs(false)) {
      auto r = pool->Eval(RenewScript(), {keys.Task(run->id), keys.Active(run->queue)},
                          {run->id, run->lease, expiry});
      if (!r) {
        housekeeping_errors.Failed(r.error());
        continue;
      }
      // 0 for an end just written, too: that run has settled already.
      if (r->integer == 0 && !run->settled.exchange(true)) {
        // Taken back (this server looked dead): the task may run elsewhere now.
        std::lock_guard lock(mu);
        if (run->held) {
          log::Warnf("[TASKQUEUE] task {} ({}) lost its lease while running", run->id,
                     run->task.type);
          run->ctx->Cancel();
        }
        GiveUpLocked(run);
      }
    }
  }

  void WatchDeadlines() {
    const Clock::time_point now = Clock::now();
    for (const auto& run : Runs(true)) {
      if (now < run->ctx->Deadline() || run->settled.exchange(true)) continue;
      run->ctx->Cancel();
      Record(*run, Error("task deadline exceeded"));
      std::lock_guard lock(mu);
      GiveUpLocked(run);
    }
  }

  // ------------------------------------------------------------ lifecycle

  // Puts tasks this server holds back at the taking end of their queues, in
  // one round trip: however many there are, a Redis that does not answer
  // holds this up for one command time-out. Those it could not hand back
  // come back once their lease has run out. The ones handed back.
  std::vector<std::shared_ptr<Run>> HandBack(const std::vector<std::shared_ptr<Run>>& back) {
    if (back.empty()) return {};
    redis::Pipeline p;
    for (const auto& run : back) {
      // EVAL, not EVALSHA: a pipeline cannot fall back on a server that lacks the script.
      p.Do(std::vector<std::string>{"EVAL", RequeueScript().Source(), "4", keys.Task(run->id),
                                    keys.Active(run->queue), keys.Pending(run->queue),
                                    keys.Notify(), run->id, run->lease});
    }
    auto r = pool->Pipelined(p);
    std::vector<std::shared_ptr<Run>> done;
    for (size_t i = 0; i < back.size(); ++i) {
      const Run& run = *back[i];
      if (!r) {
        log::Errorf("[TASKQUEUE] cannot hand task {} ({}) back: {}", run.id, run.task.type,
                    r.error());
      } else if ((*r)[i].type == redis::Reply::Type::kError) {
        log::Errorf("[TASKQUEUE] cannot hand task {} ({}) back: {}", run.id, run.task.type,
                    (*r)[i].str);
      } else if ((*r)[i].integer == 1) {  // 0: its lease was lost, it may run elsewhere
        done.push_back(back[i]);
      }
    }
    return done;
  }

  // Tasks taken ahead that no worker will start: back to their queues, unless
  // given up on meanwhile.
  void HandBackTaken(const std::vector<std::shared_ptr<Run>>& taken) {
    std::vector<std::shared_ptr<Run>> back;
    for (const auto& run : taken) {
      if (!run->settled.exchange(true)) back.push_back(run);
    }
    (void)HandBack(back);
    for (const auto& run : taken) Release(*run);
  }

  // Tasks taken and not started go back to their queues at once.
  void Stop() {
    std::deque<std::shared_ptr<Run>> back;
    {
      std::lock_guard lock(mu);
      if (!started || stopping) return;
      stopping = true;
      back.swap(ready);
    }
    cv.notify_all();
    Wake();  // out of its BLPOP at once
    HandBackTaken({back.begin(), back.end()});
  }

  void Shutdown() {
    const auto began = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      if (!started || closing) return;
    }
    Stop();
    if (dispatcher.joinable()) dispatcher.join();
    {
      // Counted from the start: a Stop held up by Redis takes from this wait,
      // not adds to it.
      std::unique_lock lock(mu);
      cv.wait_until(lock, began + options.shutdown_timeout,
                    [&] { return runs.size() == ended.size(); });
    }
    WriteEnded();
    // Cancelled first, so that their handlers let go of what they hold while
    // the tasks are handed back.
    std::vector<std::shared_ptr<Run>> back;
    for (const auto& run : Runs(true)) {
      if (run->settled.exchange(true)) continue;
      run->ctx->Cancel();
      back.push_back(run);
    }
    const auto cancelled = std::chrono::steady_clock::now();
    for (const auto& run : HandBack(back)) {
      log::Warnf("[TASKQUEUE] task {} ({}) still running at shutdown; handed back to its queue",
                 run->id, run->task.type);
    }
    for (const auto& run : back) Release(*run);
    {
      // A handler that sees its cancellation lets go of what it holds; the
      // process may end right after this.
      std::unique_lock lock(mu);
      cv.wait_until(lock, cancelled + options.cancel_wait, [&] { return handlers == 0; });
      closing = true;
    }
    cv.notify_all();
    if (janitor.joinable()) janitor.join();
    // Handlers still running keep their threads until they return.
    workers->Close(/*drain=*/false, 200ms);
  }
};

Server::Server(std::shared_ptr<redis::Pool> pool, ServerOptions options)
    : state_(std::make_shared<State>(std::move(pool), std::move(options))) {}

Server::~Server() { Shutdown(); }

Error Server::Start(Mux mux) {
  State& s = *state_;
  if (s.options.concurrency < 1) return Error("taskqueue: concurrency must be at least 1");
  if (s.options.queues.empty()) return Error("taskqueue: no queue to serve");
  if (s.options.key_namespace.empty()) return Error("taskqueue: key namespace is empty");
  for (const auto& q : s.options.queues) {
    if (q.empty()) return Error("taskqueue: queue name is empty");
  }
  {
    std::lock_guard lock(s.mu);
    if (s.started) return Error("taskqueue: server already started");
  }
  if (auto r = s.pool->Ping(); !r) return Error::Wrap("taskqueue: start: ", r.error());
  std::lock_guard lock(s.mu);
  if (s.started) return Error("taskqueue: server already started");
  s.started = true;
  s.mux = std::move(mux);
  s.workers =
      std::make_shared<workerpool::Pool>(2 * static_cast<size_t>(s.options.concurrency), "tasks");
  s.dispatcher = std::thread([&s] { s.DispatchLoop(); });
  s.janitor = std::thread([&s] { s.JanitorLoop(); });
  return Error();
}

void Server::Stop() { state_->Stop(); }

void Server::Shutdown() { state_->Shutdown(); }

void Server::StopLeaseRenewalForTesting() { state_->renew.store(false); }

}  // namespace platform::taskqueue
