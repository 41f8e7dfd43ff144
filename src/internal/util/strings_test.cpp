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

}  // namespace
}  // namespace internal::util
