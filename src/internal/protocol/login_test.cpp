/*
 * Checks that the login reply's text starts with its keys in the fixed order with the user nested,
 * that reading it back and writing it again gives the same text, and that a string "expire" is an
 * error.
 */
#include "internal/protocol/login.h"

#include <gtest/gtest.h>

namespace internal::protocol {
namespace {

TEST(SiteLoginResponseTest, JsonKeepsKeyOrderAndReadsBack) {
  SiteLoginResponse r{
      .Token = "t", .Expire = 1727593610, .Datetime = "2024-09-29 15:06:50", .Url = "http://sso"};
  r.User.ID = 7;
  r.User.BasicToken = "b";
  const std::string text = ToJSON(r);
  // rfind from position 0 can only match at the start, so this is a prefix test and the user's
  // later keys are not pinned here.
  EXPECT_EQ(text.rfind("{\"token\":\"t\",\"expire\":1727593610,\"datetime\":\"2024-09-29 "
                       "15:06:50\",\"url\":\"http://sso\",\"user\":{\"id\":7,\"basic_token\":\"b\"",
                       0),
            0u)
      << text;

  SiteLoginResponse back;
  ASSERT_FALSE(FromJSON(text, &back));
  EXPECT_EQ(ToJSON(back), text);
  EXPECT_TRUE(FromJSON("{\"expire\":\"soon\"}", &back));
}

}  // namespace
}  // namespace internal::protocol
