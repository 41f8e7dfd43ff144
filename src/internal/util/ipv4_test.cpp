/*
 * Table-driven tests of the IPv4 helpers: each case gives an input and the expected number, text
 * or failure, and the round trips check that number, text and mapped bytes convert back to the
 * same value.
 */
#include "internal/util/ipv4.h"

#include <gtest/gtest.h>

#include <vector>

namespace internal::util {
namespace {

TEST(Ipv4StringToIntTest, StrictDottedDecimal) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> want;  // nullopt: "invalid ipv4 format"
  };
  // The failing cases cover IPv6 text, wrong part counts, empty parts, octets over 255, leading
  // zeros, surrounding blanks, a sign, letters, a prefix length, a bare 32-bit number and a digit
  // run long enough to overflow a naive accumulator.
  const Case cases[] = {
      {"1.2.3.4", 0x01020304},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"192.168.10.1", 0xc0a80a01},
      {"10.0.0.0", 0x0a000000},
      {"::1", std::nullopt},
      {"::ffff:1.2.3.4", std::nullopt},  // IPv6 text, even of an IPv4 address
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zero: octal to some readers
      {"1.2.3.00", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"4294967295", std::nullopt},
      {"99999999999.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Ipv4StringToInt(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().Message(), "invalid ipv4 format") << c.text;
    }
  }
}

TEST(Ipv4ToIntTest, FourBytesOrMappedSixteen) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> want;
  };
  // Besides a plain 4-byte address, a mapped one is accepted; ::1 and a 16-byte address whose
  // first bytes differ from the mapped prefix are refused, as are lengths 3 and 0.
  const Case cases[] = {
      {{1, 2, 3, 4}, 0x01020304},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 0x0a000001},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},  // ::1
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, std::nullopt},
      {{1, 2, 3}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Ipv4ToInt(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "invalid ipv4 format");
    }
  }
}

TEST(Ipv4Int2StringTest, NumberToMappedBytesAndText) {
  // 0xc0a80a01 splits into the octets 192, 168, 10 and 1, placed after the twelve prefix bytes.
  const std::array<uint8_t, 16> ip = Ipv4Int2IP(0xc0a80a01);
  EXPECT_EQ(ip,
            (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 10, 1}));
  struct Case {
    uint32_t number;
    std::string_view want;
  };
  const Case cases[] = {{0, "0.0.0.0"},
                        {0x01020304, "1.2.3.4"},
                        {0xffffffff, "255.255.255.255"},
                        {0xc0a80a01, "192.168.10.1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Ipv4Int2String(c.number), c.want);
    // Parsing the printed text must give back the number, so the text output and Ipv4StringToInt
    // agree.
    EXPECT_EQ(Ipv4StringToInt(c.want), c.number);  // and back
    EXPECT_EQ(Ipv4ToInt(Ipv4Int2IP(c.number)), c.number);
  }
}

TEST(Ipv4MaskToStringTest, ByLength) {
  struct Case {
    std::vector<uint8_t> mask;
    std::string_view want;
  };
  // One case per branch of Ipv4MaskToString: 4 bytes as dotted text, no bytes as "<nil>", and 3 or
  // 16 bytes as hex.
  const Case cases[] = {
      {{255, 255, 255, 0}, "255.255.255.0"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{}, "<nil>"},
      {{255, 255, 0}, "ffff00"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x0a},
       "ffffffffffffffff000000000000000a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ipv4MaskToString(c.mask), c.want);
}

}  // namespace
}  // namespace internal::util
