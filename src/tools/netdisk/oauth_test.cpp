/*
 * Tests the token reply's JSON form in both directions. Serializing writes every key in a fixed
 * order, and reading that text back gives an equal reply. Partial replies are read, and wrongly
 * typed or malformed input is refused without echoing values.
 */
#include "tools/netdisk/oauth.h"

#include <gtest/gtest.h>

namespace tools::netdisk {
namespace {

TEST(Oauth2ResponseTest, JsonHoldsEveryKeyInOrder) {
  Oauth2Response r;
  r.ErrNO = 0;
  r.ExpiresIn = 2592000;
  r.RefreshToken = "rt";
  r.AccessToken = "at";
  r.SessionSecret = "ss";
  r.SessionKey = "sk";
  r.Scope = "basic netdisk";
  const std::string text = ToJSON(r);
  EXPECT_EQ(text,
            "{\"errno\":0,\"errmsg\":\"\",\"error\":\"\",\"error_description\":\"\","
            "\"expires_in\":2592000,\"refresh_token\":\"rt\",\"access_token\":\"at\","
            "\"session_secret\":\"ss\",\"session_key\":\"sk\",\"scope\":\"basic netdisk\"}");
  Oauth2Response back;
  // FromJSON returns an empty Error on success.
  ASSERT_FALSE(FromJSON(text, &back));
  EXPECT_EQ(ToJSON(back), text);
}

TEST(Oauth2ResponseTest, ReadsPartialRepliesAndRefusesWrongKinds) {
  Oauth2Response r;
  ASSERT_FALSE(FromJSON(
      R"({"error":"invalid_grant","error_description":"invalid code , expired or revoked"})", &r));
  EXPECT_EQ(r.ErrorType, "invalid_grant");
  // An absent key leaves the default of 0.
  EXPECT_EQ(r.ExpiresIn, 0);

  // The inputs are a quoted number, a fraction, an array where a string belongs, a top-level
  // array, and truncated JSON.
  for (const char* bad :
       {R"({"expires_in":"3600","access_token":"secret-1"})",
        R"({"expires_in":1.5,"access_token":"secret-1"})", R"({"access_token":["secret-1"]})",
        R"(["secret-1"])", R"({"access_token":"secret-1")"}) {
    auto err = FromJSON(bad, &r);
    ASSERT_TRUE(err) << bad;
    // The token text must never show up in an error message.
    EXPECT_EQ(err.Message().find("secret-1"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace tools::netdisk
