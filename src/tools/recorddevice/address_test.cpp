/*
 * A table test of ValidAddress. Every accepted text must pass and every refused one must fail, and
 * the failing text is printed. The refused cases cover whitespace, URL and shell characters, a
 * line break, an embedded NUL, malformed IPv4 texts, bad ports, IPv6 and malformed host labels.
 */
#include "tools/recorddevice/address.h"

#include <gtest/gtest.h>

#include <string>

namespace tools::recorddevice {
namespace {

TEST(AddressTest, AnIPv4AddressOrHostNameWithAnOptionalPort) {
  // A 63-letter label is the longest allowed. "1.2.3.a" counts as a host name because its last
  // label has a letter.
  const std::string accepted[] = {
      "10.0.0.7",          "255.255.255.255",
      "127.0.0.1:8080",    "10.0.0.7:1",
      "10.0.0.7:65535",    "localhost",
      "rec-12.school.lan", "REC12.School.LAN:80",
      "1.2.3.a",           std::string(63, 'a') + ".lan",
  };
  for (const std::string& a : accepted) EXPECT_TRUE(ValidAddress(a)) << a;

  // The last refused entry has labels of 63, 63, 63 and 61 letters, each valid, but 257 characters
  // in all, over the 253 limit.
  const std::string refused[] = {
      "",
      " ",
      "10.0.0.7 ",
      "\t10.0.0.7",
      "http://10.0.0.7",
      "user@127.0.9.3",
      "127.0.9.7/#",
      "127.0.9.8/x?y=",
      "127.0.9.1; touch x",
      "$(id)",
      "10.0.0.1\r\nX-Evil: 1",
      std::string("10.0.0.1\0", 9),
      // Digits and dots alone are an address or nothing.
      "999.1.1.1",
      "10.0.0.256",
      "10.0.0.01",
      "10.1",
      "10.0.0.7.",
      "lan.42",
      // Ports.
      "10.0.0.7:",
      "10.0.0.7:0",
      "10.0.0.7:65536",
      "10.0.0.7:080",
      "10.0.0.7:8o",
      "10.0.0.7:80:80",
      ":80",
      // IPv6 texts and names that are none.
      "::1",
      "[::1]:80",
      "-rec.lan",
      "rec-.lan",
      "rec..lan",
      "rec.lan.",
      "rec_1.lan",
      std::string(64, 'a') + ".lan",
      std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, ".") + ".lan",
  };
  for (const std::string& a : refused) EXPECT_FALSE(ValidAddress(a)) << a;
}

}  // namespace
}  // namespace tools::recorddevice
