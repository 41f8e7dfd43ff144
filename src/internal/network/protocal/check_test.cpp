/*
 * Table-driven tests for the checks in check.cpp. Each table pairs an input with its expected
 * result, and each expectation streams the input so a failure names it. The request cases build a
 * NetworkConfig through small helpers that each fill one part: a card, a route, a kernel row or
 * the DNS list. They then compare CheckRequest's error message with the expected text, where an
 * empty string means the request passes.
 */
#include "internal/network/protocal/check.h"

#include <gtest/gtest.h>

namespace internal::network::protocal {
namespace {

TEST(CheckTest, IPv4IsStrict) {
  for (const char* ok : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.1.10"}) {
    EXPECT_TRUE(IsIPv4(ok)) << ok;
  }
  // These are refused for a leading zero, a missing or extra part, a value above 255, surrounding
  // blanks, appended shell text, IPv6, hexadecimal or a prefix suffix.
  for (const char* bad : {"", "10.0.0", "10.0.0.1.2", "010.0.0.1", "10.0.0.256", " 10.0.0.1",
                          "10.0.0.1 ", "10.0.0.1;reboot", "::1", "0x0a.0.0.1", "1.2.3.4/24"}) {
    EXPECT_FALSE(IsIPv4(bad)) << bad;
  }
}

TEST(CheckTest, MasksAreContiguous) {
  struct Case {
    const char* mask;
    int prefix;  // -1: refused
  };
  const Case cases[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1},
                        {"255.255.240.0", 20}, {"0.0.0.0", -1},         {"255.0.255.0", -1},
                        {"255.255.255.1", -1}, {"255.255.255", -1}};
  for (const auto& c : cases) {
    auto mask = ParseMask(c.mask);
    if (c.prefix < 0) {
      EXPECT_FALSE(mask) << c.mask;
    } else {
      ASSERT_TRUE(mask) << c.mask;
      EXPECT_EQ(PrefixLength(*mask), c.prefix) << c.mask;
    }
  }
}

TEST(CheckTest, CidrPrefixes) {
  struct Case {
    const char* cidr;
    const char* address;  // nullptr: refused
    const char* netmask;
  };
  // The prefix may have at most three digits. That is why "/008" is read as 8 while "/0024" is
  // refused. Signs and blanks fail the digit check, and "/33" and "/129" exceed their family's
  // limit.
  const Case cases[] = {
      {"10.0.0.1/24", "10.0.0.1", "255.255.255.0"},
      {"10.0.0.1/32", "10.0.0.1", "255.255.255.255"},
      {"10.0.0.1/0", "10.0.0.1", "0.0.0.0"},
      {"10.0.0.1/008", "10.0.0.1", "255.0.0.0"},
      {"fe80::1/64", "fe80::1", "ffffffffffffffff0000000000000000"},
      {"10.0.0.1/-1", nullptr, nullptr},
      {"10.0.0.1/33", nullptr, nullptr},
      {"10.0.0.1/-0", nullptr, nullptr},
      {"10.0.0.1/+8", nullptr, nullptr},
      {"10.0.0.1/0024", nullptr, nullptr},
      {"10.0.0.1/", nullptr, nullptr},
      {"10.0.0.1/2 4", nullptr, nullptr},
      {"10.0.0.1", nullptr, nullptr},
      {"fe80::1/129", nullptr, nullptr},
      {"fe80::1/-64", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto cidr = ParseCidr(c.cidr);
    if (c.address == nullptr) {
      ASSERT_FALSE(cidr) << c.cidr;
      // The error text holds the whole input as given.
      EXPECT_EQ(cidr.error().Message(), std::string("invalid CIDR address: ") + c.cidr);
      continue;
    }
    ASSERT_TRUE(cidr) << c.cidr;
    EXPECT_EQ(cidr->address, c.address) << c.cidr;
    EXPECT_EQ(cidr->netmask, c.netmask) << c.cidr;
  }
}

TEST(CheckTest, CardNames) {
  // "abcdefghijklmno" is 15 characters, the longest allowed, and the 16-character name in the bad
  // list is refused.
  for (const char* ok : {"eth0", "enp0s3", "veth-a.1", "br_0", "abcdefghijklmno"}) {
    EXPECT_TRUE(ValidCardName(ok)) << ok;
  }
  for (const char* bad :
       {"", "abcdefghijklmnop", "eth0;reboot", "eth 0", "$(id)", "eth0/..", "eth0\n", "eth:0"}) {
    EXPECT_FALSE(ValidCardName(bad)) << bad;
  }
}

// The card map is emplaced first so that its optional holds a value before the card is inserted.
NetworkConfig withCard(const std::string& name, IPConfig card) {
  NetworkConfig r;
  r.IPView.Config.emplace();
  (*r.IPView.Config)[name] = std::move(card);
  return r;
}

NetworkConfig withRoute(RouteConfig route) {
  NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{std::move(route)};
  return r;
}

// A row of the kernel's table as a view shows it, sent back with a change.
NetworkConfig withRouteRow(std::string iface) {
  // Only State is set, and Config stays empty, so CheckRequest never looks at these rows. Every
  // name passed in is expected to pass.
  NetworkConfig r;
  r.RouteView.State = {RouteState{.Destination = "0.0.0.0", .IFace = std::move(iface)}};
  return r;
}

NetworkConfig withDns(std::vector<std::string> servers) {
  NetworkConfig r;
  r.DnsView.Config = std::move(servers);
  return r;
}

TEST(CheckTest, RequestsAreCheckedValueByValue) {
  const std::set<std::string> cards = {"eth0", "eth1"};
  const IPConfig good{.Address = "192.168.1.10",
                      .Netmask = "255.255.255.0",
                      .Type = "static",
                      .Gateway = "192.168.1.1"};
  // This copies the good static card, applies one change and puts it on eth0, so each failing case
  // differs by a single field.
  auto bad = [&](auto change) {
    IPConfig c = good;
    change(c);
    return withCard("eth0", c);
  };
  // This is a request whose only content is a default gateway, checked even without a route list.
  NetworkConfig default_gw;
  default_gw.RouteView.Default = {.Gateway = "10.0.0.1 || reboot", .Type = "gw"};
  struct Case {
    NetworkConfig request;
    std::string error;  // "" passes
  };
  // The passing cases show that a dhcp card needs no address, an empty DNS entry is allowed, and a
  // route's card only needs a valid name. The failing cases expect the first bad value's message,
  // with names quoted and a newline escaped.
  const Case cases[] = {
      {NetworkConfig{}, ""},
      {withCard("eth0", good), ""},
      {withCard("eth1", IPConfig{.Type = "dhcp"}), ""},
      {withDns({"8.8.8.8", ""}), ""},
      {withRoute(
           {.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.0.0"}),
       ""},
      {withRoute({.Net = "eth1", .Type = "host", .Host = "10.2.0.9"}), ""},
      {withCard("eth9", good), "card \"eth9\": \"eth9\" is not a card of this host"},
      {withCard("eth0;reboot", good), "card \"eth0;reboot\": invalid card name \"eth0;reboot\""},
      {bad([](IPConfig& c) { c.Address = "192.168.1.010"; }),
       "card \"eth0\": address \"192.168.1.010\" is not an IPv4 address"},
      {bad([](IPConfig& c) { c.Netmask = "255.0.255.0"; }),
       "card \"eth0\": netmask \"255.0.255.0\" is not a contiguous IPv4 mask"},
      {bad([](IPConfig& c) { c.Gateway = "192.168.1.1\nreboot"; }),
       "card \"eth0\": gateway \"192.168.1.1\\nreboot\" is not an IPv4 address"},
      {bad([](IPConfig& c) { c.Address = ""; }),
       "card \"eth0\": a static card needs an address and a netmask"},
      {withDns({"8.8.8.8; reboot"}), "dns: server \"8.8.8.8; reboot\" is not an IPv4 address"},
      // Whether a route's card is one of the host's is the back end's to
      // tell: a route the host holds already may go through one gone since.
      {withRoute({.Net = "lo", .Type = "host", .Host = "10.2.0.9"}), ""},
      {withRoute({.Net = "tun0", .Type = "host", .Host = "10.2.0.9"}), ""},
      {withRoute({.Gateway = "10.0.0.1", .Netmask = "0.0.0.0", .Type = "net", .Host = "10.1.0.0"}),
       "route 0: netmask \"0.0.0.0\" is not a contiguous IPv4 mask"},
      {withRoute({.Gateway = "10.0.0.1", .Type = "host", .Host = "$(reboot)"}),
       "route 0: host \"$(reboot)\" is not an IPv4 address"},
      // The kernel's rows of a view sent back are ignored, whatever they
      // name: a blackhole route, a tun gone since, lo.
      {withRouteRow("eth0"), ""},
      {withRouteRow(""), ""},
      {withRouteRow("*"), ""},
      {withRouteRow("tun0"), ""},
      {withRouteRow("lo"), ""},
      {withRouteRow("eth0;id"), ""},
      // A route to add through "*" is checked.
      {withRoute({.Net = "*", .Type = "host", .Host = "10.2.0.9"}),
       "route 0: invalid card name \"*\""},
      {default_gw, "default route: gateway \"10.0.0.1 || reboot\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    platform::Error err = CheckRequest(c.request, cards);
    // A passing request yields an error whose message is empty, matching the "" in the table.
    EXPECT_EQ(err.Message(), c.error);
  }
}

}  // namespace
}  // namespace internal::network::protocal
