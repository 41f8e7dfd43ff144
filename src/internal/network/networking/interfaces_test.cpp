/*
 * Tests the interfaces-file helpers against kFile, a sample that mixes look-alike names (eth01
 * before eth0), a tab-separated option, a comment inside a stanza, an inet6 stanza for the same
 * card, a bridge and a VLAN. The CardConfig cases check whole-name matching and where a stanza
 * ends. The checkStaticIpConfig cases check strict address and mask parsing. The RewriteInterfaces
 * cases compare whole output text, so anything kept, dropped or moved shows up as a diff.
 */
#include "internal/network/networking/interfaces.h"

#include <gtest/gtest.h>

namespace internal::network::networking {
namespace {

// eth0's stanza holds every managed option plus a comment and two unmanaged options, so one
// rewrite exercises each rule.
const std::string kFile =
    "# The loopback network interface\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth01\n"
    "iface eth01 inet static\n"
    "    address 10.1.0.5\n"
    "    netmask 255.255.0.0\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "\taddress\t192.168.1.10\n"
    "    netmask 255.255.255.0\n"
    "    # the old router\n"
    "    gateway 192.168.1.1\n"
    "    broadcast 192.168.1.255\n"
    "    dns-nameservers 192.168.1.53 8.8.8.8\n"
    "    post-up route add -net 10.9.0.0/16 gw 192.168.1.2\n"
    "\n"
    "iface eth0 inet6 static\n"
    "    address fd00::10/64\n"
    "\n"
    "auto br0\n"
    "iface br0 inet static\n"
    "    bridge_ports eth1\n"
    "    address 172.16.0.1\n"
    "    netmask 255.255.255.0\n"
    "\n"
    "auto eth0.100\n"
    "iface eth0.100 inet manual\n"
    "    vlan-raw-device eth0\n";

TEST(CardConfigTest, TheStanzaOfTheCardNamedWhole) {
  const auto lines = ConfigLines(kFile);
  struct Case {
    std::string card;
    IPConfig want;
  };
  const Case cases[] = {
      // eth01 comes first and is not eth0; tabs split like blanks; the
      // inet6 stanza is not read.
      {"eth0",
       {.Address = "192.168.1.10",
        .Netmask = "255.255.255.0",
        .Type = "static",
        .Gateway = "192.168.1.1"}},
      {"eth01", {.Address = "10.1.0.5", .Netmask = "255.255.0.0", .Type = "static"}},
      {"br0", {.Address = "172.16.0.1", .Netmask = "255.255.255.0", .Type = "static"}},
      {"eth0.100", {.Type = "manual"}},
      {"lo", {.Type = "loopback"}},
      {"eth", {}},
      {"eth2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CardConfig(lines, c.card), c.want) << c.card;

  const std::vector<std::string> odd = ConfigLines(
      "iface eth0 inet static\naddress 10.0.0.5/24\ngateway 10.0.0.1\n"
      "iface eth1 inet static hotplug\naddress 10.1.0.5\n"
      "iface eth2 inet dhcp\nauto eth3\naddress 10.3.0.5\n");
  // The mask comes from /24 because no netmask line is given.
  EXPECT_EQ(CardConfig(odd, "eth0"), (IPConfig{.Address = "10.0.0.5",
                                               .Netmask = "255.255.255.0",
                                               .Type = "static",
                                               .Gateway = "10.0.0.1"}));
  // Five fields give an empty config, not a partial one.
  EXPECT_EQ(CardConfig(odd, "eth1"), IPConfig{});
  // The stanza ends where the next one begins.
  EXPECT_EQ(CardConfig(odd, "eth2"), IPConfig{.Type = "dhcp"});
}

TEST(CardConfigTest, ConfigLinesDropEmptyAndCommentLines) {
  // The indented comment shows trimming happens before the "#" test, and the last line is read
  // without a final newline.
  EXPECT_EQ(ConfigLines("  # c\n\n  auto lo  \n#x\niface lo inet loopback"),
            (std::vector<std::string>{"auto lo", "iface lo inet loopback"}));
}

TEST(CheckStaticTest, OnlyStrictAddressesAndMasks) {
  struct Case {
    IPConfig card;
    bool ok;
  };
  // These reject a 256 octet, a non-contiguous mask, a leading zero in "010", an empty address and
  // any type but "static".
  const Case cases[] = {
      {{.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Type = "static"}, true},
      {{.Address = "192.168.1.10", .Netmask = "255.255.255.256", .Type = "static"}, false},
      {{.Address = "192.168.1.10", .Netmask = "255.0.255.0", .Type = "static"}, false},
      {{.Address = "192.168.1.010", .Netmask = "255.255.255.0", .Type = "static"}, false},
      {{.Address = "", .Netmask = "255.255.255.0", .Type = "static"}, false},
      {{.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Type = "dhcp"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkStaticIpConfig(c.card), c.ok) << c.card.Address << "/" << c.card.Netmask;
  }
}

TEST(RewriteInterfacesTest, OnlyTheNamedStanzasChange) {
  // The gateway's blanks check that stanza() trims it.
  const std::map<std::string, IPConfig> cards = {{"eth0",
                                                  {.Address = "10.20.0.9",
                                                   .Netmask = "255.255.255.0",
                                                   .Type = "static",
                                                   .Gateway = " 10.20.0.1 "}}};
  // Only eth0's inet stanza changes: the old gateway and broadcast go, the comment moves below the
  // new gateway, the other options keep their order, eth01 and the inet6 stanza are untouched, and
  // no auto line is added because "auto eth0" exists.
  EXPECT_EQ(RewriteInterfaces(kFile, cards, true),
            "# The loopback network interface\n"
            "auto lo\n"
            "iface lo inet loopback\n"
            "\n"
            "auto eth01\n"
            "iface eth01 inet static\n"
            "    address 10.1.0.5\n"
            "    netmask 255.255.0.0\n"
            "\n"
            "auto eth0\n"
            "iface eth0 inet static\n"
            "    address 10.20.0.9\n"
            "    netmask 255.255.255.0\n"
            "    gateway 10.20.0.1\n"
            "    # the old router\n"
            "    dns-nameservers 192.168.1.53 8.8.8.8\n"
            "    post-up route add -net 10.9.0.0/16 gw 192.168.1.2\n"
            "\n"
            "iface eth0 inet6 static\n"
            "    address fd00::10/64\n"
            "\n"
            "auto br0\n"
            "iface br0 inet static\n"
            "    bridge_ports eth1\n"
            "    address 172.16.0.1\n"
            "    netmask 255.255.255.0\n"
            "\n"
            "auto eth0.100\n"
            "iface eth0.100 inet manual\n"
            "    vlan-raw-device eth0\n");

  // To DHCP: the address options go, the others stay; a card without a
  // stanza gets one, and its auto line, at the end.
  const std::map<std::string, IPConfig> dhcp = {{"eth01", {.Type = "dhcp"}},
                                                {"eth1", {.Type = ""}}};
  // eth1's empty type is written as DHCP.
  const std::string out = RewriteInterfaces(kFile, dhcp, true);
  // The blank line after eth01's stanza survives, showing the span stopped at the last option.
  EXPECT_NE(out.find("auto eth01\niface eth01 inet dhcp\n\nauto eth0\n"), std::string::npos) << out;
  // eth1 follows one blank line and gets its own auto line because none names it.
  EXPECT_TRUE(out.ends_with("    vlan-raw-device eth0\n\nauto eth1\niface eth1 inet dhcp\n"))
      << out;
  // A static card without a usable gateway gets no gateway line.
  const std::string no_gw = RewriteInterfaces("allow-hotplug eth1\niface eth1 inet dhcp",
                                              {{"eth1",
                                                {.Address = "10.0.0.5",
                                                 .Netmask = "255.0.0.0",
                                                 .Type = "static",
                                                 .Gateway = "10.0.0.999"}}},
                                              false);
  EXPECT_EQ(no_gw,
            "allow-hotplug eth1\niface eth1 inet static\n    address 10.0.0.5\n"
            "    netmask 255.0.0.0\n");
}

TEST(RewriteInterfacesTest, AnEmptyFileStartsWithTheLoopback) {
  const std::map<std::string, IPConfig> cards = {{"eth0",
                                                  {.Address = "10.0.0.5",
                                                   .Netmask = "255.255.255.0",
                                                   .Type = "static",
                                                   .Gateway = "10.0.0.1"}}};
  const std::string stanza =
      "auto eth0\niface eth0 inet static\n    address 10.0.0.5\n    netmask 255.255.255.0\n"
      "    gateway 10.0.0.1\n";
  // The source line appears only with source_dir.
  EXPECT_EQ(RewriteInterfaces("", cards, true),
            "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback\n\n" + stanza);
  // Whitespace alone counts as an empty file.
  EXPECT_EQ(RewriteInterfaces(" \n", cards, false), "auto lo\niface lo inet loopback\n\n" + stanza);
  // The same request again changes nothing more.
  const std::string once = RewriteInterfaces(kFile, cards, true);
  // A second pass finds the stanza and auto line the first wrote, so the text stays the same.
  EXPECT_EQ(RewriteInterfaces(once, cards, true), once);
}

}  // namespace
}  // namespace internal::network::networking
