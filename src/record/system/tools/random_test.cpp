/*
 * Checks that RandomString returns n characters, each taken from the charset or from
 * kRandomAlphabet. It also checks that every character of the charset turns up in a long draw and
 * that two calls differ. The charsets built by Bytes lie on both sides of 255 bytes, where
 * RandomString changes how it picks.
 */
#include "record/system/tools/random.h"

#include <gtest/gtest.h>

#include <set>

namespace record::system::tools {
namespace {

std::string Bytes(size_t n) {
  std::string s;
  // Byte i % 256, with the zero byte replaced by 'x', so the charset holds no NUL and 'x' appears
  // more than once.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 256 == 0 ? 'x' : i % 256);
  return s;
}

TEST(ToolsRandomTest, LengthAndAlphabet) {
  struct Case {
    int n;
    std::string charset;
    size_t want_size;
  };
  const Case cases[] = {
      {0, "abc", 0},
      {-3, "abc", 0},
      {1, "x", 1},
      {64, "", 64},
      {5000, "ab", 5000},
      {5000, Bytes(255), 5000},
      // Past one byte's reach: no division by zero, no skipped characters.
      {5000, Bytes(256), 5000},
      {5000, Bytes(300), 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " from " << c.charset.size());
    // An empty charset means the default alphabet, so each character is checked against that.
    const std::string_view alphabet = c.charset.empty() ? kRandomAlphabet : c.charset;
    const std::string got = RandomString(c.n, c.charset);
    ASSERT_EQ(got.size(), c.want_size);
    for (char ch : got) ASSERT_NE(alphabet.find(ch), std::string_view::npos) << int(ch);
  }
}

TEST(ToolsRandomTest, EveryCharacterCanBeDrawn) {
  EXPECT_EQ(kRandomAlphabet.size(), 63u);
  const std::string cases[] = {"", "abc", Bytes(255), Bytes(256), Bytes(300)};
  for (const auto& charset : cases) {
    SCOPED_TRACE(charset.size());
    const std::string_view alphabet = charset.empty() ? kRandomAlphabet : charset;
    // 50000 draws from at most 300 entries make a missing entry almost impossible unless it can
    // never be picked.
    const std::string got = RandomString(50000, charset);
    const std::set<char> seen(got.begin(), got.end());
    for (char ch : alphabet) ASSERT_TRUE(seen.count(ch)) << int(ch);
  }
}

TEST(ToolsRandomTest, CallsDoNotRepeat) {
  // One generator for the process, not one seeded from the clock per call.
  EXPECT_NE(RandomString(32, ""), RandomString(32, ""));
}

}  // namespace
}  // namespace record::system::tools
