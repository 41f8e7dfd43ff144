/*
 * Tests the text side of the route script: turning a RouteConfig into a "route add" line, reading
 * such lines back into routes and a default, parsing the kernel's route table, comparing routes,
 * building "route del" lines and keeping one default line at a script's end. Each test feeds
 * literal text or structs and compares exact strings or structs, so a change in spacing or token
 * order of the produced lines breaks them.
 */
#include "internal/network/common/route_text.h"

#include <gtest/gtest.h>

namespace internal::network::common {
namespace {

// Stands in for the host's card list: only eth0 and eth1 exist, which is why the eth7 case yields
// no line.
bool hostCard(std::string_view name) { return name == "eth0" || name == "eth1"; }

TEST(RouteLineTest, CommandTable) {
  struct Case {
    RouteConfig route;
    std::string line;  // "": ignored
  };
  const Case cases[] = {
      {{.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.2.3"},
       "route add -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1 || :"},
      {{.Net = "eth1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.2.3"},
       "route add -net 10.1.0.0 netmask 255.255.0.0 eth1 || :"},
      {{.Gateway = "10.0.0.1", .Type = "host", .Host = "10.2.0.9"},
       "route add -host 10.2.0.9 gw 10.0.0.1 || :"},
      {{.Net = "eth0", .Type = "host", .Host = "10.2.0.9"},
       "route add -host 10.2.0.9 dev eth0 || :"},
      // The gateway wins over the card.
      {{.Gateway = "10.0.0.1", .Net = "eth0", .Type = "host", .Host = "10.2.0.9"},
       "route add -host 10.2.0.9 gw 10.0.0.1 || :"},
      {{.Gateway = "10.0.0.1", .Netmask = "255.255.255.255", .Type = "net", .Host = "10.1.2.3"},
       "route add -net 10.1.2.3 netmask 255.255.255.255 gw 10.0.0.1 || :"},
      // Missing items, bad masks, unknown types and cards the host lacks.
      {{.Gateway = "10.0.0.1", .Type = "net", .Host = "10.1.2.3"}, ""},
      {{.Gateway = "10.0.0.1", .Netmask = "255.0.255.0", .Type = "net", .Host = "10.1.2.3"}, ""},
      {{.Gateway = "10.0.0.1", .Netmask = "0.0.0.0", .Type = "net", .Host = "10.1.2.3"}, ""},
      {{.Type = "host", .Host = "10.2.0.9"}, ""},
      {{.Gateway = "10.0.0.1", .Type = "", .Host = "10.2.0.9"}, ""},
      {{.Gateway = "10.0.0.1", .Type = "gw", .Host = "10.2.0.9"}, ""},
      {{.Net = "eth7", .Type = "host", .Host = "10.2.0.9"}, ""},
      // What could change the shell line never reaches it.
      {{.Gateway = "10.0.0.1; reboot", .Type = "host", .Host = "10.2.0.9"}, ""},
      {{.Net = "eth0;reboot", .Type = "host", .Host = "10.2.0.9"}, ""},
      {{.Gateway = "10.0.0.1", .Type = "host", .Host = "10.2.0.9 || reboot"}, ""},
      {{.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "$(reboot)"}, ""},
      {{.Gateway = "10.0.0.1", .Netmask = "255.255.0.0`reboot`", .Type = "net", .Host = "10.1.0.0"},
       ""},
  };
  for (const auto& c : cases) {
    // The streamed host and type name the failing case, since the table has no case names.
    EXPECT_EQ(RouteLine(c.route, hostCard), c.line) << c.route.Host << " " << c.route.Type;
  }
}

TEST(RouteScriptTextTest, TokenWalk) {
  const std::string script =
      "route add -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1 || :\n"
      "  ROUTE ADD -net 10.3.0.0   netmask 255.255.0.0 ETH1 || :  \n"
      "route add -host 10.2.0.9 dev eth0 || :\n"
      "route add default gw 10.0.0.254 || :\n"
      "route add -host 10.2.0.8 netmask\n"
      "route add gw 10.0.0.1 || :\n"
      "route add default gw 10.0.0.253 || :\n";
  ScriptRoutes r = ParseRouteLines(script);
  const std::vector<RouteConfig> want = {
      {.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.0.0"},
      {.Net = "eth1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.3.0.0"},
      {.Net = "eth0", .Type = "host", .Host = "10.2.0.9"},
      {.Type = "host", .Host = "10.2.0.8"},
  };
  EXPECT_EQ(r.routes, want);
  EXPECT_EQ(r.def, (RouteConfig{.Gateway = "10.0.0.253", .Type = "gw"}));
  // A gateway inside a host route is no default, and "default gw" with no address leaves the
  // default empty.
  EXPECT_EQ(ParseRouteLines("route add -host 10.2.0.9 gw 10.0.0.1\n").def, RouteConfig{});
  EXPECT_EQ(ParseRouteLines("route add default gw\n").def, RouteConfig{});
}

TEST(RouteScriptTextTest, DefaultGatewayOfFirstLine) {
  EXPECT_EQ(DefaultGatewayOf("route add default gw 10.0.0.254 || :\n"), "10.0.0.254");
  EXPECT_EQ(DefaultGatewayOf("route add default gw 10.0.0.254\n"), "10.0.0.254");
  EXPECT_EQ(
      DefaultGatewayOf("route add default gw 10.0.0.1 || :\nroute add default gw 10.0.0.2 || :\n"),
      "10.0.0.1");
  EXPECT_EQ(DefaultGatewayOf("route add default gw\n"), "");
}

TEST(RouteScriptTextTest, KernelTable) {
  const std::string out =
      "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
      "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 veth0\n"
      "\n"
      "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 veth0\n"
      "short line\n";
  // The header, the blank line and the two-word line give no row, so only the two full rows
  // remain. Columns map in table order onto the named fields.
  auto rows = ParseRouteTable(out, "route -n | tail -n +2");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (RouteState{.Destination = "0.0.0.0",
                                 .Flags = "UG",
                                 .Gateway = "10.0.0.1",
                                 .GenMask = "0.0.0.0",
                                 .IFace = "veth0",
                                 .Metric = "0",
                                 .Ref = "0",
                                 .Use = "0"}));
  EXPECT_EQ(rows[1].Destination, "10.0.0.0");
  EXPECT_EQ(rows[1].GenMask, "255.255.255.0");
}

// Routes match only on their full fields, card names compare case-sensitively ("ETH0" is not
// "eth0"), and a route with neither gateway nor card never matches, not even itself.
TEST(RouteScriptTextTest, SameRoute) {
  const RouteConfig a{
      .Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.0.0"};
  RouteConfig b = a;
  EXPECT_TRUE(SameRoute(a, b));
  b.Gateway = "10.0.0.2";
  EXPECT_FALSE(SameRoute(a, b));
  const RouteConfig c{.Net = "eth0", .Type = "host", .Host = "10.2.0.9"};
  EXPECT_TRUE(SameRoute(c, c));
  RouteConfig upper = c;
  upper.Net = "ETH0";
  EXPECT_FALSE(SameRoute(upper, c));
  EXPECT_FALSE(SameRoute(RouteConfig{.Type = "host", .Host = "10.2.0.9"},
                         RouteConfig{.Type = "host", .Host = "10.2.0.9"}));
}

TEST(RouteScriptTextTest, DeleteCommandOnlyFromCheckedTokens) {
  EXPECT_EQ(
      DeleteCommand(
          {.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.1.0.0"}),
      "route del -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1");
  // A host route through a card is deleted by host alone, with no "dev" part.
  EXPECT_EQ(DeleteCommand({.Net = "eth0", .Type = "host", .Host = "10.2.0.9"}),
            "route del -host 10.2.0.9");
  // Tokens of a script someone edited by hand.
  EXPECT_EQ(DeleteCommand({.Gateway = "10.0.0.1;reboot", .Type = "host", .Host = "10.2.0.9"}), "");
  EXPECT_EQ(DeleteCommand({.Gateway = "10.0.0.1", .Type = "host", .Host = "`reboot`"}), "");
  EXPECT_EQ(DeleteCommand({.Gateway = "10.0.0.1", .Type = "gw", .Host = "10.2.0.9"}), "");
}

TEST(RouteScriptTextTest, ExactlyOneDefaultLineLast) {
  const std::string script =
      "#!/bin/sh -e\n\nroute add default gw 10.0.0.9 || :\n"
      "route add -host 10.2.0.9 dev eth0 || :\nroute add default gw 10.0.0.8 || :\n";
  const std::string once = WithDefaultLine(script, DefaultLine("10.0.0.1"));
  EXPECT_EQ(once,
            "#!/bin/sh -e\n\nroute add -host 10.2.0.9 dev eth0 || :\n"
            "route add default gw 10.0.0.1 || :\n");
  // Applying it again changes nothing.
  EXPECT_EQ(WithDefaultLine(once, DefaultLine("10.0.0.1")), once);
  EXPECT_EQ(WithDefaultLine("#!/bin/sh -e\n\n", DefaultLine("10.0.0.1")),
            "#!/bin/sh -e\n\nroute add default gw 10.0.0.1 || :\n");
}

}  // namespace
}  // namespace internal::network::common
