// A clock a test moves by hand, for the cron scheduler and what runs on it:
// the scheduler's sleeps end at each move, so a test steps through hours
// without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/cron/cron.h"

namespace tests::support {

class ManualClock {
 public:
  using Clock = platform::cron::Clock;

  // The scheduler's clock and sleep.
  platform::cron::Options Options() {
    return {.now = [this] { return Now(); }, .sleep = [this](Clock::duration) { Sleep(); }};
  }
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Until the scheduler has slept once: its entries are timed from start.
  bool WaitStarted() { return WaitSleeps(1); }
  // How often the scheduler has gone to sleep, and a wait until it has n
  // times: an entry added while it runs is armed (timed from the clock's
  // now) once it has slept twice more after the addition.
  size_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool WaitSleeps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
  }
  const Clock::time_point start =
      Clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 9 / 29));

 private:
  // Returns at the next move, or soon anyway: the scheduler then looks at
  // the clock again.
  void Sleep() {
    std::unique_lock lock(mu_);
    ++sleeps_;
    cv_.notify_all();
    const Clock::time_point from = now_;
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return now_ != from; });
  }

  std::mutex mu_;  // guards sleeps_ and now_
  size_t sleeps_ = 0;
  std::condition_variable cv_;
  Clock::time_point now_ = start;
};

}  // namespace tests::support
