#include "platform/workerpool/pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gate.h"
#include "tests/support/wait.h"

namespace platform::workerpool {
namespace {

using namespace std::chrono_literals;

// A gate the test opens: jobs block on it so that the pool's state holds still.
// Until Close has begun: from then on the pool takes no job.
void WaitClosing(Pool& pool) {
  while (pool.Post([] {})) std::this_thread::yield();
}

using tests::support::Gate;

TEST(PoolTest, NeverRunsMoreThreadsThanItsCap) {
  Pool pool(3);
  std::atomic<int> now{0}, peak{0};
  std::mutex mu;  // guards threads
  std::set<std::thread::id> threads;
  Batch batch(pool);
  for (int i = 0; i < 60; ++i) {
    batch.Add([&] {
      int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      --now;
    });
  }
  batch.Wait();
  // The pool's three, and the waiting thread helping.
  EXPECT_LE(peak.load(), 4);
  EXPECT_LE(threads.size(), 4u);
}

TEST(PoolTest, ThrowingJobDoesNotKillItsWorker) {
  Pool pool(1);
  std::atomic<int> ran{0};
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([] { throw 7; });
  pool.Post([&] { ++ran; });
  ASSERT_TRUE(pool.WaitIdle(5s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(PoolTest, CloseDrainsQueuedJobsAndRefusesNewOnes) {
  Pool pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  pool.Post([&] { gate.Pass(); });
  for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
  std::thread closer([&] { pool.Close(); });
  WaitClosing(pool);
  gate.Open();
  closer.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 10);
}

TEST(PoolTest, CloseWithoutDrainDropsQueuedAndDelayedJobs) {
  Pool pool(1);
  Gate gate;
  std::atomic<int> ran{0};
  pool.Post([&] { gate.Pass(); });
  for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
  pool.After(10ms, [&] { ++ran; });
  std::thread closer([&] { pool.Close(/*drain=*/false); });
  WaitClosing(pool);
  gate.Open();
  closer.join();
  EXPECT_EQ(ran.load(), 0);
}

TEST(PoolTest, TimedCloseLeavesAJobThatDoesNotReturn) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Pool pool(2);
    pool.Post([gate, finished] {
      gate->Pass();
      finished->store(true);
    });
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) pool.Post([&] { ++ran; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.Close(/*drain=*/true, 50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ran.load(), 3);  // the other worker drained the queue
  }
  // The pool is gone; the job it left behind still ends.
  gate->Open();
  EXPECT_TRUE(tests::support::WaitUntil([&] { return finished->load(); }, 5s));
}

TEST(PoolTest, LastHolderLettingGoInsideAJob) {
  auto pool = std::make_shared<Pool>(2);
  std::weak_ptr<Pool> weak = pool;
  Gate gate;
  std::atomic<bool> done{false};
  pool->Post([&gate, &done, held = pool]() mutable {
    gate.Pass();
    held.reset();  // the pool closes from its own worker
    done.store(true);
  });
  pool.reset();
  gate.Open();
  EXPECT_TRUE(tests::support::WaitUntil([&] { return done.load(); }, 5s));
  EXPECT_TRUE(weak.expired());
}

TEST(PoolTest, DelayedJobsRunInDueOrderAndHoldNoThread) {
  Pool pool(1);
  std::mutex mu;  // guards order
  std::vector<int> order;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  // Far enough apart for a loaded machine, where a worker may start tens of ms late.
  pool.After(600ms, note(3));
  pool.After(200ms, note(1));
  pool.After(400ms, note(2));
  // The one worker is free for plain jobs meanwhile.
  pool.Post(note(0));
  ASSERT_TRUE(pool.WaitIdle(5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BatchTest, WaitsForEveryJob) {
  Pool pool(4);
  std::atomic<int> done{0};
  {
    Batch batch(pool);
    for (int i = 0; i < 100; ++i) {
      batch.Add([&] {
        std::this_thread::sleep_for(100us);
        ++done;
      });
    }
    batch.Wait();
    EXPECT_EQ(done.load(), 100);
    // A batch can be reused after a wait.
    batch.Add([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 101);
}

TEST(BatchTest, KeepsToItsBound) {
  Pool pool(16);
  std::atomic<int> now{0}, peak{0};
  Batch batch(pool, 2);
  for (int i = 0; i < 40; ++i) {
    batch.Add([&] {
      int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(1ms);
      --now;
    });
  }
  batch.Wait();
  EXPECT_LE(peak.load(), 3);  // two on the pool, one in Wait
}

TEST(BatchTest, NestedInEveryWorkerOfItsPoolStillFinishes) {
  // Each of the pool's jobs waits for a batch on the same pool: with every
  // worker busy, only the waiting threads can run the inner jobs.
  Pool pool(2);
  std::atomic<int> inner{0};
  Batch outer(pool);
  for (int i = 0; i < 2; ++i) {
    outer.Add([&] {
      Batch batch(pool);
      for (int j = 0; j < 5; ++j) batch.Add([&] { ++inner; });
      batch.Wait();
    });
  }
  outer.Wait();
  EXPECT_EQ(inner.load(), 10);
}

TEST(BatchTest, RunsOnTheWaitingThreadWhenThePoolIsClosed) {
  Pool pool(2);
  pool.Close();
  std::atomic<int> done{0};
  Batch batch(pool);
  for (int i = 0; i < 5; ++i) batch.Add([&] { ++done; });
  batch.Wait();
  EXPECT_EQ(done.load(), 5);
}

TEST(BatchTest, ThrowingJobCountsAsDone) {
  Pool pool(2);
  std::atomic<int> done{0};
  Batch batch(pool);
  batch.Add([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 5; ++i) batch.Add([&] { ++done; });
  batch.Wait();
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace platform::workerpool
