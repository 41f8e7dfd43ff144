// End-to-end figures of the task queue against a real Redis: how many tasks
// per second pass through enqueue and run, and how late a task starts after
// it is due. Prints one line per figure; see bench/README.md.
//
//   taskqueue_bench [--tasks N] [--producers P] [--workers W] [--scheduled M]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::taskqueue::Clock;
namespace tq = platform::taskqueue;

// Defaults for each run; main replaces any of them from a "--flag value" pair.
struct Settings {
  int tasks = 20000;
  int producers = 4;
  int workers = 10;
  int scheduled = 2000;
};

// Reads the task queue's own Clock, so the microsecond stamps put in payloads and in process_at
// compare directly with the time a handler runs.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Counts handler runs and wakes the main thread at a target.
class Counter {
 public:
  // target_ starts at INT64_MAX, so no wake-up is sent until a WaitFor has set a real target.
  void Add() {
    std::lock_guard lock(mu_);
    if (++n_ >= target_) cv_.notify_all();
  }
  // The count is never reset, so the caller passes the running total of all handler runs so far,
  // not the count of one phase; returns false when the limit passes first.
  bool WaitFor(int64_t target, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    target_ = target;
    return cv_.wait_for(lock, limit, [&] { return n_ >= target_; });
  }

 private:
  std::mutex mu_;  // guards n_ and target_
  std::condition_variable cv_;
  int64_t n_ = 0;
  int64_t target_ = INT64_MAX;
};

// Enqueues n tasks from p threads; returns the seconds it took.
double EnqueueAll(tq::Client& client, int n, int p,
                  const std::function<tq::EnqueueOptions(int)>& opt,
                  const std::function<std::string(int)>& payload) {
  // next hands out task indices: each thread takes next++ until it reaches n, so every index from
  // 0 to n-1 is enqueued once, whichever thread takes it.
  std::atomic<int> next{0}, failures{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < p; ++t) {
    threads.emplace_back([&] {
      // i is assigned in the condition before any use; a thread stops as soon as the index it
      // draws is n or more.
      for (int i; (i = next++) < n;) {
        if (!client.Enqueue({"bench:noop", payload(i)}, opt(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) fmt::print(stderr, "{} enqueues failed\n", failures.load());
  // The time includes starting and joining the threads, not only the enqueue calls.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// from_chars leaves v untouched on text it cannot read, so such a payload parses as 0.
int64_t ParseI(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// Arguments are read in pairs: unknown flags are skipped, a value atoi cannot read becomes 0, and
// a lone trailing argument is ignored.
int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (flag == "--tasks") s.tasks = v;
    if (flag == "--producers") s.producers = v;
    if (flag == "--workers") s.workers = v;
    if (flag == "--scheduled") s.scheduled = v;
  }

  auto pool = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
  if (auto r = pool->Ping(); !r) {
    fmt::print(stderr, "redis: {}\n", r.error().Message());
    return 1;
  }
  // Queue keys live under a prefix of this run's own, so the queue starts empty and DeleteKeys can
  // remove everything at the end.
  const std::string ns = platform::redis::testing::UniquePrefix("bench-taskqueue");
  tq::Client client(pool, ns);
  tq::ServerOptions so;
  so.key_namespace = ns;
  so.concurrency = s.workers;

  // One counter for all four phases, which is why total keeps growing instead of being reset.
  Counter done;
  std::mutex lat_mu;                 // guards latencies_ms
  std::vector<double> latencies_ms;  // filled by the latency phases
  // Only phases 3 and 4 switch this on; phases 1 and 2 carry "{}" payloads that are never parsed.
  std::atomic<bool> measure{false};

  tq::Mux mux;
  mux.Handle("bench:noop", [&](tq::Context&, const tq::Task& task) {
    if (measure) {
      // Payload holds the due or enqueue time in microseconds: a stamp of 1000000 run at 1003500
      // records 3.5 ms.
      const double late = (NowMicros() - ParseI(task.payload)) / 1000.0;
      std::lock_guard lock(lat_mu);
      latencies_ms.push_back(late);
    }
    done.Add();
    return Error();
  });
  auto noop_opts = [](int) { return tq::EnqueueOptions{}; };
  auto no_payload = [](int) { return std::string("{}"); };
  int64_t total = 0;

  fmt::print("task queue benchmark: {} workers, {} producers, redis {}\n", s.workers, s.producers,
             pool->options().address);

  // 1. Enqueue alone, then draining that backlog alone.
  {
    // No server is running yet, so the whole backlog is stored before the run phase is timed.
    const double secs = EnqueueAll(client, s.tasks, s.producers, noop_opts, no_payload);
    fmt::print("enqueue only:            {:8.0f} tasks/s ({} tasks in {:.2f} s)\n", s.tasks / secs,
               s.tasks, secs);
    tq::Server server(pool, so);
    // The clock starts before Start, so the drain figure includes the server's start-up.
    const auto t0 = std::chrono::steady_clock::now();
    if (Error e = server.Start(mux)) {
      fmt::print(stderr, "start: {}\n", e.Message());
      return 1;
    }
    total += s.tasks;
    // A timeout only prints a warning; the rate below is still computed from the full elapsed
    // time.
    if (!done.WaitFor(total, 300s)) fmt::print(stderr, "backlog not drained\n");
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("run a backlog:           {:8.0f} tasks/s ({} tasks in {:.2f} s)\n", s.tasks / run,
               s.tasks, run);
    // This server is shut down before the next one starts on the same namespace and options.
    server.Shutdown();
  }

  tq::Server server(pool, so);
  if (Error e = server.Start(mux)) {
    fmt::print(stderr, "start: {}\n", e.Message());
    return 1;
  }

  // 2. Enqueue and run at the same time.
  {
    const auto t0 = std::chrono::steady_clock::now();
    // One timer covers both enqueueing and running, since the server drains while producers still
    // add.
    EnqueueAll(client, s.tasks, s.producers, noop_opts, no_payload);
    total += s.tasks;
    if (!done.WaitFor(total, 300s)) fmt::print(stderr, "tasks not all run\n");
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("enqueue and run:         {:8.0f} tasks/s ({} tasks in {:.2f} s)\n", s.tasks / secs,
               s.tasks, secs);
  }

  // 3. Due-to-start latency of delayed tasks: due times spread over a few
  // seconds, starting a second after the last enqueue could end.
  {
    const auto first_due = Clock::now() + 2s;
    // 4000 ms divided into equal steps, e.g. 2000 tasks are 2 ms apart and fall due from 2 s to
    // about 6 s from now; max(1, ...) keeps a zero count from dividing by zero.
    const auto spread = 4000ms / std::max(1, s.scheduled);
    std::vector<int64_t> due(s.scheduled);
    for (int i = 0; i < s.scheduled; ++i) {
      due[i] = std::chrono::duration_cast<std::chrono::microseconds>(
                   (first_due + i * spread).time_since_epoch())
                   .count();
    }
    // Set before the first enqueue, so every delayed task's run is recorded.
    measure = true;
    EnqueueAll(
        client, s.scheduled, s.producers,
        [&](int i) {
          tq::EnqueueOptions o;
          // process_at and the payload come from the same due[i], so lateness is measured from the
          // due time, not from when the task was enqueued.
          o.process_at = Clock::time_point(std::chrono::microseconds(due[i]));
          return o;
        },
        [&](int i) { return std::to_string(due[i]); });
    total += s.scheduled;
    if (!done.WaitFor(total, 120s)) fmt::print(stderr, "scheduled tasks not all run\n");
    // Workers write latencies_ms under lat_mu, so the same lock is taken to read it.
    std::lock_guard lock(lat_mu);
    fmt::print(
        "due to start (delayed):  median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} tasks)\n",
        Percentile(latencies_ms, 0.5), Percentile(latencies_ms, 0.99),
        *std::max_element(latencies_ms.begin(), latencies_ms.end()), latencies_ms.size());
    // Cleared so phase 4 reports only its own tasks.
    latencies_ms.clear();
  }

  // 4. Enqueue-to-start latency of tasks due at once, queued at a steady
  // 500 per second so the queue is mostly idle.
  {
    // At most 2000 tasks with a 2 ms pause each, about 500 per second for about 4 s.
    const int n = std::min(s.scheduled, 2000);
    for (int i = 0; i < n; ++i) {
      // Default options make the task due at once, and the payload is the enqueue time, so this
      // measures enqueue-to-start.
      if (!client.Enqueue({"bench:noop", std::to_string(NowMicros())})) {
        fmt::print(stderr, "enqueue failed\n");
      }
      std::this_thread::sleep_for(2ms);
    }
    total += n;
    if (!done.WaitFor(total, 120s)) fmt::print(stderr, "immediate tasks not all run\n");
    std::lock_guard lock(lat_mu);
    fmt::print(
        "due to start (at once):  median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} tasks)\n",
        Percentile(latencies_ms, 0.5), Percentile(latencies_ms, 0.99),
        *std::max_element(latencies_ms.begin(), latencies_ms.end()), latencies_ms.size());
    // Turned off only after printing, so nothing else is recorded while the figures are read.
    measure = false;
  }

  server.Shutdown();
  platform::redis::testing::DeleteKeys(*pool, ns);
  return 0;
}
