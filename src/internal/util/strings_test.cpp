/*
 * Tests the string helpers with case tables, each case naming the rule it pins down: keeping first
 * occurrences, cutting on whole UTF-8 characters, replacing invalid bytes, dropping NULs, and the
 * reasons a name misfits.
 */
#include "internal/util/strings.h"

#include <gtest/gtest.h>

namespace internal::util {
namespace {

TEST(RemoveRepeatedStringTest, KeepsFirstOccurrenceInOrder) {
  using List = std::vector<std::string>;
  struct Case {
    List in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"8.8.8.8", "114.114.114.114", "8.8.8.8"}, {"8.8.8.8", "114.114.114.114"}},
      {{"b", "a", "b", "a", "c"}, {"b", "a", "c"}},
      {{"", "", "x"}, {"", "x"}},
      {{"A", "a", "a "}, {"A", "a", "a "}},  // exact comparison
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveRepeatedString(c.in), c.want);
}

TEST(FitTextTest, CutsOnCharacterBoundsAndRepairsWhatIsNotUTF8) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string what, text;
    size_t chars, bytes;
    std::string want;
  };
  const Case cases[] = {
      {"short text unchanged", "课程 ID：7", 255, kNoLimit, "课程 ID：7"},
      {"empty", "", 3, 3, ""},
      {"exactly the width", "abc", 3, 3, "abc"},
      {"characters, not bytes, count", "ab课程c", 3, kNoLimit, "ab课"},
      {"2-byte character not split", "aé", kNoLimit, 2, "a"},
      {"3-byte character not split", "ab课", kNoLimit, 4, "ab"},
      {"4-byte character not split", "a😀b", kNoLimit, 4, "a"},
      {"4-byte character fits whole", "a😀b", kNoLimit, 5, "a😀"},
      {"4-byte character is one character", "😀😀😀", 2, kNoLimit, "😀😀"},
      {"lone invalid byte",
       "a\xff"
       "b",
       kNoLimit, kNoLimit,
       "a\uFFFD"
       "b"},
      {"every byte of a cut sequence", "a\xe4\xb8", kNoLimit, kNoLimit, "a\uFFFD\uFFFD"},
      {"overlong form", "\xc0\xaf", kNoLimit, kNoLimit, "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", kNoLimit, kNoLimit, "\uFFFD\uFFFD\uFFFD"},
      {"GBK name", "\xc2\xde\xc2\xed.bin", kNoLimit, kNoLimit, "\uFFFD\uFFFD\uFFFD\uFFFD.bin"},
      {"replacement counts its three bytes", "a\xff", kNoLimit, 3, "a"},
      {"replacement counts as one character",
       "\xff\xfe"
       "ab",
       3, kNoLimit,
       "\uFFFD\uFFFD"
       "a"},
      {"NUL dropped", nul, kNoLimit, kNoLimit, "ab"},
      {"NUL takes no room", nul, 2, 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(FitText(c.text, c.chars, c.bytes), c.want) << c.what;
  // A long text stops at its width, however much follows.
  EXPECT_EQ(FitText(std::string(70000, 'x'), kNoLimit, 65535), std::string(65535, 'x'));
}

TEST(NameMisfitTest, SaysWhyANameCannotBeStoredAsItIs) {
  struct Case {
    std::string what, name;
    size_t chars, bytes;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "/srv/ftp/课/a.mp4", 16, kNoLimit, ""},
      {"empty", "", 0, 0, ""},
      {"characters counted, not bytes", "课程", 2, kNoLimit, ""},
      {"one character over", "课程a", 2, kNoLimit, "of 3 characters is longer than its 2"},
      {"bytes", "课程", kNoLimit, 5, "of 6 bytes is longer than its 5"},
      {"GBK", "/srv/\xb9\xcc/a.mp4", kNoLimit, kNoLimit, "is not valid UTF-8"},
      {"cut sequence at the end", "a\xe4\xb8", kNoLimit, kNoLimit, "is not valid UTF-8"},
      {"not UTF-8 beats too long", "\xffxyz", 1, kNoLimit, "is not valid UTF-8"},
      {"NUL", std::string("a\0b", 3), kNoLimit, kNoLimit, "holds a NUL"},
      {"U+FFFD is a character like any", "\uFFFD", 1, 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameMisfit(c.name, c.chars, c.bytes), c.want) << c.what;
}

}  // namespace
}  // namespace internal::util
