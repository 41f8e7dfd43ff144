/*
 * Checks duration and schedule parsing against tables of expected values and exact error messages,
 * then drives Scheduler in three ways: a ManualClock, an injected now/sleep pair that steps
 * straight to each due time, or the real clock with short intervals. Cases that depend on
 * midnights pin the local zone with ScopedZone so the results do not depend on the host. Real-time
 * waits go through Eventually, which gives up after five seconds, so a failure shows as a false
 * condition rather than a hang.
 */
#include "platform/cron/cron.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/support/zone.h"

namespace platform::cron {
namespace {

using namespace std::chrono_literals;

using Zone = tests::support::ScopedZone;

// A local wall time in the current zone.
Clock::time_point Local(int y, int mon, int d, int h, int mi, int s) {
  // With tm_isdst at -1, mktime picks standard or daylight time for the wall time itself, the same
  // conversion NextBoundary relies on; out-of-range fields are normalised.
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return Clock::from_time_t(mktime(&t));
}

// Waits until pred holds, for at most a few seconds.
template <class Pred>
bool Eventually(Pred pred) {
  return tests::support::WaitUntil(pred, 5s);
}

TEST(ParseDurationTest, GoNotation) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  // ".5s" and "1.s" show that either side of the point may be empty, and "1h1m1s1ms" shows that
  // several pairs add up.
  const Case cases[] = {
      {"5s", 5s},
      {"1m30s", 90s},
      {"100ms", 100ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"300us", 300us},
      {"1µs", 1us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1m", -1min},
      {"0", 0s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDurationTest, MalformedTextNamesTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Each case takes a different error path: "" is empty, "5" lacks a unit, "5x" has an unknown
  // one, "s" lacks a number, and 99999999999 × 3600e9 ns is far above the int64 maximum of about
  // 9.2e18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"s", R"(time: invalid duration "s")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"99999999999h", R"(time: invalid duration "99999999999h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(ParseTest, MalformedSchedulesAreErrors) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  // The @every cases show Parse wrapping ParseDuration's message inside its own.
  const Case cases[] = {
      {"", "cron: empty schedule"},
      {"@weekly", R"(cron: unsupported schedule "@weekly")"},
      {"*/5 * * * *", R"(cron: unsupported schedule "*/5 * * * *")"},
      {"@everyday", R"(cron: unsupported schedule "@everyday")"},
      {"@every", R"(cron: bad duration in "@every": time: invalid duration "")"},
      {"@every 5", R"(cron: bad duration in "@every 5": time: missing unit in duration "5")"},
      {"@every 0s", R"(cron: interval must be positive in "@every 0s")"},
      {"@every -5s", R"(cron: interval must be positive in "@every -5s")"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().Message(), c.want);
  }
  Scheduler scheduler;
  // AddFunc passes the parse error on and adds no entry.
  auto added = scheduler.AddFunc("@every five seconds", [] {});
  ASSERT_FALSE(added);
}

TEST(ParseTest, NextTimes) {
  Zone zone("Asia/Shanghai");  // no daylight saving
  struct Case {
    std::string_view expr;
    Clock::time_point after;
    Clock::time_point want;
  };
  // The cases cover month and year ends, leap and non-leap February, and a start exactly on a
  // boundary, which must move on to the next boundary.
  const Case cases[] = {
      {"@daily", Local(2024, 1, 31, 15, 0, 0), Local(2024, 2, 1, 0, 0, 0)},
      {"@daily", Local(2024, 2, 28, 23, 59, 59), Local(2024, 2, 29, 0, 0, 0)},  // leap day
      {"@daily", Local(2023, 2, 28, 12, 0, 0), Local(2023, 3, 1, 0, 0, 0)},
      {"@daily", Local(2024, 12, 31, 23, 0, 0), Local(2025, 1, 1, 0, 0, 0)},
      {"@daily", Local(2024, 4, 30, 0, 0, 0), Local(2024, 5, 1, 0, 0, 0)},  // strictly after
      {"@midnight", Local(2024, 6, 1, 0, 0, 1), Local(2024, 6, 2, 0, 0, 0)},
      {"@hourly", Local(2024, 1, 31, 23, 30, 0), Local(2024, 2, 1, 0, 0, 0)},
      {"@hourly", Local(2024, 1, 31, 10, 0, 0), Local(2024, 1, 31, 11, 0, 0)},
      {"@every 1m30s", Local(2024, 1, 31, 23, 59, 0), Local(2024, 2, 1, 0, 0, 30)},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Next(c.after), c.want) << c.expr;
  }
  // Sub-second remainders count as "after" the midnight they follow.
  auto daily = Parse("@daily");
  EXPECT_EQ((*daily)->Next(Local(2024, 3, 1, 0, 0, 0) + 1ms), Local(2024, 3, 2, 0, 0, 0));
}

TEST(ParseTest, DailyFollowsTheLocalZoneAcrossAClockChange) {
  Zone zone("Europe/Berlin");  // clocks go forward at 02:00 on 2024-03-31
  auto daily = Parse("@daily");
  ASSERT_TRUE(daily);
  const auto from = Local(2024, 3, 31, 0, 0, 0);
  const auto next = (*daily)->Next(from);
  // On the day clocks go forward, midnight to midnight spans only 23 hours, which mktime yields
  // from tm_mday + 1.
  EXPECT_EQ(next, Local(2024, 4, 1, 0, 0, 0));
  EXPECT_EQ(next - from, 23h);
}

TEST(SchedulerTest, DailyRunsAtEachLocalMidnightWithAnInjectedClock) {
  Zone zone("Asia/Shanghai");
  std::mutex mu;  // guards fake, fired and sleeps
  std::condition_variable cv;
  Clock::time_point fake = Local(2024, 1, 30, 23, 59, 58);
  std::vector<Clock::time_point> fired;
  size_t sleeps = 0;
  Options o;
  o.now = [&] {
    std::lock_guard lock(mu);
    return fake;
  };
  // Each sleep lands on a midnight; the clock moves on only once the run
  // started there has looked at it.
  o.sleep = [&](Clock::duration d) {
    std::unique_lock lock(mu);
    // The first sleep finds fired and sleeps both at 0 and moves 2 s from 23:59:58 to 31 January's
    // midnight. Each later sleep waits until the run for the previous midnight has recorded fake,
    // with 2 s as a limit.
    cv.wait_for(lock, 2s, [&] { return fired.size() == sleeps; });
    fake += d;
    ++sleeps;
  };
  Scheduler scheduler(o);
  ASSERT_TRUE(scheduler.AddFunc("@daily", [&] {
    std::lock_guard lock(mu);
    fired.push_back(fake);
    cv.notify_all();
  }));
  scheduler.Start();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return fired.size() >= 3;
  }));
  scheduler.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(fired[0], Local(2024, 1, 31, 0, 0, 0));
  EXPECT_EQ(fired[1], Local(2024, 2, 1, 0, 0, 0));
  EXPECT_EQ(fired[2], Local(2024, 2, 2, 0, 0, 0));
}

TEST(SchedulerTest, EveryIntervalFiresRepeatedly) {
  tests::support::ManualClock clock;
  std::atomic<int> runs{0};
  Scheduler scheduler(clock.Options());
  ASSERT_TRUE(scheduler.AddFunc("@every 100ms", [&] { ++runs; }));
  scheduler.Start();
  ASSERT_TRUE(clock.WaitStarted());
  for (int i = 1; i <= 3; ++i) {
    // Each 100 ms step makes the entry due once, so the run count should reach i after the i-th
    // step.
    clock.Advance(100ms);
    EXPECT_TRUE(Eventually([&] { return runs.load() >= i; })) << i;
  }
  scheduler.Stop();
  const int at_stop = runs.load();
  // Due again, but stopped: a run would show within the window.
  clock.Advance(1s);
  EXPECT_FALSE(tests::support::WaitUntil([&] { return runs.load() != at_stop; }, 300ms))
      << "a run started after Stop";
}

// A job that takes its time and notes how many of its runs overlapped.
struct SlowJob {
  // most holds the highest number of simultaneous runs; the compare-exchange loop raises it only
  // while the current count exceeds the stored one, retrying if another run changed it meanwhile.
  std::atomic<int> running{0}, most{0}, started{0};

  std::function<void()> Job(std::chrono::milliseconds takes) {
    return [this, takes] {
      ++started;
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(takes);
      --running;
    };
  }
};

TEST(SchedulerTest, SlowRunsOverlap) {
  SlowJob slow;
  Scheduler scheduler;
  // Runs of 350 ms against a 100 ms interval leave up to four going at once, so seeing three
  // together proves that runs are not serialised.
  ASSERT_TRUE(scheduler.AddFunc("@every 100ms", slow.Job(350ms)));
  scheduler.Start();
  EXPECT_TRUE(Eventually([&] { return slow.most.load() >= 3; }));
  scheduler.Stop();  // waits for the runs still going
  EXPECT_EQ(slow.running.load(), 0);
}

TEST(SchedulerTest, RunsOnThePoolHandedInAndDoNotPileUpBehindIt) {
  // With one thread, runs can only go one at a time, so most must stay at 1 while due times that
  // arrive during a wait are skipped.
  auto pool = std::make_shared<workerpool::Pool>(1);
  SlowJob slow;
  Scheduler scheduler({.pool = pool});
  ASSERT_TRUE(scheduler.AddFunc("@every 20ms", slow.Job(150ms)));
  scheduler.Start();
  EXPECT_TRUE(Eventually([&] { return slow.started.load() >= 3; }));
  // At most one run waits behind the busy thread, so Stop, which waits for
  // it, is quick; runs piled up every 20 ms would take seconds.
  const auto stopping = std::chrono::steady_clock::now();
  scheduler.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(slow.most.load(), 1);
  EXPECT_TRUE(pool->WaitIdle(5s));  // the last run may still be returning
}

TEST(SchedulerTest, ThrowingJobIsLoggedAndRunsAgain) {
  tests::support::LogCapture logs;
  std::atomic<int> runs{0};
  Scheduler scheduler;
  auto id = scheduler.AddFunc("@every 100ms", [&] {
    ++runs;
    throw std::runtime_error("refresh device status exploded");
  });
  ASSERT_TRUE(id);
  scheduler.Start();
  // Three runs, each of which throws, show that an exception does not end the schedule; the log
  // line carries the entry's id.
  EXPECT_TRUE(Eventually([&] { return runs.load() >= 3; }));
  scheduler.Stop();
  EXPECT_TRUE(logs.Contains(fmt::format(
      R"(level=error msg="[CRON] job {} panic: refresh device status exploded")", *id)));
}

TEST(SchedulerTest, EntriesAddedAndRemovedWhileRunning) {
  tests::support::ManualClock clock;
  std::atomic<int> a{0}, b{0};
  Scheduler scheduler(clock.Options());
  scheduler.Start();
  ASSERT_TRUE(clock.WaitStarted());
  // Adding entries after Start wakes the loop, which arms them at the manual clock's current time.
  auto first = scheduler.AddFunc("@every 50ms", [&] { ++a; });
  ASSERT_TRUE(first);
  ASSERT_TRUE(scheduler.AddFunc("@every 50ms", [&] { ++b; }));
  ASSERT_TRUE(clock.WaitSleeps(clock.Sleeps() + 2));  // both armed at the clock's start
  // Runs are launched only when the clock moves: once both have run twice,
  // none of the removed entry is still on its way.
  for (int i = 1; i <= 2; ++i) {
    clock.Advance(50ms);
    ASSERT_TRUE(Eventually([&] { return a.load() >= i && b.load() >= i; })) << i;
  }
  scheduler.Remove(*first);
  const int a_after = a.load(), b_after = b.load();
  for (int i = 1; i <= 2; ++i) {
    clock.Advance(50ms);
    ASSERT_TRUE(Eventually([&] { return b.load() >= b_after + i; })) << i;
  }
  // a stays where it was at Remove even though two more intervals passed for b.
  EXPECT_EQ(a.load(), a_after);
  scheduler.Stop();
}

}  // namespace
}  // namespace platform::cron
