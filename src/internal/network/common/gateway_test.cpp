#include "internal/network/common/gateway.h"

#include <gtest/gtest.h>

namespace internal::network::common {
namespace {

using protocal::IPConfig;
using Cards = std::map<std::string, IPConfig>;

// eth0 carries the default route through 10.20.0.1, as its file and the
// record say; eth1 is a DHCP card with a lease in 10.30.0.0/24.
const std::map<std::string, HostCard> kHost = {
    {"eth0",
     {.address = "10.20.0.5",
      .netmask = "255.255.255.0",
      .live_address = "10.20.0.5",
      .live_netmask = "255.255.255.0",
      .gateway = "10.20.0.1"}},
    {"eth1", {.live_address = "10.30.0.5", .live_netmask = "255.255.255.0"}},
};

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
    Cards after{};  // the cards handed on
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayChoice got =
        ChooseDefaultGateway(c.recorded, c.kernel, c.requested, c.cards, c.host);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.card, c.card);
    if (c.cards && c.refused.empty()) {
      ASSERT_TRUE(got.cards);
      EXPECT_EQ(*got.cards, c.after);
    }
  }
}

}  // namespace
}  // namespace internal::network::common
