// The NetworkManager back end on a pretend host: its files in a temporary
// root, the interfaces the test lists, every command recorded and none that
// changes anything run for real.
#include "internal/network/nm/nm.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/network/common/testing.h"
#include "internal/network/nm/ifcfg.h"
#include "internal/network/protocal/json.h"

namespace internal::network::nm {
namespace {

namespace fs = std::filesystem;
using common::testing::FakeHost;
using protocal::IPConfig;
using protocal::RouteConfig;
using protocal::UpdateResult;
using tests::fakes::RecordingRunner;
using Argv = std::vector<std::string>;

// As a std::string so paths can be built with +; the fake host places it under its temporary root.
const std::string kDir = std::string(kScriptsDir);

constexpr const char* kKernel =
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    100    0        0 eth0\n"
    "10.7.0.0        192.168.1.254   255.255.0.0     UG    100    0        0 eth0\n"
    "10.8.0.0        192.168.1.254   255.255.0.0     UG    100    0        0 eth0\n"
    "10.9.0.0        192.168.1.254   255.255.0.0     UG    100    0        0 eth0\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     100    0        0 eth0\n";

// eth0's route file in the form RouteFileText writes: groups 0 and 1, each ended by a blank line.
// Both routes also appear in kKernel on eth0.
const std::string kRouteEth0 =
    "ADDRESS0=10.9.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=192.168.1.254\n\n"
    "ADDRESS1=10.7.0.0\nNETMASK1=255.255.0.0\nGATEWAY1=192.168.1.254\n\n";

class NmTest : public ::testing::Test {
 protected:
  // Three cards besides loopback: eth0 static with a gateway, eth1 DHCP from its ifcfg file, and
  // docker0 added down, with no address and no ifcfg or route file.
  void SetUp() override {
    h_.AddCard("eth0", "");
    h_.AddCard("eth1", "");
    h_.AddCard("docker0", "", "down");
    h_.SetInterfaces({
        {.name = "lo", .up = true, .loopback = true, .addresses = {"127.0.0.1/8"}},
        {.name = "eth0",
         .up = true,
         .mac = {0x52, 0x54, 0x00, 0xab, 0x00, 0x01},
         .addresses = {"fe80::1/64", "192.168.1.10/24"}},
        {.name = "eth1", .up = true, .mac = {0x52, 0x54, 0, 0, 0, 2}, .addresses = {"10.1.0.5/16"}},
        {.name = "docker0", .mac = {2, 0x42, 0, 0, 0, 3}},
    });
    h_.Write(kDir + "/ifcfg-eth0",
             "TYPE=Ethernet\nBOOTPROTO=none\nNAME=eth0\nIPADDR=192.168.1.10\nPREFIX=24\n"
             "GATEWAY=192.168.1.1\nDEFROUTE=yes\n");
    // Has a comment line and no GATEWAY, so eth1's gateway in the view is empty.
    h_.Write(kDir + "/ifcfg-eth1", "# the second card\nBOOTPROTO=dhcp\nNAME=eth1\n");
    h_.Write(kDir + "/route-eth0", kRouteEth0);
    // Begins with "route" but not with "route-", so it is neither read as eth0's routes nor
    // rewritten.
    h_.Write(kDir + "/route6-eth0", "fd00::/64 via fd00::1\n");
    // The comment line is skipped; the two nameserver lines become DNS config and state, in order.
    h_.Write("/etc/resolv.conf",
             "# by NetworkManager\nnameserver 192.168.1.53\nnameserver 8.8.8.8\n");
    h_.fake().Always("route -n | tail -n +2", RecordingRunner::Exited(0, kKernel));
    h_.fake().Always("route -n | grep '^0.0.0.0'", RecordingRunner::Exited(0, "192.168.1.1\n"));
  }

  // Each call constructs a new service over the same fake host, so it sees the files as earlier
  // calls left them.
  std::shared_ptr<protocal::IService> Build() { return h_.Start(NewService); }

  // The programs run directly: every change this back end makes.
  std::vector<Argv> Programs() {
    // Dropping /bin/sh calls removes the kernel and resolv.conf reads, leaving the programs run
    // directly, in call order.
    std::vector<Argv> out;
    for (const auto& c : h_.fake().Calls()) {
      if (c.argv.at(0) != "/bin/sh") out.push_back(c.argv);
    }
    return out;
  }

  FakeHost h_;
};

TEST_F(NmTest, ConstructionAndView) {
  auto view = Build()->GetNetOverview();
  // docker0 appears in state but not in config because it is not enabled. eth0's type is static
  // because BOOTPROTO=none, and eth1's is dhcp.
  const nlohmann::json want = nlohmann::json::parse(R"({
    "ip": {
      "config": {
        "eth0": {"address": "192.168.1.10", "netmask": "255.255.255.0", "type": "static",
                 "gateway": "192.168.1.1"},
        "eth1": {"address": "10.1.0.5", "netmask": "255.255.0.0", "type": "dhcp", "gateway": ""}
      },
      "state": {
        "docker0": {"address": "", "mac": "02:42:00:00:00:03", "netmask": ""},
        "eth0": {"address": "192.168.1.10", "mac": "52:54:00:ab:00:01", "netmask": "255.255.255.0"},
        "eth1": {"address": "10.1.0.5", "mac": "52:54:00:00:00:02", "netmask": "255.255.0.0"}
      }
    },
    "dns": {"config": ["192.168.1.53", "8.8.8.8"], "state": ["192.168.1.53", "8.8.8.8"]},
    "route": {
      "config": [
        {"gateway": "192.168.1.254", "net": "eth0", "netmask": "255.255.0.0", "type": "net",
         "host": "10.9.0.0"},
        {"gateway": "192.168.1.254", "net": "eth0", "netmask": "255.255.0.0", "type": "net",
         "host": "10.7.0.0"}],
      "default": {"gateway": "192.168.1.1", "type": "gw"}
    },
    "reboot": false})");
  // Serialised, then parsed back as unordered JSON, so field order does not affect the comparison.
  nlohmann::json got = nlohmann::json::parse(nlohmann::ordered_json(view).dump());
  // Route state mirrors kKernel's five rows; it is checked by count and then left out of the
  // comparison.
  EXPECT_EQ(got["route"]["state"].size(), 5u);
  got["route"].erase("state");
  EXPECT_EQ(got, want) << got.dump(2);

  // Every card has a route file now; the one there stays as it was.
  for (const char* card : {"eth1", "docker0"}) {
    struct stat st {};
    ASSERT_EQ(::stat(h_.Path(kDir + "/route-" + card).c_str(), &st), 0) << card;
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(h_.Read(kDir + "/route-" + card), "");
  }
  EXPECT_EQ(h_.Read(kDir + "/route-eth0"), kRouteEth0);
  // Construction and the view run no program.
  EXPECT_TRUE(Programs().empty());

  // Each construction reads the host again, into an instance of its own.
  h_.Write(kDir + "/ifcfg-eth1", "NAME=eth1\nBOOTPROTO=static\n");
  auto again = Build();
  EXPECT_EQ(again->GetCardInfo("eth1").Type, "static");
  EXPECT_EQ(view.IPView.Config->at("eth1").Type, "dhcp");
  // An unknown card gives an all-empty IPConfig.
  EXPECT_EQ(again->GetCardInfo("wlan0"), IPConfig{});
  // docker0 sorts before eth0 but is not enabled, so eth0 is the first enabled card.
  EXPECT_EQ(again->GetDefaultIntranetCardInfo().Name, "eth0");
}

// Replacing the scripts directory with a plain file makes every route file creation fail. docker0
// is the first card in name order without a file, so its path is in the error, and NewService
// returns that error.
TEST_F(NmTest, ARouteFileThatCannotBeMadeFailsTheRequestOnly) {
  fs::remove_all(h_.Path(kDir));
  h_.Write(kDir, "not a directory\n");
  auto service = NewService(h_.host());
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(),
            "open " + h_.Path(kDir + "/route-docker0").string() + ": not a directory");
}

// Shows the argv order: each card gets DNS, then addresses, gateway and method (only method for
// DHCP). Every card is edited before any is brought up, cards come up in name order, and
// NetworkManager is restarted last.
TEST_F(NmTest, StaticChangeRunsNmcliWithTheseArgv) {
  auto service = Build();
  protocal::NetworkConfig r;
  r.IPView.Config = std::map<std::string, IPConfig>{
      {"eth0",
       {.Address = "192.168.1.20",
        .Netmask = "255.255.0.0",
        .Type = "static",
        .Gateway = "192.168.1.1"}},
      {"eth1", {.Type = "dhcp"}},
  };
  r.DnsView.Config = std::vector<std::string>{"223.5.5.5", "", "8.8.8.8"};
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = false}));
  EXPECT_EQ(Programs(), (std::vector<Argv>{
                            {"nmcli", "con", "mod", "eth0", "ipv4.dns", "223.5.5.5 8.8.8.8"},
                            {"nmcli", "con", "mod", "eth0", "ipv4.addresses", "192.168.1.20/16"},
                            {"nmcli", "con", "mod", "eth0", "ipv4.gateway", "192.168.1.1"},
                            {"nmcli", "con", "mod", "eth0", "ipv4.method", "manual"},
                            {"nmcli", "con", "mod", "eth1", "ipv4.dns", "223.5.5.5 8.8.8.8"},
                            {"nmcli", "con", "mod", "eth1", "ipv4.method", "auto"},
                            {"nmcli", "c", "up", "eth0"},
                            {"nmcli", "c", "up", "eth1"},
                            {"systemctl", "restart", "NetworkManager"},
                        }));
  // No route list: no route command, no route file touched.
  EXPECT_EQ(h_.Read(kDir + "/route-eth0"), kRouteEth0);
}

TEST_F(NmTest, TheDnsPart) {
  struct Case {
    std::optional<std::vector<std::string>> dns;
    std::string type;
    std::vector<Argv> calls;
  };
  const Case cases[] = {
      // Absent: ipv4.dns stays as it is.
      {std::nullopt, "dhcp", {{"nmcli", "con", "mod", "eth1", "ipv4.method", "auto"}}},
      // Present and empty: emptied.
      {std::vector<std::string>{},
       "dhcp",
       {{"nmcli", "con", "mod", "eth1", "ipv4.dns", ""},
        {"nmcli", "con", "mod", "eth1", "ipv4.method", "auto"}}},
      // "none" is static; any other type changes only the DNS servers.
      {std::nullopt,
       "none",
       {{"nmcli", "con", "mod", "eth1", "ipv4.addresses", "10.1.0.9/16"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", ""},
        {"nmcli", "con", "mod", "eth1", "ipv4.method", "manual"}}},
      {std::vector<std::string>{"1.1.1.1"},
       "manual",
       {{"nmcli", "con", "mod", "eth1", "ipv4.dns", "1.1.1.1"}}},
  };
  // Reboot keeps bring-up and restart out of the calls. The recorder keeps every call across
  // cases, so each case compares only the slice after its starting size.
  for (const auto& c : cases) {
    const size_t before = Programs().size();
    protocal::NetworkConfig r;
    r.IPView.Config = std::map<std::string, IPConfig>{
        {"eth1", {.Address = "10.1.0.9", .Netmask = "255.255.0.0", .Type = c.type}}};
    r.DnsView.Config = c.dns;
    r.Reboot = true;
    EXPECT_EQ(Build()->UpdateNetConfig(r),
              (UpdateResult{.applied = true, .restarted = true, .reboot = true}));
    auto calls = Programs();
    EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<long>(before), calls.end()), c.calls)
        << c.type;
  }
}

TEST_F(NmTest, ARefusedCardIsNeverHalfChanged) {
  auto service = Build();
  protocal::NetworkConfig r;
  // Three separate refusals: a mask ParseMask rejects, a gateway carrying extra text, and a card
  // the host lacks. No program runs, and restarted equals applied because no card changed.
  r.IPView.Config = std::map<std::string, IPConfig>{
      {"eth0", {.Address = "192.168.1.20", .Netmask = "255.255.255.256", .Type = "static"}},
      {"eth1",
       {.Address = "10.1.0.9",
        .Netmask = "255.255.0.0",
        .Type = "static",
        .Gateway = "10.1.0.1;reboot"}},
      {"wlan0", {.Type = "dhcp"}},
  };
  r.DnsView.Config = std::vector<std::string>{"8.8.8.8"};
  // Every card fails: nothing is changed and nothing restarted.
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = false, .restarted = false, .reboot = false}));
  EXPECT_TRUE(Programs().empty());

  // A DNS server that is no address refuses every card.
  r.IPView.Config = std::map<std::string, IPConfig>{{"eth1", {.Type = "dhcp"}}};
  r.DnsView.Config = std::vector<std::string>{"8.8.8.8", "8.8.8.8 -x"};
  EXPECT_FALSE(service->UpdateNetConfig(r).applied);
  EXPECT_TRUE(Programs().empty());

  // nmcli refusing each card: the first failure ends that card.
  h_.fake().Always("nmcli con mod", RecordingRunner::Exited(10));
  r.IPView.Config = std::map<std::string, IPConfig>{
      {"eth0", {.Address = "192.168.1.20", .Netmask = "255.255.255.0", .Type = "static"}},
      {"eth1", {.Type = "dhcp"}}};
  r.DnsView.Config.reset();
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = false, .restarted = false, .reboot = false}));
  EXPECT_EQ(Programs(), (std::vector<Argv>{
                            {"nmcli", "con", "mod", "eth0", "ipv4.addresses", "192.168.1.20/24"},
                            {"nmcli", "con", "mod", "eth1", "ipv4.method", "auto"},
                        }));
}

TEST_F(NmTest, ARebootRestartsNothing) {
  protocal::NetworkConfig r;
  r.IPView.Config = std::map<std::string, IPConfig>{{"eth1", {.Type = "dhcp"}}};
  r.RouteView.Default = RouteConfig{.Gateway = "10.1.0.1", .Type = "gw"};
  r.Reboot = true;
  EXPECT_EQ(Build()->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = true}));
  for (const auto& argv : Programs()) {
    EXPECT_EQ(Argv(argv.begin(), argv.begin() + 3), (Argv{"nmcli", "con", "mod"}));
  }
}

TEST_F(NmTest, TheDefaultGatewayGoesToTheCardWhoseSubnetHoldsIt) {
  struct Case {
    std::optional<std::map<std::string, IPConfig>> cards;
    std::string gateway;
    UpdateResult result;
    std::vector<Argv> calls;
  };
  // eth0 as the view shows it.
  const IPConfig eth0_viewed{.Address = "192.168.1.10",
                             .Netmask = "255.255.255.0",
                             .Type = "static",
                             .Gateway = "192.168.1.1"};
  const Case cases[] = {
      // A gateway-only change brings its card up; staying on eth0, it
      // changes no other card.
      {std::nullopt,
       "192.168.1.254",
       {.applied = true, .restarted = true},
       {{"nmcli", "con", "mod", "eth0", "ipv4.gateway", "192.168.1.254"},
        {"nmcli", "c", "up", "eth0"},
        {"systemctl", "restart", "NetworkManager"}}},
      // Moved to another card, eth0 (which had the default route) gives
      // its gateway up: one default route, not two.
      {std::nullopt,
       "10.1.200.1",
       {.applied = true, .restarted = true},
       {{"nmcli", "con", "mod", "eth1", "ipv4.gateway", "10.1.200.1"},
        {"nmcli", "con", "mod", "eth0", "ipv4.gateway", ""},
        {"nmcli", "c", "up", "eth1"},
        {"nmcli", "c", "up", "eth0"},
        {"systemctl", "restart", "NetworkManager"}}},
      // The subnet a card moves to counts.
      {std::map<std::string, IPConfig>{
           {"eth1", {.Address = "172.16.0.5", .Netmask = "255.255.255.0", .Type = "static"}}},
       "172.16.0.1",
       {.applied = true, .restarted = true},
       {{"nmcli", "con", "mod", "eth1", "ipv4.addresses", "172.16.0.5/24"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", "172.16.0.1"},
        {"nmcli", "con", "mod", "eth1", "ipv4.method", "manual"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", "172.16.0.1"},
        {"nmcli", "con", "mod", "eth0", "ipv4.gateway", ""},
        {"nmcli", "c", "up", "eth1"},
        {"nmcli", "c", "up", "eth0"},
        {"systemctl", "restart", "NetworkManager"}}},
      // The view sent back with the route default moved to the DHCP card:
      // eth0's old gateway, written back with its card, is cleared after.
      {std::map<std::string, IPConfig>{{"eth0", eth0_viewed}, {"eth1", {.Type = "dhcp"}}},
       "10.1.200.1",
       {.applied = true, .restarted = true},
       {{"nmcli", "con", "mod", "eth0", "ipv4.addresses", "192.168.1.10/24"},
        {"nmcli", "con", "mod", "eth0", "ipv4.gateway", "192.168.1.1"},
        {"nmcli", "con", "mod", "eth0", "ipv4.method", "manual"},
        {"nmcli", "con", "mod", "eth1", "ipv4.method", "auto"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", "10.1.200.1"},
        {"nmcli", "con", "mod", "eth0", "ipv4.gateway", ""},
        {"nmcli", "c", "up", "eth0"},
        {"nmcli", "c", "up", "eth1"},
        {"systemctl", "restart", "NetworkManager"}}},
      // Both cards named, moved to a static eth1: eth0 is written without
      // its gateway once, with its card.
      {std::map<std::string, IPConfig>{
           {"eth0", eth0_viewed},
           {"eth1", {.Address = "10.1.0.5", .Netmask = "255.255.0.0", .Type = "static"}}},
       "10.1.0.1",
       {.applied = true, .restarted = true},
       {{"nmcli", "con", "mod", "eth0", "ipv4.addresses", "192.168.1.10/24"},
        {"nmcli", "con", "mod", "eth0", "ipv4.gateway", ""},
        {"nmcli", "con", "mod", "eth0", "ipv4.method", "manual"},
        {"nmcli", "con", "mod", "eth1", "ipv4.addresses", "10.1.0.5/16"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", "10.1.0.1"},
        {"nmcli", "con", "mod", "eth1", "ipv4.method", "manual"},
        {"nmcli", "con", "mod", "eth1", "ipv4.gateway", "10.1.0.1"},
        {"nmcli", "c", "up", "eth0"},
        {"nmcli", "c", "up", "eth1"},
        {"systemctl", "restart", "NetworkManager"}}},
      // No card's subnet holds it.
      {std::nullopt, "172.16.0.1", {.applied = false, .restarted = false}, {}},
  };
  for (const auto& c : cases) {
    const size_t before = Programs().size();
    protocal::NetworkConfig r;
    r.IPView.Config = c.cards;
    r.RouteView.Default = RouteConfig{.Gateway = c.gateway, .Type = "gw"};
    EXPECT_EQ(Build()->UpdateNetConfig(r), c.result) << c.gateway;
    auto calls = Programs();
    EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<long>(before), calls.end()), c.calls)
        << c.gateway;
  }
}

// The card that carries the default route (eth0, whose subnet holds the
// kernel's 192.168.1.1) gets the change's one gateway, whichever form named
// it; two that disagree refuse the request.
TEST_F(NmTest, OneDefaultGatewayWhicheverFormNamesIt) {
  const std::vector<Argv> to254 = {
      {"nmcli", "con", "mod", "eth0", "ipv4.addresses", "192.168.1.10/24"},
      {"nmcli", "con", "mod", "eth0", "ipv4.gateway", "192.168.1.254"},
      {"nmcli", "con", "mod", "eth0", "ipv4.method", "manual"},
  };
  // When the request names the route default, updateDefaultRouteConfig sets the same gateway again
  // after the card's own write.
  std::vector<Argv> named = to254;
  named.push_back({"nmcli", "con", "mod", "eth0", "ipv4.gateway", "192.168.1.254"});
  const Argv up = {"nmcli", "c", "up", "eth0"};
  const Argv restart = {"systemctl", "restart", "NetworkManager"};
  struct Case {
    std::string name, card_gateway, route_default;
    std::vector<Argv> calls{};
    std::string refused{};
  };
  const Case cases[] = {
      {"the view sent back with only the card's gateway changed", "192.168.1.254", "192.168.1.1",
       named},
      {"the view sent back with only the route default changed", "192.168.1.1", "192.168.1.254",
       named},
      {"a card-only request", "192.168.1.254", "", to254},
      {"two gateways",
       "192.168.1.9",
       "192.168.1.254",
       {},
       "default gateway: the route default \"192.168.1.254\" and the gateway \"192.168.1.9\" of "
       "card \"eth0\" differ from each other and from the recorded \"192.168.1.1\""},
  };
  // The case is taken by value so that up and restart can be appended to its expected calls.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Programs().size();
    protocal::NetworkConfig r;
    r.IPView.Config = std::map<std::string, IPConfig>{{"eth0",
                                                       {.Address = "192.168.1.10",
                                                        .Netmask = "255.255.255.0",
                                                        .Type = "static",
                                                        .Gateway = c.card_gateway}}};
    // With no route default named, the default route part is left with an empty gateway.
    if (!c.route_default.empty()) {
      r.RouteView.Default = RouteConfig{.Gateway = c.route_default, .Type = "gw"};
    }
    const UpdateResult got = Build()->UpdateNetConfig(r);
    if (c.refused.empty()) {
      c.calls.push_back(up);
      c.calls.push_back(restart);
      EXPECT_EQ(got, (UpdateResult{.applied = true, .restarted = true}));
    } else {
      EXPECT_EQ(got, (UpdateResult{.applied = false, .restarted = false, .refused = c.refused}));
    }
    auto calls = Programs();
    EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<long>(before), calls.end()), c.calls);
  }
}

// Only the route files of the host's cards are in the view: a route through
// any other card is refused, and nothing runs.
TEST_F(NmTest, ARouteThroughACardTheHostLacksRefusesTheRequest) {
  // The valid eth1 route and the eth1 card change fall with the wlan0 route, because refusal is
  // whole; route indices count from 0.
  protocal::NetworkConfig r;
  r.IPView.Config = std::map<std::string, IPConfig>{{"eth1", {.Type = "dhcp"}}};
  r.RouteView.Config = std::vector<RouteConfig>{
      {.Gateway = "10.1.0.1", .Net = "eth1", .Type = "host", .Host = "10.5.0.2"},
      {.Gateway = "10.1.0.1", .Net = "wlan0", .Type = "host", .Host = "10.5.0.1"},
  };
  EXPECT_EQ(Build()->UpdateNetConfig(r),
            (UpdateResult{.applied = false,
                          .restarted = false,
                          .refused = "route 1: \"wlan0\" is not a card of this host"}));
  EXPECT_TRUE(Programs().empty());
  EXPECT_EQ(h_.Read(kDir + "/route-eth0"), kRouteEth0);
}

TEST_F(NmTest, RoutesOfTwoCards) {
  h_.fake().Once("route add -net 10.4.0.0", RecordingRunner::Exited(7));
  protocal::NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{
      {.Gateway = "192.168.1.254", .Net = "eth0", .Type = "host", .Host = "10.2.0.9"},
      {.Gateway = "192.168.1.254",
       .Net = "eth0",
       .Netmask = "255.255.0.0",
       .Type = "net",
       .Host = "10.7.1.1"},
      {.Gateway = "10.1.0.1",
       .Net = "eth1",
       .Netmask = "255.255.0.0",
       .Type = "net",
       .Host = "10.3.0.0"},
      // Refused by the kernel: not kept.
      {.Gateway = "10.1.0.1",
       .Net = "eth1",
       .Netmask = "255.255.0.0",
       .Type = "net",
       .Host = "10.4.0.0"},
  };
  // No card changed: nothing is restarted.
  EXPECT_EQ(Build()->UpdateNetConfig(r),
            (UpdateResult{.applied = false, .restarted = false, .reboot = false}));
  // 10.9.0.0 was the server's and is no longer asked for; 10.8.0.0 (the
  // DHCP server's) and 10.7.0.0 (asked for again, already there) stay.
  EXPECT_EQ(Programs(), (std::vector<Argv>{
                            {"route", "del", "-net", "10.9.0.0", "netmask", "255.255.0.0", "gw",
                             "192.168.1.254", "dev", "eth0"},
                            {"route", "add", "-host", "10.2.0.9", "gw", "192.168.1.254", "dev",
                             "eth0", "metric", "100"},
                            {"route", "add", "-net", "10.3.0.0", "netmask", "255.255.0.0", "gw",
                             "10.1.0.1", "dev", "eth1", "metric", "100"},
                            {"route", "add", "-net", "10.4.0.0", "netmask", "255.255.0.0", "gw",
                             "10.1.0.1", "dev", "eth1", "metric", "100"},
                        }));
  // Requested order is kept, so the new host route comes first, written with mask 255.255.255.255.
  EXPECT_EQ(h_.Read(kDir + "/route-eth0"),
            "ADDRESS0=10.2.0.9\nNETMASK0=255.255.255.255\nGATEWAY0=192.168.1.254\n\n"
            "ADDRESS1=10.7.0.0\nNETMASK1=255.255.0.0\nGATEWAY1=192.168.1.254\n\n");
  EXPECT_EQ(h_.Read(kDir + "/route-eth1"),
            "ADDRESS0=10.3.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=10.1.0.1\n\n");
  // docker0 has no routes but its file is rewritten, still empty.
  EXPECT_EQ(h_.Read(kDir + "/route-docker0"), "");

  // A present empty list empties every route file and takes the server's
  // routes the kernel shows out of it; with no card to bring up, the change
  // counts as done, not as a failed restart.
  const size_t before = Programs().size();
  // A present, empty list; unlike an absent one, it clears every card's routes.
  r.RouteView.Config.emplace();
  EXPECT_EQ(Build()->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = false}));
  auto calls = Programs();
  EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<Argv>{{"route", "del", "-net", "10.7.0.0", "netmask", "255.255.0.0", "gw",
                                "192.168.1.254", "dev", "eth0"}}));
  EXPECT_EQ(h_.Read(kDir + "/route-eth0"), "");
  EXPECT_EQ(h_.Read(kDir + "/route-eth1"), "");
}

}  // namespace
}  // namespace internal::network::nm
