/*
 * Tests SyncOnce: the first error is kept for later calls, concurrent callers all wait for the
 * single run and get its error, and a throwing function leaves the guard open.
 */
#include "internal/util/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace internal::util {
namespace {

TEST(SyncOnceTest, RunsOnceAndKeepsTheError) {
  SyncOnce once = NewOnce();
  int runs = 0;
  auto failing = [&] {
    ++runs;
    return platform::Error("read ftp roots failed");
  };
  EXPECT_EQ(once.Do(failing).Message(), "read ftp roots failed");
  EXPECT_EQ(once.Do(failing).Message(), "read ftp roots failed");
  // A later, different function does not run either.
  EXPECT_EQ(once.Do([&] {
                  ++runs;
                  return platform::Error();
                })
                .Message(),
            "read ftp roots failed");
  EXPECT_EQ(runs, 1);

  SyncOnce ok;
  EXPECT_TRUE(ok.Do([] { return platform::Error(); }).ok());
}

TEST(SyncOnceTest, ConcurrentCallersWaitForTheOneRun) {
  SyncOnce once;
  std::atomic<int> runs = 0;
  std::atomic<bool> finished = false;
  constexpr int kThreads = 16;
  // The latch releases all 16 threads together, so they reach Do at about the same time.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> saw_unfinished = 0, saw_error = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const platform::Error err = once.Do([&] {
        runs.fetch_add(1);
        // The sleep keeps the run going while the other threads call Do, so a caller that returned
        // early would see finished still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
        return platform::Error("boom");
      });
      if (!finished.load()) saw_unfinished.fetch_add(1);
      if (err.Message() == "boom") saw_error.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
  EXPECT_EQ(saw_error.load(), kThreads);
}

TEST(SyncOnceTest, ThrowingFunctionLetsTheNextCallRun) {
  SyncOnce once;
  EXPECT_THROW(once.Do([]() -> platform::Error { throw std::runtime_error("x"); }),
               std::runtime_error);
  // std::call_once does not mark the flag done when the callable throws, so this second function
  // runs and its error is the one returned.
  EXPECT_EQ(once.Do([] { return platform::Error("second"); }).Message(), "second");
}

}  // namespace
}  // namespace internal::util
