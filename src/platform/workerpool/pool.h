// Pool: a fixed cap of long-lived threads fed from one queue, with delayed
// jobs on one timer. Every fan-out of the server goes through a pool, so no
// code path starts a thread per item.
//
// Batch: jobs waited for together. Its Wait runs the batch's jobs that no
// worker has taken yet on the calling thread, so a batch started from a
// job of the same pool finishes even when every worker is busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::workerpool {

class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  // Threads are made as the queue needs them, up to threads (at least 1),
  // and live until Close. name tags the log line of a job that throws.
  explicit Pool(size_t threads, std::string name = "pool");
  // Close(): queued jobs still run.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job; false, and the job dropped, once the pool is closed. A job
  // that throws is logged; its worker goes on.
  bool Post(Job job);
  // Queues job once delay has passed; waiting holds no thread.
  bool After(Clock::duration delay, Job job);

  // Takes no job from now on, lets the running ones finish and joins the
  // threads. drain: the queued jobs run first; otherwise they are dropped.
  // Delayed jobs are always dropped. Called from one of the pool's own jobs
  // (the last holder of the pool let go there), that job's thread is left
  // to end on its own.
  void Close(bool drain = true);
  // Close, waiting at most timeout for the jobs still to run; the threads of
  // those not done by then are left to end on their own, so one job that
  // never returns cannot hold up a shutdown. True when every thread ended.
  bool Close(bool drain, Clock::duration timeout);

  // Until nothing is queued, delayed or running; false at the time-out.
  bool WaitIdle(Clock::duration timeout);

  size_t MaxThreads() const;

 private:
  struct State;
  bool close(bool drain, std::optional<Clock::duration> timeout);

  std::shared_ptr<State> state_;
};

class Batch {
 public:
  // At most max_in_flight of the batch's jobs run on the pool at once (0:
  // the pool's size); the thread in Wait may run one more.
  explicit Batch(Pool& pool, size_t max_in_flight = 0);
  // Wait().
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Add(Pool::Job job);
  // Until every job added so far has run.
  void Wait();

 private:
  struct State;
  Pool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::workerpool
