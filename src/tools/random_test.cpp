#include "tools/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace tools {
namespace {

TEST(RandomTokenTest, ThirtyTwoLowerHexDigitsThatDiffer) {
  std::set<std::string> seen;
  std::array<int, 16> digit_counts{};
  constexpr int kTokens = 1000;
  for (int i = 0; i < kTokens; ++i) {
    auto token = RandomToken();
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

}  // namespace
}  // namespace tools
