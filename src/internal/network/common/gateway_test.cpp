#include "internal/network/common/gateway.h"

#include <gtest/gtest.h>

namespace internal::network::common {
namespace {

using protocal::IPConfig;
using Cards = std::map<std::string, IPConfig>;

// eth0 carries the default route through 10.20.0.1, as its file and the
// record say; eth1 is a DHCP card with a lease in 10.30.0.0/24; eth2 a
// static card of 10.40.0.0/24 without a gateway.
const std::map<std::string, HostCard> kHost = {
    {"eth0",
     {.address = "10.20.0.5",
      .netmask = "255.255.255.0",
      .live_address = "10.20.0.5",
      .live_netmask = "255.255.255.0",
      .gateway = "10.20.0.1",
      .type = "static"}},
    {"eth1", {.live_address = "10.30.0.5", .live_netmask = "255.255.255.0", .type = "dhcp"}},
    {"eth2", {.address = "10.40.0.5", .netmask = "255.255.255.0", .type = "static"}},
};

// kHost where a back end knows no card's configured type.
std::map<std::string, HostCard> untyped() {
  auto out = kHost;
  for (auto& [name, card] : out) card.type.clear();
  return out;
}

IPConfig eth0(std::string gateway, std::string address = "10.20.0.5") {
  return {.Address = std::move(address),
          .Netmask = "255.255.255.0",
          .Type = "static",
          .Gateway = std::move(gateway)};
}

TEST(ChooseDefaultGatewayTest, OneGatewayWhicheverFormNamesIt) {
  struct Case {
    const char* name;
    std::string recorded, kernel, requested;
    std::optional<Cards> cards;
    std::map<std::string, HostCard> host = kHost;
    std::string gateway{}, card{}, refused{};
    std::optional<Cards> after{};  // the cards handed on
  };
  const Case cases[] = {
      {"nothing named", "10.20.0.1", "10.20.0.1", "", std::nullopt, kHost, "10.20.0.1"},
      {"the view sent back unchanged", "10.20.0.1", "10.20.0.1", "10.20.0.1",
       Cards{{"eth0", eth0("10.20.0.1")}, {"eth1", {.Type = "dhcp"}}}, kHost, "10.20.0.1", "eth0",
       "", Cards{{"eth0", eth0("10.20.0.1")}, {"eth1", {.Type = "dhcp"}}}},
      {"the view sent back with only the card's gateway changed", "10.20.0.1", "10.20.0.1",
       "10.20.0.1", Cards{{"eth0", eth0("10.20.0.254")}}, kHost, "10.20.0.254", "eth0", "",
       Cards{{"eth0", eth0("10.20.0.254")}}},
      {"the view sent back with only the route default changed", "10.20.0.1", "10.20.0.1",
       "10.20.0.254", Cards{{"eth0", eth0("10.20.0.1")}}, kHost, "10.20.0.254", "eth0", "",
       Cards{{"eth0", eth0("10.20.0.254")}}},
      {"a card-only request", "10.20.0.1", "10.20.0.1", "", Cards{{"eth0", eth0("10.20.0.254")}},
       kHost, "10.20.0.254", "eth0", "", Cards{{"eth0", eth0("10.20.0.254")}}},
      {"both changed, to the same gateway", "10.20.0.1", "10.20.0.1", "10.20.0.254",
       Cards{{"eth0", eth0("10.20.0.254")}}, kHost, "10.20.0.254", "eth0", "",
       Cards{{"eth0", eth0("10.20.0.254")}}},
      {"both changed, to two gateways", "10.20.0.1", "10.20.0.1", "10.20.0.254",
       Cards{{"eth0", eth0("10.20.0.9")}}, kHost, "", "",
       "default gateway: the route default \"10.20.0.254\" and the gateway \"10.20.0.9\" of card "
       "\"eth0\" differ from each other and from the recorded \"10.20.0.1\""},
      // A card that named no gateway of its own, given the recorded one,
      // changes nothing.
      {"the card given the recorded gateway",
       "10.20.0.1",
       "10.20.0.1",
       "10.20.0.254",
       Cards{{"eth0", eth0("10.20.0.1")}},
       {{"eth0", {.address = "10.20.0.5", .netmask = "255.255.255.0"}}},
       "10.20.0.254",
       "eth0",
       "",
       Cards{{"eth0", eth0("10.20.0.254")}}},
      // A card's gateway cleared is no gateway: the card carries the one
      // the host routes by.
      {"the card's gateway cleared", "10.20.0.1", "10.20.0.1", "", Cards{{"eth0", eth0("")}}, kHost,
       "10.20.0.1", "eth0", "", Cards{{"eth0", eth0("10.20.0.1")}}},
      {"a move with the gateway on the card", "10.20.0.1", "10.20.0.1", "10.20.0.1",
       Cards{{"eth0", eth0("10.21.0.1", "10.21.0.5")}}, kHost, "10.21.0.1", "eth0", "",
       Cards{{"eth0", eth0("10.21.0.1", "10.21.0.5")}}},
      {"a move with the gateway in the route default", "10.20.0.1", "10.20.0.1", "10.21.0.1",
       Cards{{"eth0", eth0("", "10.21.0.5")}}, kHost, "10.21.0.1", "eth0", "",
       Cards{{"eth0", eth0("10.21.0.1", "10.21.0.5")}}},
      // The default route moves to the other card: the first one carries
      // none any more.
      {"to another card's subnet", "10.20.0.1", "10.20.0.1", "10.30.0.1",
       Cards{{"eth0", eth0("10.20.0.1")},
             {"eth1", {.Address = "10.30.0.5", .Netmask = "255.255.255.0", .Type = "static"}}},
       kHost, "10.30.0.1", "eth1", "",
       Cards{{"eth0", eth0("")},
             {"eth1",
              {.Address = "10.30.0.5",
               .Netmask = "255.255.255.0",
               .Type = "static",
               .Gateway = "10.30.0.1"}}}},
      // No card can carry it: the cards keep what they were given.
      {"outside every subnet", "10.20.0.1", "10.20.0.1", "192.168.99.1",
       Cards{{"eth0", eth0("10.20.0.1")}}, kHost, "192.168.99.1", "", "",
       Cards{{"eth0", eth0("10.20.0.1")}}},
      // A second card's own gateway changes only that card.
      {"a second card with a gateway of its own", "10.20.0.1", "10.20.0.1", "",
       Cards{{"eth1",
              {.Address = "10.30.0.5",
               .Netmask = "255.255.255.0",
               .Type = "static",
               .Gateway = "10.30.0.254"}}},
       kHost, "10.20.0.1", "", "",
       Cards{{"eth1",
              {.Address = "10.30.0.5",
               .Netmask = "255.255.255.0",
               .Type = "static",
               .Gateway = "10.30.0.254"}}}},
      // Recorded but in no card's subnet (a move the record missed): the
      // card the kernel routes through carries the default route.
      {"a stale record", "10.9.0.1", "10.20.0.1", "10.9.0.1", Cards{{"eth0", eth0("10.20.0.254")}},
       kHost, "10.20.0.254", "eth0", "", Cards{{"eth0", eth0("10.20.0.254")}}},
      {"nothing recorded", "", "", "", Cards{{"eth0", eth0("10.20.0.254")}}, kHost, "", "", "",
       Cards{{"eth0", eth0("10.20.0.254")}}},
      // A request that names no card, or not the one that carries the
      // gateway: that card gets it as its file has it, so no file brings
      // the old one back.
      {"a route-only request", "10.20.0.1", "10.20.0.1", "10.20.0.254", std::nullopt, kHost,
       "10.20.0.254", "eth0", "", Cards{{"eth0", eth0("10.20.0.254")}}},
      {"a route-only request naming the recorded gateway", "10.20.0.1", "10.20.0.1", "10.20.0.1",
       std::nullopt, kHost, "10.20.0.1", "", "", std::nullopt},
      {"a request naming only another card", "10.20.0.1", "10.20.0.1", "10.20.0.254",
       Cards{{"eth1", {.Type = "dhcp"}}}, kHost, "10.20.0.254", "eth0", "",
       Cards{{"eth0", eth0("10.20.0.254")}, {"eth1", {.Type = "dhcp"}}}},
      {"a route-only request to a static card's subnet", "10.20.0.1", "10.20.0.1", "10.40.0.1",
       std::nullopt, kHost, "10.40.0.1", "eth2", "",
       Cards{{"eth0", eth0("")},
             {"eth2",
              {.Address = "10.40.0.5",
               .Netmask = "255.255.255.0",
               .Type = "static",
               .Gateway = "10.40.0.1"}}}},
      // A DHCP card's gateway is its server's: no file to write.
      {"a route-only request to a DHCP card's subnet", "10.20.0.1", "10.20.0.1", "10.30.0.1",
       std::nullopt, kHost, "10.30.0.1", "", "", std::nullopt},
      // The file names it already (the script lagged behind it).
      {"a route-only request naming the card's own gateway", "10.20.0.9", "10.20.0.9", "10.20.0.1",
       std::nullopt, kHost, "10.20.0.1", "eth0", "", std::nullopt},
      // A card moved by the request takes the gateway from the card that
      // had it, which the request does not name.
      {"a move of another card takes the default route", "10.20.0.1", "10.20.0.1", "10.50.0.1",
       Cards{{"eth2", {.Address = "10.50.0.5", .Netmask = "255.255.255.0", .Type = "static"}}},
       kHost, "10.50.0.1", "eth2", "",
       Cards{{"eth0", eth0("")},
             {"eth2",
              {.Address = "10.50.0.5",
               .Netmask = "255.255.255.0",
               .Type = "static",
               .Gateway = "10.50.0.1"}}}},
      // Types unknown (NetworkManager): no card the request does not name
      // is handed on.
      {"a route-only request, types unknown", "10.20.0.1", "10.20.0.1", "10.20.0.254", std::nullopt,
       untyped(), "10.20.0.254", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayChoice got =
        ChooseDefaultGateway(c.recorded, c.kernel, c.requested, c.cards, c.host);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.card, c.card);
    if (c.refused.empty()) EXPECT_EQ(got.cards, c.after);
  }
}

}  // namespace
}  // namespace internal::network::common
