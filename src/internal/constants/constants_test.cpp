/*
 * Checks the key builders against literal keys. The cases include an empty token and the largest
 * int64 user id, which must appear in full decimal.
 */
#include "internal/constants/constants.h"

#include <gtest/gtest.h>

#include <limits>

namespace internal::constants {
namespace {

TEST(ConstantsTest, KeyBuildersWriteNumbersInDecimal) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {GetUserToken("1a2b3c"), "user:token:1a2b3c"},
      {GetUserToken(""), "user:token:"},
      {GetBaiduToken(42), "user:baidu:token:42"},
      {GetBaiduToken(std::numeric_limits<int64_t>::max()), "user:baidu:token:9223372036854775807"},
      {GetCourseShare("mz1k3qp0ab", 7), "course:share:mz1k3qp0ab:7"},
      {DeviceStatusKey(3), "device:status:3"},
  };
  // Each mismatch is reported on its own, and a failing case does not stop the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace internal::constants
