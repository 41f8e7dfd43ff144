/*
 * Tests SnowflakeNode with scripted clocks so each id's time, node and sequence can be checked
 * exactly, then MonotonicMillis against the wall clock, FormatBase36 on edge values and
 * SnowflakeCode for uniqueness across threads. Split undoes Generate's bit layout, and Script
 * feeds the node a fixed series of clock readings.
 */
#include "tools/codes/snowflake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tools::codes {
namespace {

// A million milliseconds after the snowflake epoch, so Split reports ms as 1'000'000.
constexpr int64_t kStart = kSnowflakeEpochMs + 1'000'000;

struct Parts {
  int64_t ms, node, sequence;
  bool operator==(const Parts&) const = default;
};

// Bits 22 and up are the milliseconds, bits 12 to 21 the node (mask 1023) and bits 0 to 11 the
// sequence (mask 4095).
Parts Split(int64_t id) { return {id >> 22, (id >> 12) & 1023, id & 4095}; }

// A clock that reads the values it is given, then stays on the last one.
SnowflakeNode::Clock Script(std::vector<int64_t> readings) {
  // The shared state lets every copy of the returned function read the same series; the index
  // keeps growing past the end.
  auto state = std::make_shared<std::pair<std::vector<int64_t>, size_t>>(std::move(readings), 0);
  return [state] {
    auto& [values, next] = *state;
    // std::min clamps the index to the last reading; readings must hold at least one value.
    return values[std::min(next++, values.size() - 1)];
  };
}

std::unique_ptr<SnowflakeNode> MakeNode(int64_t node, SnowflakeNode::Clock clock) {
  auto made = SnowflakeNode::New(node, std::move(clock));
  // Reports New's message as a test failure; every caller here passes a node number in range.
  EXPECT_TRUE(made) << made.error().Message();
  return std::move(*made);
}

TEST(SnowflakeNodeTest, LayoutIsTimeNodeAndSequence) {
  // Each Generate reads the clock once here: two readings at kStart, then one 5 ms later.
  auto node = MakeNode(1, Script({kStart, kStart, kStart + 5}));
  EXPECT_EQ(Split(node->Generate()), (Parts{1'000'000, 1, 0}));
  EXPECT_EQ(Split(node->Generate()), (Parts{1'000'000, 1, 1}));  // same millisecond
  EXPECT_EQ(Split(node->Generate()), (Parts{1'000'005, 1, 0}));  // sequence starts over
}

TEST(SnowflakeNodeTest, NodeNumberOutOfRangeIsRefused) {
  for (int64_t n : {-1, 1024}) {
    auto made = SnowflakeNode::New(n);
    ASSERT_FALSE(made) << n;
    EXPECT_EQ(made.error().Message(), "Node number must be between 0 and 1023");
  }
  EXPECT_TRUE(SnowflakeNode::New(0));
  EXPECT_TRUE(SnowflakeNode::New(1023));
}

TEST(SnowflakeNodeTest, ExhaustedSequenceWaitsForNextMillisecond) {
  // 4096 ids fit in one millisecond; the clock moves on only after being
  // read a few more times, which the generator must wait out.
  std::vector<int64_t> readings(4096, kStart);
  // The 4097th Generate reads kStart, wraps the sequence to 0, then loops reading kStart, kStart
  // and kStart + 1 before it can return.
  readings.insert(readings.end(), {kStart, kStart, kStart, kStart + 1});
  auto node = MakeNode(1, Script(readings));
  int64_t last = -1;
  for (int i = 0; i < 4096; ++i) {
    const int64_t id = node->Generate();
    ASSERT_GT(id, last);
    last = id;
  }
  EXPECT_EQ(Split(last), (Parts{1'000'000, 1, 4095}));
  EXPECT_EQ(Split(node->Generate()), (Parts{1'000'001, 1, 0}));
}

TEST(SnowflakeNodeTest, ClockGoingBackNeverRepeatsAnId) {
  // Trace: a is at +10 with sequence 0; b reads +3, is held at +10 with sequence 1; c likewise
  // gets sequence 2; d reads +11 and starts the sequence over at 0.
  auto node = MakeNode(1, Script({kStart + 10, kStart + 3, kStart + 3, kStart + 11}));
  const int64_t a = node->Generate(), b = node->Generate(), c = node->Generate(),
                d = node->Generate();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_EQ(Split(c), (Parts{1'000'010, 1, 2}));  // held at the latest millisecond seen
  EXPECT_EQ(Split(d), (Parts{1'000'011, 1, 0}));
}

TEST(SnowflakeNodeTest, MonotonicMillisStartsAtWallClockAndNeverGoesBack) {
  const auto clock = SnowflakeNode::MonotonicMillis();
  const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  int64_t prev = clock();
  // Allows a second between the clock's own wall reading and the test's.
  EXPECT_LE(std::abs(prev - wall), 1000);
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = clock();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(FormatBase36Test, DigitsThenLowerCaseLetters) {
  struct Case {
    int64_t id;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "a"},
      {35, "z"},
      {36, "10"},
      {1295, "zz"},
      {std::numeric_limits<int64_t>::max(), "1y2p0ij32e8e7"},
      {-36, "-10"},
      {std::numeric_limits<int64_t>::min(), "-1y2p0ij32e8e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBase36(c.id), c.want) << c.id;
}

TEST(SnowflakeCodeTest, CodesAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::mutex mu;  // guards codes
  std::set<std::string> codes;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread collects its codes locally and takes the test's lock once, not once per code.
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(SnowflakeCode());
      std::lock_guard lock(mu);
      codes.insert(mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so its size equals the number made only if every code is distinct.
  EXPECT_EQ(codes.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& code : codes) {
    ASSERT_EQ(code.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << code;
    // Node 1 and a time after the epoch: decodes to a positive id of node 1.
    const int64_t id = std::stoll(code, nullptr, 36);
    ASSERT_EQ(Split(id).node, 1) << code;
  }
}

}  // namespace
}  // namespace tools::codes
