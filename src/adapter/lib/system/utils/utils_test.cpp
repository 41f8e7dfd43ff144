/*
 * Checks Split on empty segments and empty input, and genSplit with a count limit and kept
 * separators.
 */
#include "adapter/lib/system/utils/utils.h"

#include <gtest/gtest.h>

namespace adapter::lib::system::utils {
namespace {

using Texts = std::vector<std::string>;

TEST(SplitTest, CutsAtEverySeparatorAndKeepsEmptyTexts) {
  struct Case {
    std::string text, sep;
    Texts want;
  };
  // An empty text cut at "/" gives one empty text, but an empty separator cuts into characters, so
  // an empty text gives none.
  const Case cases[] = {
      {"/a/b", "/", {"", "a", "b"}},
      {"a//b", "/", {"a", "", "b"}},
      {"a/b/", "/", {"a", "b", ""}},
      {"ab", "/", {"ab"}},
      {"", "/", {""}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.want) << "text=" << c.text << " sep=" << c.sep;
  }
}

TEST(SplitTest, LimitKeepsTheRestInTheLastText) {
  EXPECT_EQ(genSplit("a/b/c", "/", 0, 2), (Texts{"a", "b/c"}));
  // With sep_save 1, every text but the last keeps the "/".
  EXPECT_EQ(genSplit("a/b/c", "/", 1, -1), (Texts{"a/", "b/", "c"}));
  EXPECT_EQ(genSplit("a/b/c", "/", 0, 0), Texts{});
}

}  // namespace
}  // namespace adapter::lib::system::utils
