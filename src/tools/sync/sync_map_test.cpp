/*
 * Exercises SyncMap through one gtest case per behaviour, each building its own map: single-key
 * loads and stores, Delete's callback order, Range's early stop, callbacks that change the map
 * while it is iterated, bulk copies and moves, LoadOrInit's once-only initialisation, and the
 * untyped primitives. Two cases use threads: one releases all workers together with a latch and
 * checks afterwards that each key was initialised once, the other runs readers until the writers
 * have joined and counts any inconsistent entry a reader saw.
 */
#include "tools/sync/sync_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tools::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Keys and OperateAll return entries in no fixed order, so their results are sorted before being
// matched in order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(SyncMapTest, LoadStoreAndLoadAndDelete) {
  SyncMap<int> m = NewSyncMap<int>();
  EXPECT_EQ(m.Load("a"), std::nullopt);
  m.Store("a", 1);
  m.Store("a", 2);  // replaces
  m.Store("b", 3);
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_EQ(m.Len(), 2u);

  EXPECT_EQ(m.LoadAndDelete("a"), 2);
  EXPECT_EQ(m.LoadAndDelete("a"), std::nullopt);
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.Len(), 1u);
}

TEST(SyncMapTest, DeleteRunsCallbacksInOrderOnlyWhenPresent) {
  SyncMap<std::string> m;
  m.Store("10.0.0.1", "dev");
  std::vector<std::string> calls;
  // The callbacks still find the entry in the map: it goes after them.
  m.Delete(
      "10.0.0.1", [&](const std::string& v) { calls.push_back("first " + v); },
      [&](const std::string& v) {
        calls.push_back("second " + v + (m.Load("10.0.0.1") ? " present" : " gone"));
      });
  EXPECT_THAT(calls, ElementsAre("first dev", "second dev present"));
  EXPECT_EQ(m.Load("10.0.0.1"), std::nullopt);

  calls.clear();
  m.Delete("10.0.0.1", [&](const std::string& v) { calls.push_back(v); });
  EXPECT_THAT(calls, IsEmpty());
  // With an empty callback pack and an absent key, Delete only loads, finds nothing and returns.
  m.Delete("10.0.0.1");  // no callbacks at all
}

TEST(SyncMapTest, RangeStopsAtFirstFalse) {
  SyncMap<int> m;
  for (int i = 0; i < 10; ++i) m.Store("k" + std::to_string(i), i);
  int visits = 0;
  m.Range([&](const std::string&, const int&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);

  visits = 0;
  // The predicate returns true for visits 1 to 3 and false on the fourth, so exactly 4 of the 10
  // entries are visited.
  m.Range([&](const std::string&, const int&) { return ++visits < 4; });
  EXPECT_EQ(visits, 4);
}

TEST(SyncMapTest, CallbacksMayChangeTheMapTheyIterate) {
  // The registry's keep-alive deletes entries from inside Range; a map that
  // held its lock while calling back would deadlock here.
  SyncMap<int> m;
  for (int i = 0; i < 50; ++i) m.Store(std::to_string(i), i);
  m.Range([&](const std::string& key, const int& v) {
    if (v % 2 == 0) m.Delete(key);
    m.Store("added" + key, v);
    return true;
  });
  // Of the 50 keys, the 25 with even values are deleted, and every visited key adds one "added"
  // entry (50 in all); the added keys are not in Range's starting copy, so they are never visited
  // themselves, giving 25 + 50 = 75.
  EXPECT_EQ(m.Len(), 25u + 50u);

  int seen = 0;
  m.OperateAndRemoveAll([&](const std::string& key, const int&) {
    ++seen;
    m.Load(key);
  });
  // All 75 entries are in the starting copy; each is passed to fn and then erased, and the Load
  // inside fn returns only because no lock is held during the call.
  EXPECT_EQ(seen, 75);
  EXPECT_EQ(m.Len(), 0u);
}

TEST(SyncMapTest, BulkViewsAndCopies) {
  SyncMap<int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  // A map that has served LoadOrInit shows only the caller's entries.
  EXPECT_EQ(m.LoadOrInit("c", [] { return 3; }), 3);

  EXPECT_EQ(m.Len(), 3u);
  EXPECT_THAT(Sorted(m.Keys()), ElementsAre("a", "b", "c"));
  EXPECT_THAT(m.Values(), UnorderedElementsAre(1, 2, 3));
  // ToMap returns an ordered std::map, so its pairs can be matched in key order without sorting.
  EXPECT_THAT(m.ToMap(), ElementsAre(Pair("a", 1), Pair("b", 2), Pair("c", 3)));
  std::vector<std::string> visited;
  m.OperateAll([&](const std::string& k, const int&) { visited.push_back(k); });
  EXPECT_THAT(Sorted(visited), ElementsAre("a", "b", "c"));

  SyncMap<int> copy = m.Clone();
  copy.Store("a", 100);
  EXPECT_EQ(m.Load("a"), 1);  // the clone is separate
  EXPECT_THAT(copy.ToMap(), ElementsAre(Pair("a", 100), Pair("b", 2), Pair("c", 3)));

  SyncMap<int> other;
  other.Store("b", 20);
  other.Store("d", 4);
  m.Merge(other);
  EXPECT_THAT(m.ToMap(), ElementsAre(Pair("a", 1), Pair("b", 20), Pair("c", 3), Pair("d", 4)));
  // Merge only reads other through a copy of its entries, so other keeps both of its entries.
  EXPECT_EQ(other.Len(), 2u);

  // A clone keeps serving LoadOrInit: it has its own lock.
  EXPECT_EQ(copy.LoadOrInit("e", [] { return 5; }), 5);

  SyncMap<int> moved(std::move(copy));
  // copy held a, b and c from Clone plus e from LoadOrInit, so 4 entries move over and copy is
  // left empty.
  EXPECT_EQ(moved.Len(), 4u);
  EXPECT_EQ(copy.Len(), 0u);  // NOLINT(bugprone-use-after-move): documented as empty

  m.DeleteAll();
  EXPECT_EQ(m.Len(), 0u);
  moved.Clear();
  EXPECT_THAT(moved.Keys(), IsEmpty());
}

TEST(SyncMapTest, LoadOrInitRunsInitialiserOnlyWhenAbsent) {
  SyncMap<int> m;
  m.Store("present", 7);
  int runs = 0;
  auto init = [&] {
    ++runs;
    return 1;
  };
  EXPECT_EQ(m.LoadOrInit("present", init), 7);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(m.LoadOrInit("absent", init), 1);
  EXPECT_EQ(m.LoadOrInit("absent", init), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(m.Load("absent"), 1);
}

TEST(SyncMapTest, LoadOrInitWithErrorStoresOnlySuccess) {
  SyncMap<std::string> m;
  int runs = 0;
  auto failing = [&]() -> platform::Result<std::string> {
    ++runs;
    return platform::Fail("login failed");
  };
  auto result = m.LoadOrInitWithError("10.0.0.9", failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "login failed");
  EXPECT_EQ(m.Load("10.0.0.9"), std::nullopt);
  EXPECT_EQ(m.Len(), 0u);

  // Not remembered: the next call tries again.
  result = m.LoadOrInitWithError("10.0.0.9", [&]() -> platform::Result<std::string> {
    ++runs;
    return "dev";
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "dev");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(m.Load("10.0.0.9"), "dev");

  // A value is already stored, so the failing initialiser is never called and runs stays at 2.
  result = m.LoadOrInitWithError("10.0.0.9", failing);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "dev");
  EXPECT_EQ(runs, 2);
}

TEST(SyncMapTest, LoadOrInitInitialisesEachKeyOnceUnderRace) {
  constexpr int kThreads = 32;
  constexpr int kKeys = 64;
  SyncMap<std::shared_ptr<int>> m;
  // One counter per key, each starting at zero, counts how many times that key's initialiser ran.
  std::vector<std::atomic<int>> runs(kKeys);
  // What each thread got, per key; all must be the one stored object.
  std::vector<std::vector<std::shared_ptr<int>>> got(kThreads,
                                                     std::vector<std::shared_ptr<int>>(kKeys));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        // Thread t starts at key t, so threads reach each key at different moments rather than all
        // at once.
        const int k = (i + t) % kKeys;  // threads meet on different keys
        // Each thread writes only its own row got[t], so these writes need no synchronisation.
        got[t][k] = m.LoadOrInit("dev" + std::to_string(k), [&, k] {
          runs[k].fetch_add(1);
          std::this_thread::yield();  // widen the window a second caller would hit
          return std::make_shared<int>(k);
        });
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(m.Len(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(runs[k].load(), 1) << "key " << k;
    const auto stored = m.Load("dev" + std::to_string(k));
    ASSERT_TRUE(stored);
    EXPECT_EQ(**stored, k);
    // Equal shared_ptrs show that every thread received the one object that was stored, not a
    // separately built one.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][k], *stored) << "thread " << t;
  }
}

TEST(SyncMapTest, ConcurrentWritersAndIteratorsStayConsistent) {
  // Iteration copies under the lock; stores and deletes racing with it must
  // never hand a callback a torn or freed entry.
  SyncMap<std::string> m;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = std::to_string((i * 7 + w) % 97);
        m.Store(key, "value-of-" + key);
        // Every third iteration (i = 0, 3, 6, ...) deletes the key just stored, so writes and
        // removals both race with the readers.
        if (i % 3 == 0) m.Delete(key);
      }
    });
  }
  std::atomic<int> bad = 0;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        m.Range([&](const std::string& k, const std::string& v) {
          // Every stored value is "value-of-" followed by its key, so any mismatch means a reader
          // saw a torn or mixed entry.
          if (v != "value-of-" + k) bad.fetch_add(1);
          return true;
        });
        if (m.Len() > 97) bad.fetch_add(1);
      }
    });
  }
  // Threads 0 to 3 are the writers, since they were created first; stop is set only after they
  // join, and the readers then leave their loops and are joined.
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SyncMapTest, UntypedPrimitives) {
  SyncMap<int> m;
  // On an absent key LoadOrStore stores the given value and returns it with false; on the next
  // call the 2 is discarded and the stored 1 comes back with true.
  EXPECT_EQ(m.LoadOrStore("a", 1), std::pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::pair(1, true));

  EXPECT_EQ(m.Swap("a", 3), 1);
  EXPECT_EQ(m.Swap("b", 4), std::nullopt);
  EXPECT_EQ(m.Load("b"), 4);

  // After the Swap above, a holds 3, so an expected value of 1 does not match.
  EXPECT_FALSE(m.CompareAndSwap("a", 1, 9));  // holds 3
  EXPECT_TRUE(m.CompareAndSwap("a", 3, 9));
  EXPECT_FALSE(m.CompareAndSwap("absent", 0, 1));
  EXPECT_EQ(m.Load("a"), 9);
  EXPECT_EQ(m.Load("absent"), std::nullopt);

  // a now holds 9 after the successful CompareAndSwap, so deleting on an expected 3 fails and
  // leaves the entry in place.
  EXPECT_FALSE(m.CompareAndDelete("a", 3));
  EXPECT_TRUE(m.CompareAndDelete("a", 9));
  EXPECT_EQ(m.Load("a"), std::nullopt);
}

}  // namespace
}  // namespace tools::sync
