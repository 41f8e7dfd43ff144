/*
 * Checks the text functions of document.h against fixed inputs: netplan get output, generated
 * netplan documents, the choice of target file, resolved.conf rewriting and parsing, and
 * resolvectl status. Two document tests also write their result under a temporary root and run the
 * real netplan generator on it. They then look for the expected lines in the networkd files it
 * makes, so they need the netplan tool installed. The resolved.conf tests run each rewrite twice
 * to show that the second pass changes nothing.
 */
#include "internal/network/netplan/document.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace internal::network::netplan {
namespace {

namespace fs = std::filesystem;
using tests::support::ReadFile;

TEST(NetplanConfigTest, ReadsNetplanGet) {
  // As "netplan get" prints a host with a static, a DHCP, a broken and a
  // routed card.
  const std::string out = R"(network:
  version: 2
  ethernets:
    eth0:
      addresses:
      - "192.168.1.10/24"
      - "10.9.0.1/16"
      nameservers:
        addresses:
        - 8.8.8.8
      dhcp4: false
      routes:
      - to: "10.0.0.0/8"
        via: "192.168.1.2"
      - to: "default"
        via: "192.168.1.1"
    eth1:
      dhcp4: true
    eth2:
      addresses:
      - "not-an-address"
    eth3:
      addresses:
      - "bad/24"
      - "fd00::5/64"
      gateway6: "fd00::1"
    eth4:
      dhcp6: true
      gateway4: "10.0.0.1"
    eth5:
      dhcp4: false
    lo:
      addresses:
      - "127.0.0.1/8"
)";
  auto cards = ParseNetplanConfig(out);
  ASSERT_TRUE(cards) << cards.error().Message();
  // eth3's /64 IPv6 prefix comes back as a mask of 32 hex digits, with the gateway6 value as its
  // gateway.
  const std::map<std::string, IPConfig> want = {
      {"eth0",
       {.Address = "192.168.1.10",
        .Netmask = "255.255.255.0",
        .Type = "static",
        .Gateway = "192.168.1.1"}},
      {"eth1", {.Type = "dhcp"}},
      {"eth3",
       {.Address = "fd00::5",
        .Netmask = "ffffffffffffffff0000000000000000",
        .Type = "static",
        .Gateway = "fd00::1"}},
      {"eth4", {.Type = "dhcp", .Gateway = "10.0.0.1"}},
  };
  EXPECT_EQ(*cards, want);

  // No ethernets at all is a success with no cards, not a failure.
  auto none = ParseNetplanConfig("network:\n  version: 2\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ParseNetplanConfig("network: [unclosed"));
  // "maybe" is no boolean, so the as<bool> throw turns the whole parse into a failure.
  EXPECT_FALSE(ParseNetplanConfig("network:\n  ethernets:\n    eth0:\n      dhcp4: maybe\n"));
}

// Writes text as root/etc/netplan/01-netcfg.yaml and runs netplan's own
// generator on that root; returns the networkd file made for card.
std::string generated(const fs::path& root, const std::string& text, const std::string& card) {
  fs::create_directories(root / "etc/netplan");
  const fs::path file = root / "etc/netplan/01-netcfg.yaml";
  std::ofstream(file) << text;
  // The file is made readable by its owner only, as updateIpConfig writes it with 0600.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The generator is pointed at root with --root-dir, so the networkd files land under
  // root/run/systemd/network, which is the path read back below.
  tests::support::Process p({"netplan", "generate", "--root-dir", root.string()}, {}, root);
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stderr();
  return ReadFile(root / ("run/systemd/network/10-netplan-" + card + ".network"));
}

TEST(NetplanDocumentTest, StaticAndDhcpCardsPassNetplan) {
  tests::support::TempDir dir("netplan_doc_");
  const std::map<std::string, IPConfig> cards = {
      {"eth0", {.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Type = "static"}},
      {"eth1", {.Type = "dhcp"}},
      // Its own gateway, inside its subnet.
      {"eth2",
       {.Address = "10.0.0.5", .Netmask = "255.0.0.0", .Type = "static", .Gateway = "10.0.0.1"}},
  };
  const std::string doc = NetplanDocument(cards, "192.168.1.1", {" 1.1.1.1 ", "9.9.9.9"}, "");
  EXPECT_EQ(doc, R"(network:
  ethernets:
    eth0:
      dhcp4: false
      dhcp6: false
      addresses:
        - 192.168.1.10/24
      nameservers:
        addresses:
          - 1.1.1.1
        search:
          - 1.2.4.8
      routes:
        - to: default
          via: 192.168.1.1
    eth1:
      dhcp4: true
      dhcp6: true
      addresses: []
      nameservers:
        addresses: []
        search: []
    eth2:
      dhcp4: false
      dhcp6: false
      addresses:
        - 10.0.0.5/8
      nameservers:
        addresses:
          - 1.1.1.1
        search:
          - 1.2.4.8
      routes:
        - to: default
          via: 10.0.0.1
  version: 2
)");
  const std::string eth0 = generated(dir.path(), doc, "eth0");
  EXPECT_NE(eth0.find("Address=192.168.1.10/24"), std::string::npos) << eth0;
  EXPECT_NE(eth0.find("Gateway=192.168.1.1"), std::string::npos) << eth0;
  EXPECT_NE(eth0.find("DNS=1.1.1.1"), std::string::npos) << eth0;
  // The generator already ran on the whole document for eth0, so eth1's file is simply read.
  const std::string eth1 = ReadFile(dir.path() / "run/systemd/network/10-netplan-eth1.network");
  EXPECT_NE(eth1.find("DHCP=yes"), std::string::npos) << eth1;
}

TEST(NetplanDocumentTest, DefaultRouteOnlyInsideTheCardsSubnet) {
  const std::map<std::string, IPConfig> cards = {
      {"eth0", {.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Type = "static"}},
      {"eth1",
       {.Address = "10.0.0.5",
        .Netmask = "255.255.255.0",
        .Type = "static",
        .Gateway = "10.0.1.1"}},
  };
  // No gateway anywhere: no route at all, never an empty "via"; and the
  // second default DNS server without a usable first entry.
  const std::string none = NetplanDocument(cards, "", {"not-a-server"}, "");
  EXPECT_EQ(none.find("routes"), std::string::npos) << none;
  EXPECT_EQ(none.find("via"), std::string::npos) << none;
  EXPECT_NE(none.find("addresses:\n          - 8.8.8.8"), std::string::npos) << none;

  // eth1's own gateway lies outside its subnet; the handed-in one fits eth0 only.
  const std::string doc = NetplanDocument(cards, "192.168.1.1", {}, "");
  EXPECT_NE(doc.find("via: 192.168.1.1"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("10.0.1.1"), std::string::npos) << doc;
  // find and rfind agreeing means "via" appears exactly once, eth0's.
  EXPECT_EQ(doc.find("via"), doc.rfind("via")) << doc;
}

TEST(NetplanDocumentTest, KeepsTheCardsTheRequestDoesNotName) {
  tests::support::TempDir dir("netplan_keep_");
  const std::string old =
      R"(# This is the network config written by quarn-server at 2024-01-01 00:00:00
network:
  version: 2
  ethernets:
    eth0:
      dhcp4: true
    wan0:
      match:
        macaddress: "52:54:00:12:34:56"
      set-name: wan0
      addresses: ["172.16.0.2/24"]
      optional: true
)";
  const std::map<std::string, IPConfig> cards = {
      {"eth0", {.Address = "192.168.1.10", .Netmask = "255.255.255.0", .Type = "static"}},
      {"eth9", {.Address = "", .Netmask = "", .Type = "static"}},
      {"eth8", {.Address = "192.168.1.300", .Netmask = "255.255.255.0", .Type = "static"}},
  };
  const std::string doc = NetplanDocument(cards, "192.168.1.1", {"1.1.1.1"}, old);
  // The kept wan0 entry comes back with its keys in name order and its strings quoted, its values
  // as they were.
  EXPECT_NE(doc.find("    wan0:\n      addresses:\n        - \"172.16.0.2/24\"\n"
                     "      match:\n        macaddress: \"52:54:00:12:34:56\"\n"
                     "      optional: true\n      set-name: wan0\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("192.168.1.10/24"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("eth9"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("eth8"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("dhcp4: true"), std::string::npos) << doc;
  // The generator accepts the kept entry and gives wan0 its old address.
  const std::string wan0 = generated(dir.path(), doc, "wan0");
  EXPECT_NE(wan0.find("Address=172.16.0.2/24"), std::string::npos) << wan0;

  // A file that does not read keeps nothing, and the change is still written.
  EXPECT_NE(NetplanDocument(cards, "", {}, "network: [").find("eth0"), std::string::npos);
}

TEST(NetplanTargetTest, FirstYamlFileInNameOrder) {
  // Name order decides, not the order of the input.
  EXPECT_EQ(NetplanTarget({{"50-cloud-init.yaml"}, {"01-netcfg.yaml"}}), "01-netcfg.yaml");
  // The directory is skipped and ".yml" does not count.
  EXPECT_EQ(NetplanTarget({{"00-dir.yaml", true}, {"10-a.yml"}, {"20-b.yaml"}}), "20-b.yaml");
  EXPECT_EQ(NetplanTarget({}), "00-installer-config.yaml.yaml");
  EXPECT_EQ(NetplanTarget({{"README"}}), "00-installer-config.yaml.yaml");
  // The fallback name is itself found as an ordinary file, so a later write reuses the same file.
  EXPECT_EQ(NetplanTarget({{"00-installer-config.yaml.yaml"}}), "00-installer-config.yaml.yaml");
}

// A resolved.conf in the shipped style, with every setting commented out.
const char* kResolved =
    "#  This file is part of systemd.\n"
    "[Resolve]\n"
    "# Some examples of DNS servers which may be used for DNS= and FallbackDNS=:\n"
    "#DNS=\n"
    "#FallbackDNS=9.9.9.9\n"
    "#Domains=\n";

TEST(ResolvedConfTest, DnsLinesRewrittenAndStable) {
  const std::string two = RewriteResolvedConf(kResolved, {"8.8.8.8", "1.1.1.1"});
  EXPECT_EQ(two,
            "#  This file is part of systemd.\n"
            "[Resolve]\n"
            "# Some examples of DNS servers which may be used for DNS= and FallbackDNS=:\n"
            "DNS=8.8.8.8\n"
            "FallbackDNS=1.1.1.1\n"
            "#Domains=\n");
  EXPECT_EQ(RewriteResolvedConf(two, {"8.8.8.8", "1.1.1.1"}), two);
  EXPECT_EQ(ParseResolvedConf(two), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));

  // One server: the fallback line is commented out with its old value.
  const std::string one = RewriteResolvedConf(two, {"223.5.5.5"});
  EXPECT_NE(one.find("\nDNS=223.5.5.5\n#FallbackDNS=1.1.1.1\n"), std::string::npos) << one;
  EXPECT_EQ(RewriteResolvedConf(one, {"223.5.5.5"}), one);
  // A commented fallback line is not read as a server.
  EXPECT_EQ(ParseResolvedConf(one), std::vector<std::string>{"223.5.5.5"});
}

TEST(ResolvedConfTest, MissingLinesAreAddedUnderResolve) {
  // The missing lines go right after [Resolve], ahead of LLMNR.
  EXPECT_EQ(RewriteResolvedConf("[Resolve]\nLLMNR=no\n", {"8.8.8.8", "1.1.1.1"}),
            "[Resolve]\nDNS=8.8.8.8\nFallbackDNS=1.1.1.1\nLLMNR=no\n");
  EXPECT_EQ(RewriteResolvedConf("", {"8.8.8.8"}), "[Resolve]\nDNS=8.8.8.8\n");
  // With no [Resolve] section, one is appended at the end with both lines under it.
  const std::string added = RewriteResolvedConf("# none\n", {"8.8.8.8", "1.1.1.1"});
  EXPECT_EQ(added, "# none\n[Resolve]\nDNS=8.8.8.8\nFallbackDNS=1.1.1.1\n");
  EXPECT_EQ(RewriteResolvedConf(added, {"8.8.8.8", "1.1.1.1"}), added);
}

TEST(ResolvedConfTest, ConfiguredServers) {
  EXPECT_EQ(ParseResolvedConf("[Resolve]\nDNS=8.8.8.8 8.8.4.4\n FallbackDNS = 1.1.1.1\n"
                              "#DNS=9.9.9.9\nDNS=fd00::1\nDNS=1.2.3.4;reboot\n"),
            (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
}

TEST(ResolvectlTest, GlobalSectionOnly) {
  const std::string status =
      "Global\n"
      "       Protocols: +LLMNR +mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
      "resolv.conf mode: stub\n"
      "Current DNS Server: 8.8.8.8\n"
      "       DNS Servers: 8.8.8.8 8.8.4.4\n"
      "Fallback DNS Servers: 1.1.1.1 fd00::1 $(reboot)\n"
      "\n"
      "Link 2 (eth0)\n"
      "Current DNS Server: 10.0.0.53\n";
  // The Link section after the blank line is never read, and fd00::1 and "$(reboot)" are dropped
  // from the fallback list.
  EXPECT_EQ(ParseResolvectlStatus(status), (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(ParseResolvectlStatus("Global\n  DNS Servers: 8.8.8.8 8.8.4.4\n"),
            (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  // Without a Global line nothing is read at all.
  EXPECT_TRUE(ParseResolvectlStatus("Link 2 (eth0)\nCurrent DNS Server: 10.0.0.53\n").empty());
}

}  // namespace
}  // namespace internal::network::netplan
