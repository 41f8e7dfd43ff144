/*
 * Turns schedule text into Schedule objects and runs their jobs from one scheduler thread. Parse
 * accepts @daily/@midnight and @hourly, which become a Boundary that finds the next local midnight
 * or hour through NextBoundary, and @every, whose text goes through ParseDuration into an Every
 * that adds a fixed interval. Scheduler keeps its entries under mu_: AddFunc and Remove edit them
 * and wake Loop through changed_ and cv_. Loop, started by Start, arms each entry's next time,
 * hands due entries to Launch and waits for the soonest. Launch posts each run on the pool and
 * counts it in active_runs_, which Stop waits to drain after joining the loop thread.
 */
#include "platform/cron/cron.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/text.h"

namespace platform::cron {

namespace {

using std::chrono::nanoseconds;

// Adds the interval to whatever time it is given. Loop passes the previous due time, so runs stay
// on a grid from the arming time: armed at 10:00:00 with 90 s, they fall at 10:01:30, then
// 10:03:00.
class Every : public Schedule {
 public:
  explicit Every(Clock::duration d) : d_(d) {}
  Clock::time_point Next(Clock::time_point t) const override { return t + d_; }

 private:
  Clock::duration d_;
};

// The next local time after t whose fields below `unit` are zero; mktime
// settles days of 23 or 25 hours and a midnight that a clock change skips.
enum class Unit { kDay, kHour };

Clock::time_point NextBoundary(Clock::time_point t, Unit unit) {
  // Sub-second parts are dropped here, so 00:00:00.001 floors to that midnight and the next day's
  // midnight follows; the while loop below keeps the result strictly after t.
  const time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  tm local{};
  localtime_r(&secs, &local);
  local.tm_sec = 0;
  local.tm_min = 0;
  if (unit == Unit::kDay) {
    local.tm_hour = 0;
    // tm_mday may run past the month's end (31 January + 1 = 32); mktime normalises that to 1
    // February, and likewise across a year end.
    local.tm_mday += 1;
  } else {
    local.tm_hour += 1;
  }
  // Setting -1 lets mktime decide whether daylight saving applies at the new time instead of
  // keeping t's flag, which could shift the result by an hour.
  local.tm_isdst = -1;
  auto next = Clock::from_time_t(mktime(&local));
  // A repeated hour when clocks go back can map to a time already past.
  while (next <= t) next += unit == Unit::kDay ? std::chrono::hours(24) : std::chrono::hours(1);
  return next;
}

// Holds only the unit; each call recomputes from the local zone in effect when it is called.
class Boundary : public Schedule {
 public:
  explicit Boundary(Unit unit) : unit_(unit) {}
  Clock::time_point Next(Clock::time_point t) const override { return NextBoundary(t, unit_); }

 private:
  Unit unit_;
};

// Strips only spaces and tabs, not other whitespace such as newlines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Sums each number-unit pair into an unsigned nanosecond total capped at the int64 maximum and
// applies the sign last, e.g. "1m30s" gives 60e9 + 30e9 = 90e9 ns. Every error quotes the whole
// text.
Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = Quote(text);
  auto invalid = [&] { return Fail(fmt::format("time: invalid duration {}", quoted)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare 0, with or without a sign, is the only number allowed without a unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();

  struct UnitText {
    std::string_view name;
    int64_t ns;
  };
  static constexpr UnitText kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000},
  };
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: whole digits, then an optional fraction.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying so whole * 10 + digit cannot exceed the int64 maximum; the
      // digits are still consumed and the error is raised once the number is read.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + (s[i] - '0');
    }
    const bool had_whole = i > 0;
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        had_frac = true;
        if (scale > kMax / 10) continue;  // digits past the precision add nothing
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
      }
    }
    // Rejects a lone '.' with no digits on either side and a unit with no number before it, such
    // as "s".
    if (!had_whole && !had_frac) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    if (unit.empty()) return Fail(fmt::format("time: missing unit in duration {}", quoted));
    const UnitText* found = nullptr;
    // Exact comparison over the table, so "m" never matches "ms".
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) {
      return Fail(fmt::format("time: unknown unit {} in duration {}", Quote(unit), quoted));
    }
    s.remove_prefix(u);

    const uint64_t per = static_cast<uint64_t>(found->ns);
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      // The fraction is scaled through long double: "1.5h" has frac 5 and scale 10, adding 5 ×
      // 3600e9 / 10 = 1800e9 ns to 3600e9.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
      if (v > kMax) return invalid();
    }
    total += v;
    // Each v and the previous total are at most the int64 maximum, so their sum fits in uint64 and
    // the check sees it unwrapped.
    if (total > kMax) return invalid();
  }
  const auto n = static_cast<int64_t>(total);
  // Negation cannot overflow because n is at most the int64 maximum.
  return nanoseconds(negative ? -n : n);
}

Result<std::unique_ptr<Schedule>> Parse(std::string_view expr) {
  const std::string_view s = Trim(expr);
  if (s.empty()) return Fail("cron: empty schedule");
  if (s == "@daily" || s == "@midnight") return std::make_unique<Boundary>(Unit::kDay);
  if (s == "@hourly") return std::make_unique<Boundary>(Unit::kHour);
  // @every must be followed by the end of the text or a blank, so "@everyday" falls through to
  // unsupported.
  if (s.starts_with("@every") && (s.size() == 6 || s[6] == ' ' || s[6] == '\t')) {
    auto d = ParseDuration(Trim(s.substr(6)));
    if (!d) return Fail(fmt::format("cron: bad duration in {}: {}", Quote(expr), d.error()));
    // A zero interval would make Next return its own input, and Loop would rescan without ever
    // waiting.
    if (d->count() <= 0)
      return Fail(fmt::format("cron: interval must be positive in {}", Quote(expr)));
    return std::make_unique<Every>(std::chrono::duration_cast<Clock::duration>(*d));
  }
  return Fail(fmt::format("cron: unsupported schedule {}", Quote(expr)));
}

// ---------------------------------------------------------------- Scheduler

Scheduler::Scheduler() : Scheduler(Options{}) {}

// A pool given in the options is shared with the caller; otherwise the scheduler makes its own
// with kRunThreads threads.
Scheduler::Scheduler(Options options)
    : options_(std::move(options)),
      pool_(options_.pool ? options_.pool
                          : std::make_shared<workerpool::Pool>(kRunThreads, "cron")) {}

Scheduler::~Scheduler() { Stop(); }

Clock::time_point Scheduler::Now() const { return options_.now ? options_.now() : Clock::now(); }

// Parsing happens before taking the lock, so a bad expression neither uses an id nor wakes the
// loop. Ids count up from 1 and are not reused.
Result<EntryID> Scheduler::AddFunc(std::string_view expr, std::function<void()> job) {
  auto schedule = Parse(expr);
  if (!schedule) return Fail(schedule.error());
  std::lock_guard lock(mu_);
  const EntryID id = ++last_id_;
  // Entries start unarmed; Loop sets their first due time from the clock on its next pass.
  entries_.push_back(Entry{id, std::move(*schedule), std::move(job), {}, false});
  changed_ = true;
  cv_.notify_all();
  return id;
}

// A run already posted keeps its own copy of the job and still finishes. An unknown id changes
// nothing except waking the loop.
void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  changed_ = true;
  cv_.notify_all();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  // Disarming means that after a stop and restart, due times count from the new start, not from
  // times that passed while stopped.
  for (auto& e : entries_) e.armed = false;
  thread_ = std::thread([this] { Loop(); });
}

// stop_ is set under the lock and the thread is joined outside it, because Loop needs mu_ to see
// the flag and leave. It then waits for active_runs_ to reach zero. running_ is cleared last, so a
// Start made meanwhile returns early.
void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_runs_ == 0; });
  running_ = false;
}

void Scheduler::Loop() {
  // The default wait is cut into slices of at most a minute so that a
  // change of the wall clock is noticed.
  constexpr auto kLongestNap = std::chrono::minutes(1);
  std::unique_lock lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Now();
    auto soonest = Clock::time_point::max();
    for (auto& e : entries_) {
      if (!e.armed) {
        e.next = e.schedule->Next(now);
        e.armed = true;
      }
      if (e.next <= now) {
        Launch(e);
        // Stepping from e.next rather than now keeps intervals on their grid: due at 10:00:00 and
        // seen at 10:00:00.3 with 1 s, the next time is 10:00:01, not 10:00:01.3.
        auto next = e.schedule->Next(e.next);
        if (next <= now) next = e.schedule->Next(now);  // fell far behind: go on from now
        e.next = next;
      }
      soonest = std::min(soonest, e.next);
    }
    const Clock::duration wait =
        soonest == Clock::time_point::max() ? Clock::duration(kLongestNap) : soonest - now;
    if (wait <= Clock::duration::zero()) continue;
    if (options_.sleep) {
      // The lock is released so runs, AddFunc and Stop can take mu_ during an injected sleep.
      lock.unlock();
      options_.sleep(wait);
      lock.lock();
    } else {
      // Cleared just before waiting, so only edits made during the wait cut it short; edits made
      // before it were already seen by the scan.
      changed_ = false;
      cv_.wait_for(lock, std::min<Clock::duration>(wait, kLongestNap),
                   [&] { return stop_ || changed_; });
    }
  }
}

// Called with mu_ held.
void Scheduler::Launch(const Entry& entry) {
  // A run still waiting for a thread stands for this one too: with a busy
  // pool the runs of a frequent job must not pile up.
  if (entry.waiting->exchange(true)) return;
  // Counted while Loop holds mu_, before posting, so Stop cannot see zero while this run is still
  // queued.
  ++active_runs_;
  auto run = [this, id = entry.id, job = entry.job, waiting = entry.waiting] {
    // Cleared as the run starts, so the next due time may post another run while this one
    // executes; runs overlap, yet at most one waits.
    waiting->store(false);
    try {
      job();
    } catch (const std::exception& e) {
      log::Errorf("[CRON] job {} panic: {}", id, e.what());
    } catch (...) {
      log::Errorf("[CRON] job {} panic: unknown exception", id);
    }
    // Decremented and notified under mu_ so that Stop's wait on active_runs_ does not miss the
    // wake-up.
    std::lock_guard lock(mu_);
    --active_runs_;
    cv_.notify_all();
  };
  // If the pool refuses the run, the count and the waiting flag are rolled back, so Stop does not
  // wait for it and later due times can post again.
  if (!pool_->Post(std::move(run))) {
    --active_runs_;
    entry.waiting->store(false);
    log::Errorf("[CRON] job {} not started: its pool is closed", entry.id);
  }
}

}  // namespace platform::cron
