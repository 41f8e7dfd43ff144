#include "internal/network/common/gateway.h"

#include <fmt/format.h>

#include "internal/network/protocal/check.h"

namespace internal::network::common {

namespace {

using protocal::IsIPv4;
using protocal::ParseIPv4;
using protocal::ParseMask;

// The subnet of address/netmask holds gateway (and it is not the address
// itself).
bool holds(std::string_view address, std::string_view netmask, std::string_view gateway) {
  auto ip = ParseIPv4(address);
  auto mask = ParseMask(netmask);
  auto gw = ParseIPv4(gateway);
  return ip && mask && gw && *ip != *gw && (*ip & *mask) == (*gw & *mask);
}

std::string carrier(const std::map<std::string, HostCard>& host, std::string_view gateway) {
  for (const auto& [name, card] : host) {
    if (holds(card.address, card.netmask, gateway) ||
        holds(card.live_address, card.live_netmask, gateway)) {
      return name;
    }
  }
  return "";
}

bool holdsAfter(const protocal::IPConfig& card, std::string_view gateway) {
  return card.Type == "static" && holds(card.Address, card.Netmask, gateway);
}

}  // namespace

GatewayChoice ChooseDefaultGateway(
    std::string_view recorded, std::string_view kernel, std::string_view requested,
    const std::optional<std::map<std::string, protocal::IPConfig>>& cards,
    const std::map<std::string, HostCard>& host) {
  GatewayChoice out{.cards = cards};
  if (!IsIPv4(recorded)) recorded = "";
  if (!IsIPv4(requested)) requested = "";
  out.default_card = carrier(host, recorded);
  if (out.default_card.empty() && IsIPv4(kernel)) out.default_card = carrier(host, kernel);

  std::string card_gateway;
  if (cards && !out.default_card.empty()) {
    auto it = cards->find(out.default_card);
    auto now = host.find(out.default_card);
    if (it != cards->end() && IsIPv4(it->second.Gateway) && it->second.Gateway != recorded &&
        (now == host.end() || it->second.Gateway != now->second.gateway)) {
      card_gateway = it->second.Gateway;
    }
  }
  if (!requested.empty() && requested != recorded) {
    if (!card_gateway.empty() && card_gateway != requested) {
      out.refused = fmt::format(
          "default gateway: the route default {:?} and the gateway {:?} of card {:?} differ from "
          "each other and from the recorded {:?}",
          requested, card_gateway, out.default_card, recorded);
      return out;
    }
    out.gateway = requested;
  } else if (!card_gateway.empty()) {
    out.gateway = card_gateway;
  } else {
    out.gateway = recorded;
  }
  if (out.gateway.empty() || !out.cards) return out;

  auto& requested_cards = *out.cards;
  if (auto it = requested_cards.find(out.default_card);
      it != requested_cards.end() && holdsAfter(it->second, out.gateway)) {
    out.card = out.default_card;
  } else {
    for (const auto& [name, card] : requested_cards) {
      if (holdsAfter(card, out.gateway)) {
        out.card = name;
        break;
      }
    }
  }
  if (out.card.empty()) return out;
  requested_cards[out.card].Gateway = out.gateway;
  // The default route moves to another card: one default route, not two.
  if (out.card != out.default_card) {
    if (auto it = requested_cards.find(out.default_card); it != requested_cards.end()) {
      it->second.Gateway.clear();
    }
  }
  return out;
}

}  // namespace internal::network::common
