#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

namespace platform::random {
namespace {

TEST(RandomTest, HexTokensOfSixteenBytesDifferAndSpreadEvenly) {
  std::set<std::string> seen;
  std::array<int, 16> digit_counts{};
  constexpr int kTokens = 1000;
  for (int i = 0; i < kTokens; ++i) {
    auto token = Hex(16);
    ASSERT_TRUE(token) << token.error().Message();
    ASSERT_EQ(token->size(), 32u);
    for (char c : *token) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *token;
      ++digit_counts[c <= '9' ? c - '0' : c - 'a' + 10];
    }
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTokens));
  // 32000 digits: each of the 16 is expected 2000 times. A source that fills
  // only part of the bytes, or a formatter that drops a nibble, is far off.
  for (int d = 0; d < 16; ++d) {
    EXPECT_GT(digit_counts[d], 1700) << d;
    EXPECT_LT(digit_counts[d], 2300) << d;
  }
}

TEST(RandomTest, FillAndGeneratorPerThread) {
  uint64_t a = 0, b = 0;
  ASSERT_FALSE(Fill(&a, sizeof a));
  ASSERT_FALSE(Fill(&b, sizeof b));
  EXPECT_NE(a, b);
  EXPECT_EQ(Hex(0).value_or("x"), "");
  // Each thread draws its own sequence.
  uint64_t here = Generator()(), there = 0;
  std::thread([&] { there = Generator()(); }).join();
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace platform::random
