#include "tools/codes/md5.h"

#include <gtest/gtest.h>

namespace tools::codes {
namespace {

TEST(Md5Test, KnownDigestsInLowerCaseHex) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"admin", "21232f297a57a5a743894a0e4a801fc3"},
      // Bytes past a NUL count: the text is not a C string.
      {std::string_view("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {"密码", "a8105204604a0b11e916f3879aae3b0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5(c.text), c.want) << c.text;

  // Piece by piece gives the same digest, and again after a reset.
  Md5Digest d;
  for (int round = 0; round < 2; ++round) {
    d.Update("a", 1);
    d.Update("bc", 2);
    EXPECT_EQ(d.Hex(), "900150983cd24fb0d6963f7d28e17f72");
    d.Reset();
  }
  EXPECT_EQ(d.Hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Sha256Test, KnownDigestInLowerCaseHex) {
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tools::codes
