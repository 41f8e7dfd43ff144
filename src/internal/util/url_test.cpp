/*
 * Table-driven checks of ReplaceHost: one table of addresses whose host is swapped while the
 * scheme's case, user info, path, query and fragment come out exactly as listed, and one table of
 * addresses that must fail with a fixed message that never repeats the address.
 */
#include "internal/util/url.h"

#include <gtest/gtest.h>

namespace internal::util {
namespace {

TEST(ReplaceHostTest, SetsHostKeepingTheRest) {
  struct Case {
    std::string url, host, want;
  };
  // The last case holds the key rule: each character of the new host that could open a path,
  // query, fragment or user part comes out percent-encoded, so it stays inside the host.
  const Case cases[] = {
      {"http://old.example:8080/upload/2024-09-29/logo.png", "10.1.2.3:28888",
       "http://10.1.2.3:28888/upload/2024-09-29/logo.png"},
      {"https://old/api2/upload/a.png?v=1&x=%20#top", "10.1.2.3",
       "https://10.1.2.3/api2/upload/a.png?v=1&x=%20#top"},
      {"HTTP://old/a", "h", "http://h/a"},  // scheme in lower case
      {"http://user:pw@old/a", "h", "http://user:pw@h/a"},
      {"http://[::1]:80/a", "[fe80::1]:8080", "http://[fe80::1]:8080/a"},
      {"http://old", "h", "http://h"},
      {"http://old/", "h", "http://h/"},
      {"http://old?", "h", "http://h?"},
      // Without scheme and host, a bare path included.
      {"/upload/a.png", "h:1", "//h:1/upload/a.png"},
      {"upload/a.png", "h", "//h/upload/a.png"},
      {"//old/a", "h", "//h/a"},
      {"", "h", "//h"},
      // Opaque addresses have no host to replace.
      {"mailto:someone@old", "h", "mailto:someone@old"},
      // Characters that cannot stand in a path are encoded; escapes stay.
      {"http://old/学校 logo.png", "h", "http://h/%E5%AD%A6%E6%A0%A1%20logo.png"},
      {"http://old/a%2Fb", "h", "http://h/a%2Fb"},
      // The new host cannot bring a path, query, fragment or user of its own.
      {"http://old/logo.png", "evil/x?y#z@w", "http://evil%2Fx%3Fy%23z%40w/logo.png"},
  };
  for (const auto& c : cases) {
    auto got = ReplaceHost(c.url, c.host);
    // The streamed message is only built when the assertion fails, that is when got holds an
    // error, so got.error() is never asked of a value.
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(ReplaceHostTest, UnparsableAddressFailsWithoutEchoingIt) {
  struct Case {
    std::string url, want;
  };
  // Several inputs carry a word such as secret and want is compared whole, so any echo of the
  // address in the message would fail its case.
  const Case cases[] = {
      {":secret/x", "parse url: missing protocol scheme"},
      {"http://old/a\x01?token=secret", "parse url: invalid control character in URL"},
      {"http://old/a\n", "parse url: invalid control character in URL"},
      {"http://old/%zz", "parse url: invalid URL escape"},
      {"http://old/a%2", "parse url: invalid URL escape"},
      {"http://old/a#%g0", "parse url: invalid URL escape"},
      {"1http:secret", "parse url: first path segment in URL cannot contain colon"},
      {"http://old:port/a", "parse url: invalid port \":port\" after host"},
      {"http://[::1/a", "parse url: missing ']' in host"},
      {"http://[::1]x/a", "parse url: invalid port \"x\" after host"},
  };
  for (const auto& c : cases) {
    auto got = ReplaceHost(c.url, "h");
    // Likewise *got is only streamed when the assertion fails, which is when got holds a value.
    ASSERT_FALSE(got) << c.url << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace internal::util
