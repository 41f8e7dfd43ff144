/*
 * Checks InboundQueue against bounds of 3 messages or 100 bytes, using a fake clock so the
 * once-a-second warning limit is tested without sleeping. The queue reads time through the lambda
 * given at construction, and each test moves that time by adding to now_. The fixture captures log
 * lines and keeps only the warnings. warning() builds the text each drop warning is expected to
 * contain.
 */
#include "platform/mqtt/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/log_capture.h"

namespace platform::mqtt {
namespace {

using namespace std::chrono_literals;

class InboundQueueTest : public ::testing::Test {
 protected:
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      if (l.find("level=warning") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  static std::string warning(size_t dropped) {
    return fmt::format(
        "msg=\"mqtt client c_0: incoming queue full (3 messages or 100 bytes), {} messages "
        "dropped\"",
        dropped);
  }

  tests::support::LogCapture log_;
  std::chrono::steady_clock::time_point now_{};
  InboundQueue<std::string> q_{
      "mqtt client c_0", {.messages = 3, .bytes = 100}, [this] { return now_; }};
};

TEST_F(InboundQueueTest, DropsTheNewestPastEitherBoundAndSaysSoOnceASecond) {
  EXPECT_TRUE(q_.Push("a", 10));
  EXPECT_TRUE(q_.Push("b", 10));
  // 10 + 10 + 81 = 101 is over the 100-byte bound, so this push is refused and its warning goes
  // out at once.
  EXPECT_FALSE(q_.Push("too big", 81));  // 101 bytes in all
  EXPECT_TRUE(q_.Push("c", 80));         // exactly 100
  EXPECT_FALSE(q_.Push("d", 0));         // a fourth message
  // The link's own events are never dropped.
  q_.PushAlways("connected");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find(warning(1)), std::string::npos) << warnings()[0];

  now_ += 900ms;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(q_.Push("e", 1));
  EXPECT_EQ(warnings().size(), 1u);  // still the same second
  now_ += 100ms;
  EXPECT_FALSE(q_.Push("f", 1));
  ASSERT_EQ(warnings().size(), 2u);
  // The count covers every drop since the last report: 'd', five 'e' and 'f', which makes 7.
  EXPECT_NE(warnings()[1].find(warning(7)), std::string::npos) << warnings()[1];

  // Accepted messages come out in push order, followed by the event pushed with PushAlways.
  for (const char* want : {"a", "b", "c", "connected"}) EXPECT_EQ(q_.Pop(), want);
  // Room again, and no drop left to report.
  now_ += 5s;
  EXPECT_TRUE(q_.Push("g", 100 - 80));
  EXPECT_EQ(q_.Pop(), "g");
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(InboundQueueTest, DropsHeldBackAreReportedByTheConsumerAfterTheirSecond) {
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(q_.Push(s, 1));
  EXPECT_FALSE(q_.Push("d", 1));  // reported at once
  now_ += 10ms;
  EXPECT_FALSE(q_.Push("e", 1));  // held back
  EXPECT_FALSE(q_.Push("f", 1));
  EXPECT_EQ(q_.Pop(), "a");
  EXPECT_EQ(warnings().size(), 1u);
  // 'd' was warned at once, while 'e' and 'f' fell in the same second and were held back; once 10
  // ms + 1 s have passed, the test expects the next Pop, not a Push, to report those 2.
  now_ += 1s;
  EXPECT_EQ(q_.Pop(), "b");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find(warning(2)), std::string::npos) << warnings()[1];
}

TEST_F(InboundQueueTest, CloseEndsAWaitingConsumer) {
  std::optional<std::string> got = "unset";
  std::thread consumer([&] { got = q_.Pop(); });
  std::this_thread::sleep_for(50ms);
  q_.Close();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q_.Push("late", 1));
}

}  // namespace
}  // namespace platform::mqtt
