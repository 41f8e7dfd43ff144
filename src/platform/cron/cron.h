// A small job scheduler for fixed intervals and local midnights.
//
// Schedules: "@every <duration>" with a duration in Go's notation ("5s", "1m30s",
// "100ms", "1.5h"), "@daily" (also "@midnight": every day at 00:00:00 in the
// host's local zone) and "@hourly" (every hour at minute 0).
//
// Each run starts on the scheduler's pool when it is due, whether or not the
// previous run has ended, so runs of a slow job overlap (a job that must not
// overlap itself guards against that on its own); with every thread of the
// pool busy, a due run waits for one, and while it waits the entry's next
// due time is skipped rather than queued behind it. Intervals count from
// one due time to the next, so they do not drift; a run missed by far (the
// host slept) is not made up, the schedule goes on from now. A job that
// throws is logged at error level and runs again at its next time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/workerpool/pool.h"

namespace platform::cron {

using Clock = std::chrono::system_clock;
using EntryID = int;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t.
  virtual Clock::time_point Next(Clock::time_point t) const = 0;
};

Result<std::unique_ptr<Schedule>> Parse(std::string_view expr);

// Go's duration text: an optional sign, then one or more decimal numbers,
// each with a fraction if wanted and a unit of ns, us (µs), ms, s, m or h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

struct Options {
  // Tests replace both to step through days at once. The default sleep is
  // cut short by Stop and by new entries; a replacement is simply called
  // and should return soon enough for Stop to be timely.
  std::function<Clock::time_point()> now{};
  std::function<void(Clock::duration)> sleep{};
  // Where the runs run; nullptr: a pool of kRunThreads of the scheduler's own.
  std::shared_ptr<workerpool::Pool> pool{};
};

inline constexpr size_t kRunThreads = 4;

class Scheduler {
 public:
  Scheduler();
  explicit Scheduler(Options options);
  // Stops when still running.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A malformed schedule is an error and adds nothing. May be called before or
  // after Start.
  Result<EntryID> AddFunc(std::string_view expr, std::function<void()> job);
  void Remove(EntryID id);

  // Runs the schedule in a thread of its own; a second call does nothing.
  void Start();
  // Ends the schedule and waits for runs still going.
  void Stop();

 private:
  struct Entry {
    EntryID id;
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    Clock::time_point next;
    bool armed = false;  // next is set
    // A run posted and not started yet (shared with that run).
    std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
  };

  Clock::time_point Now() const;
  void Loop();
  void Launch(const Entry& entry);

  Options options_;
  std::shared_ptr<workerpool::Pool> pool_;
  std::mutex mu_;  // guards entries_, last_id_ and the running state below
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  EntryID last_id_ = 0;
  bool running_ = false;
  bool stop_ = false;
  bool changed_ = false;
  int active_runs_ = 0;
  std::thread thread_;
};

}  // namespace platform::cron
