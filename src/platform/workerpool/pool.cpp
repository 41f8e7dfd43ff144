#include "platform/workerpool/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace platform::workerpool {

namespace {

// Nobody waits for a job's result here: what it throws is only logged.
void runJob(const std::string& name, Pool::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::Errorf("[{}] job failed: {}", name, e.what());
  } catch (...) {
    log::Errorf("[{}] job failed", name);
  }
  job = nullptr;  // what the job holds goes before it counts as done
}

}  // namespace

// Workers hold the state, so a worker left to end on its own (Close with a
// time-out, or a Close from inside a job) may outlive the Pool.
struct Pool::State : std::enable_shared_from_this<State> {
  State(size_t threads, std::string n) : max(std::max<size_t>(1, threads)), name(std::move(n)) {}

  const size_t max;
  const std::string name;

  std::mutex mu;  // guards everything below
  std::condition_variable work_cv, timer_cv, idle_cv, ended_cv;
  std::deque<Job> queue;
  std::multimap<Clock::time_point, Job> delayed;
  std::vector<std::thread> workers;
  std::thread timer;
  size_t waiting = 0;       // workers waiting for a job
  size_t idle_waiters = 0;  // callers in WaitIdle
  size_t running = 0;       // jobs running
  size_t live = 0;          // worker threads started and not ended
  bool closed = false;
  bool drain = true;

  bool idleLocked() const { return queue.empty() && delayed.empty() && running == 0; }

  // Queues the job, starting a worker when none waits and there is room for
  // one; true when a waiting worker must be woken (after the lock is let go,
  // so the woken one does not run into it).
  [[nodiscard]] bool postLocked(Job job) {
    queue.push_back(std::move(job));
    if (queue.size() > waiting && workers.size() < max) {
      try {
        ++live;
        workers.emplace_back([self = shared_from_this()] { self->work(); });
        return false;
      } catch (const std::system_error& e) {
        // The workers there are will get to the job.
        --live;
        log::Errorf("[{}] new thread: {}", name, e.what());
        if (workers.empty()) return false;
      }
    }
    return waiting > 0;
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++waiting;
      work_cv.wait(lock, [&] { return closed || !queue.empty(); });
      --waiting;
      if (queue.empty() || (closed && !drain)) {
        --live;
        ended_cv.notify_all();
        return;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      runJob(name, job);
      lock.lock();
      --running;
      if (idle_waiters > 0 && idleLocked()) idle_cv.notify_all();
    }
  }

  void timerLoop() {
    std::unique_lock lock(mu);
    while (!closed) {
      if (delayed.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto first = delayed.begin();
      // A copy: the entry may go while the wait has the lock released.
      const Clock::time_point due = first->first;
      if (due > Clock::now()) {
        timer_cv.wait_until(lock, due);
        continue;
      }
      Job job = std::move(first->second);
      delayed.erase(first);
      if (postLocked(std::move(job))) work_cv.notify_one();
    }
  }
};

Pool::Pool(size_t threads, std::string name)
    : state_(std::make_shared<State>(threads, std::move(name))) {}

Pool::~Pool() { Close(); }

bool Pool::Post(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    wake = state_->postLocked(std::move(job));
  }
  if (wake) state_->work_cv.notify_one();
  return true;
}

bool Pool::After(Clock::duration delay, Job job) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return false;
  if (!s.timer.joinable()) s.timer = std::thread([&s] { s.timerLoop(); });
  s.delayed.emplace(Clock::now() + delay, std::move(job));
  s.timer_cv.notify_one();
  return true;
}

void Pool::Close(bool drain) { (void)close(drain, std::nullopt); }

bool Pool::Close(bool drain, Clock::duration timeout) { return close(drain, timeout); }

bool Pool::close(bool drain, std::optional<Clock::duration> timeout) {
  State& s = *state_;
  std::vector<std::thread> workers;
  std::thread timer;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return true;
    s.closed = true;
    s.drain = drain;
    if (!drain) s.queue.clear();
    s.delayed.clear();
    workers.swap(s.workers);
    timer.swap(s.timer);
  }
  s.work_cv.notify_all();
  s.timer_cv.notify_all();
  if (timer.joinable()) timer.join();
  // A thread cannot join itself: a Close from a job leaves its own thread.
  const auto self = std::this_thread::get_id();
  const size_t mine = std::any_of(workers.begin(), workers.end(),
                                  [&](const std::thread& t) { return t.get_id() == self; })
                          ? 1
                          : 0;
  bool ended = true;
  {
    std::unique_lock lock(s.mu);
    auto done = [&] { return s.live <= mine; };
    if (timeout) {
      ended = s.ended_cv.wait_for(lock, *timeout, done);
    } else {
      s.ended_cv.wait(lock, done);
    }
  }
  for (auto& t : workers) {
    if (ended && t.get_id() != self) {
      t.join();
    } else {
      t.detach();
    }
  }
  std::lock_guard lock(s.mu);
  if (ended) s.queue.clear();  // a job that raced the first worker's start
  s.idle_cv.notify_all();
  return ended;
}

bool Pool::WaitIdle(Clock::duration timeout) {
  std::unique_lock lock(state_->mu);
  ++state_->idle_waiters;
  bool idle = state_->idle_cv.wait_for(lock, timeout, [&] { return state_->idleLocked(); });
  --state_->idle_waiters;
  return idle;
}

size_t Pool::MaxThreads() const { return state_->max; }

struct Batch::State {
  size_t max = 1;
  std::string name;

  std::mutex mu;  // guards everything below
  std::condition_variable done_cv;
  std::deque<Pool::Job> pending;
  size_t running = 0;  // jobs running, on the pool or in Wait
  size_t runners = 0;  // runners posted to the pool and not ended

  // Runs pending jobs until none is left; lock is held on entry and exit.
  void drainLocked(std::unique_lock<std::mutex>& lock) {
    while (!pending.empty()) {
      Pool::Job job = std::move(pending.front());
      pending.pop_front();
      ++running;
      lock.unlock();
      runJob(name, job);
      lock.lock();
      --running;
    }
    if (running == 0) done_cv.notify_all();
  }
};

Batch::Batch(Pool& pool, size_t max_in_flight) : pool_(pool), state_(std::make_shared<State>()) {
  state_->max = max_in_flight == 0 ? pool.MaxThreads() : max_in_flight;
  state_->name = "batch";
}

Batch::~Batch() { Wait(); }

void Batch::Add(Pool::Job job) {
  bool post = false;
  {
    std::lock_guard lock(state_->mu);
    state_->pending.push_back(std::move(job));
    if (state_->runners < state_->max) {
      ++state_->runners;
      post = true;
    }
  }
  if (!post) return;
  // A queued runner may start after the Batch is gone: it holds the state.
  bool posted = pool_.Post([st = state_] {
    std::unique_lock lock(st->mu);
    st->drainLocked(lock);
    --st->runners;
  });
  if (!posted) {
    // A closed pool: Wait runs the job.
    std::lock_guard lock(state_->mu);
    --state_->runners;
  }
}

void Batch::Wait() {
  std::unique_lock lock(state_->mu);
  for (;;) {
    state_->drainLocked(lock);
    if (state_->running == 0) return;
    state_->done_cv.wait(lock, [&] { return !state_->pending.empty() || state_->running == 0; });
  }
}

}  // namespace platform::workerpool
