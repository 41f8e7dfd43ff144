/*
 * Checks the UTF-8 validator against valid text, embedded NULs and malformed sequences. Also
 * checks base64 encoding and decoding against fixed pairs, and rejected inputs against their exact
 * error offsets.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ValidUtf8Test, TellsWhatIsUTF8Throughout) {
  for (std::string_view ok : {"", "abc", "课程😀é"}) EXPECT_TRUE(ValidUtf8(ok)) << ok;
  // A NUL byte is a one-byte sequence, so this length-3 string is valid.
  EXPECT_TRUE(ValidUtf8(std::string("a\0b", 3)));
  for (std::string_view bad :
       {"\xff", "a\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
  }
}

TEST(Base64Test, RoundTripsWithFill) {
  struct Case {
    std::string data, text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.text);
    EXPECT_EQ(Base64Decode(c.text).value(), c.data) << c.text;
  }
  // The decoder skips line breaks inside the text.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value(), "foob");
}

TEST(Base64Test, RefusesWhatIsNotBase64) {
  struct Case {
    std::string text, error;
  };
  // Z=== fails at byte 1 because fill after a single symbol cannot end a group; Zm-v fails at the
  // dash, which is outside the alphabet.
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text).error().Message(), c.error) << c.text;
}

}  // namespace
}  // namespace platform
