/*
 * Checks that wrapping joins the messages yet keeps identity, so Is matches only the very error
 * that was wrapped. It also checks that an empty Error means no error and that errno text is
 * worded as the host tools word it.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/text.h"

namespace platform {
namespace {

TEST(ErrorTest, WrapKeepsCauseMatchable) {
  const Error sentinel("redis: nil");
  Error wrapped = Error::Wrap("获取设备失败：", Error::Wrap("get: ", sentinel));
  EXPECT_EQ(wrapped.Message(), "获取设备失败：get: redis: nil");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("redis: nil")));  // same text, other origin
  EXPECT_EQ(wrapped.Cause().Message(), "get: redis: nil");
}

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.Message().empty());
  // An empty target has a null Rep, which the loop never compares against, so nothing Is an empty
  // Error.
  EXPECT_FALSE(Error("x").Is(none));
  EXPECT_EQ(fmt::format("{}", Error("boom")), "boom");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(ErrnoTextTest, WordedAsTheHostToolsWordIt) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // An errno with no known text falls back to its number.
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace platform
