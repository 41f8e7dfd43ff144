/*
 * Table tests of Split, genSplit and explodeToStr against Go's strings.Split rules. They cover
 * separators at the ends, repeated separator text, multi-byte separators and text, part limits,
 * kept separator bytes, and invalid UTF-8 turning into U+FFFD.
 */
#include "record/system/tools/split.h"

#include <gtest/gtest.h>

namespace record::system::tools {
namespace {

using Parts = std::vector<std::string>;
// explodeToStr emits these three bytes as the part for each invalid byte.
constexpr const char* kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToolsSplitTest, Split) {
  struct Case {
    std::string_view s, sep;
    Parts want;
  };
  // Matches do not overlap. "aaaa" at "aa" has two matches and so three empty parts, while "aaa"
  // has one match and leaves "a".
  const Case cases[] = {
      {"a_b__c", "_", {"a", "b", "", "c"}},
      {"abc", "_", {"abc"}},
      {"", "_", {""}},
      {"_a_", "_", {"", "a", ""}},
      {"aaaa", "aa", {"", "", ""}},
      {"aaa", "aa", {"", "a"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"中文，好", "，", {"中文", "好"}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " at " << c.sep;
}

TEST(ToolsSplitTest, GenSplitLimitsAndKeptSeparator) {
  struct Case {
    std::string_view s, sep;
    int sep_save, n;
    Parts want;
  };
  // A sep_save of 9 is clamped to 2 and -1 to 0, so "a::b" keeps the whole "::" or none of it. An
  // empty s with n > 0 still gives one empty part.
  const Case cases[] = {
      {"a,b,c", ",", 0, 0, {}},
      {"a,b,c", ",", 0, 1, {"a,b,c"}},
      {"a,b,c", ",", 0, 2, {"a", "b,c"}},
      {"a,b,c", ",", 0, 10, {"a", "b", "c"}},
      {"a,b,c", ",", 1, -1, {"a,", "b,", "c"}},
      {"a,b,c", ",", 1, 2, {"a,", "b,c"}},
      {"a,b,", ",", 1, -1, {"a,", "b,", ""}},
      {"a::b", "::", 1, -1, {"a:", "b"}},
      {"a::b", "::", 9, -1, {"a::", "b"}},
      {"a::b", "::", -1, -1, {"a", "b"}},
      {"", ",", 0, 3, {""}},
      {"abc", "", 0, 2, {"a", "bc"}},
      {"abc", "", 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(genSplit(c.s, c.sep, c.sep_save, c.n), c.want)
        << c.s << " at " << c.sep << " save " << c.sep_save << " n " << c.n;
  }
}

TEST(ToolsSplitTest, ExplodeToStrByUtf8Character) {
  struct Case {
    std::string_view s;
    int n;
    Parts want;
  };
  // A valid U+FFFD in the input is one three-byte character and stays one part. A cut-short,
  // overlong, surrogate or out-of-range sequence gives one replacement part per byte.
  const Case cases[] = {
      {"abc", -1, {"a", "b", "c"}},
      {"abc", 0, {}},
      {"abc", 2, {"a", "bc"}},
      {"abc", 3, {"a", "b", "c"}},
      {"abc", 9, {"a", "b", "c"}},
      {"", -1, {}},
      {"中文好", -1, {"中", "文", "好"}},
      {"中文好", 2, {"中", "文好"}},
      {"😀x", -1, {"😀", "x"}},
      {kBad, -1, {kBad}},
      // Each byte that starts no valid sequence stands alone as U+FFFD ...
      {"a\xff\xfe"
       "b",
       -1,
       {"a", kBad, kBad, "b"}},
      {"\xff", -1, {kBad}},
      {"\xe4\xb8", -1, {kBad, kBad}},                      // cut short
      {"\xc0\x80", -1, {kBad, kBad}},                      // overlong
      {"\xed\xa0\x80", -1, {kBad, kBad, kBad}},            // surrogate
      {"\xf4\x90\x80\x80", -1, {kBad, kBad, kBad, kBad}},  // past U+10FFFF
      // ... but the rest in a last part is kept as it is.
      {"a\xff"
       "b",
       2,
       {"a",
        "\xff"
        "b"}},
  };
  for (const auto& c : cases) {
    // PrintToString shows the raw bytes escaped when a case fails.
    EXPECT_EQ(explodeToStr(c.s, c.n), c.want) << testing::PrintToString(c.s) << " n " << c.n;
  }
}

}  // namespace
}  // namespace record::system::tools
