// The one default gateway of a change. The host keeps its default gateway
// in two places, the gateway of the card that carries the default route and
// the record of the default route (the route script's default line, or the
// kernel's route where the back end keeps no script), and a change request
// can name it in both: as the route default and as that card's gateway.
// ChooseDefaultGateway picks one, before anything is changed, and gives it
// to the card that is to carry it, so every place the change writes names
// the same gateway. No host access here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/network/protocal/protocal.h"

namespace internal::network::common {

// A card as the host has it before the change.
struct HostCard {
  // As configured and as live; "" where unknown. Either subnet can hold
  // the gateway the host routes by.
  std::string address{}, netmask{};
  std::string live_address{}, live_netmask{};
  std::string gateway{};  // configured
  // As configured: "static", "dhcp", ...; "" unknown. Only a "static" card
  // the request does not name is written for the gateway's sake.
  std::string type{};
};

struct GatewayChoice {
  // The change's default gateway; "" none (nothing records one and the
  // request names none).
  std::string gateway{};
  // Not empty: the request names two gateways that disagree, and is
  // refused whole.
  std::string refused{};
  // The card that carries the host's default route now; "" none.
  std::string default_card{};
  // The card the gateway is given to: the default card when its subnet
  // after the change holds it, else the first requested static card whose
  // does, else (when the gateway changes) the first static card of the
  // host whose configured subnet does; "" none.
  std::string card{};
  // The request's cards, with the gateway given to that card; the default
  // card, when another card takes the gateway, carries none any more. When
  // the gateway changes, each of those two that the request does not name
  // is added as the host has it configured, with its new gateway, unless
  // it has that one already: its file must not bring the old one back.
  std::optional<std::map<std::string, protocal::IPConfig>> cards{};
};

// The subnet of address/netmask holds gateway, which is not the address
// itself; false where any of them is no IPv4 value.
bool SubnetHolds(std::string_view address, std::string_view netmask, std::string_view gateway);

// recorded is the gateway the host records ("" none), kernel the one it
// routes by (where no card's subnet holds the recorded one, the card whose
// subnet holds this one carries the default route), requested the
// request's route default ("" none). The choice:
//   - requested, when it differs from recorded;
//   - else the gateway the request gives the default card, when it is an
//     address that differs from both that card's configured one and
//     recorded;
//   - else recorded.
// Where both of the first two differ, and from each other, the request is
// refused. A card is static after the change when its requested type is
// exactly "static".
GatewayChoice ChooseDefaultGateway(
    std::string_view recorded, std::string_view kernel, std::string_view requested,
    const std::optional<std::map<std::string, protocal::IPConfig>>& cards,
    const std::map<std::string, HostCard>& host);

}  // namespace internal::network::common
