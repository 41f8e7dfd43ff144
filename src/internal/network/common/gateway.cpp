/*
 * Picks the one default gateway a network change should use and gives it to a card.
 * ChooseDefaultGateway finds the card that carries the default route by subnet. It then compares
 * the requested route default with the gateway requested for that card and with the recorded one,
 * and refuses the request when they conflict. Otherwise it chooses the card whose subnet after the
 * change holds the gateway, and writes the gateway into the returned card map, clearing it from
 * the old default card when another card takes it.
 */
#include "internal/network/common/gateway.h"

#include <fmt/format.h>

#include "internal/network/protocal/check.h"

namespace internal::network::common {

namespace {

using protocal::IsIPv4;

// Returns the first host card, in name order, whose configured or live subnet holds the gateway,
// or "" when none does.
std::string carrier(const std::map<std::string, HostCard>& host, std::string_view gateway) {
  for (const auto& [name, card] : host) {
    if (SubnetHolds(card.address, card.netmask, gateway) ||
        SubnetHolds(card.live_address, card.live_netmask, gateway)) {
      return name;
    }
  }
  return "";
}

// Only a static card can take the gateway; a DHCP card gets its gateway from its server.
bool holdsAfter(const protocal::IPConfig& card, std::string_view gateway) {
  return card.Type == "static" && SubnetHolds(card.Address, card.Netmask, gateway);
}

}  // namespace

bool SubnetHolds(std::string_view address, std::string_view netmask, std::string_view gateway) {
  auto ip = protocal::ParseIPv4(address);
  auto mask = protocal::ParseMask(netmask);
  auto gw = protocal::ParseIPv4(gateway);
  return ip && mask && gw && *ip != *gw && (*ip & *mask) == (*gw & *mask);
}

GatewayChoice ChooseDefaultGateway(
    std::string_view recorded, std::string_view kernel, std::string_view requested,
    const std::optional<std::map<std::string, protocal::IPConfig>>& cards,
    const std::map<std::string, HostCard>& host) {
  GatewayChoice out{.cards = cards};
  // Non-IPv4 values are treated as absent, so a malformed recorded or requested value never
  // becomes the gateway.
  if (!IsIPv4(recorded)) recorded = "";
  if (!IsIPv4(requested)) requested = "";
  out.default_card = carrier(host, recorded);
  // The kernel's gateway is consulted only when no card's subnet holds the recorded one, as with a
  // stale record.
  if (out.default_card.empty() && IsIPv4(kernel)) out.default_card = carrier(host, kernel);

  std::string card_gateway;
  if (cards && !out.default_card.empty()) {
    auto it = cards->find(out.default_card);
    auto now = host.find(out.default_card);
    // A card gateway counts only when it is an IPv4 address that differs from both recorded and
    // the card's configured one. A view sent back unchanged, or a cleared gateway, yields none.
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
  // With no gateway there is nothing to give, so the request's cards pass through unchanged.
  if (out.gateway.empty()) return out;

  // A card the request does not name takes part only when the gateway
  // changes, as its file has it: the change must not leave a file naming
  // the old one to come back at the next restart or reboot.
  const bool changes = out.gateway != recorded;
  // For a card the request does not name, gives its configured static settings, but only when the
  // gateway changes; otherwise gives nothing.
  auto unnamed = [&](const std::string& name) -> std::optional<protocal::IPConfig> {
    if (!changes || (out.cards && out.cards->contains(name))) return std::nullopt;
    auto it = host.find(name);
    if (it == host.end() || it->second.type != "static") return std::nullopt;
    return protocal::IPConfig{.Address = it->second.address,
                              .Netmask = it->second.netmask,
                              .Type = "static",
                              .Gateway = it->second.gateway};
  };
  auto after = [&](const std::string& name) -> std::optional<protocal::IPConfig> {
    if (out.cards) {
      if (auto it = out.cards->find(name); it != out.cards->end()) return it->second;
    }
    return unnamed(name);
  };
  auto carries = [&](const std::string& name) {
    auto card = after(name);
    return card && holdsAfter(*card, out.gateway);
  };
  // Cards are tried in order: first the default card, then the first requested static card, then
  // the first host card in name order that carries the gateway.
  if (!out.default_card.empty() && carries(out.default_card)) {
    out.card = out.default_card;
  } else {
    if (out.cards) {
      for (const auto& [name, card] : *out.cards) {
        if (holdsAfter(card, out.gateway)) {
          out.card = name;
          break;
        }
      }
    }
    for (auto it = host.begin(); out.card.empty() && it != host.end(); ++it) {
      if (carries(it->first)) out.card = it->first;
    }
  }
  if (out.card.empty()) return out;
  // Gives card gateway; a card not named whose file says so already is
  // left alone.
  auto give = [&](const std::string& card, const std::string& gateway) {
    // An unnamed card whose file already names this gateway is not added, so cards can stay
    // nullopt.
    if (auto file = unnamed(card)) {
      if (file->Gateway == gateway) return;
      file->Gateway = gateway;
      if (!out.cards) out.cards.emplace();
      (*out.cards)[card] = std::move(*file);
    } else if (out.cards && out.cards->contains(card)) {
      (*out.cards)[card].Gateway = gateway;
    }
  };
  give(out.card, out.gateway);
  // The default route moves to another card: one default route, not two.
  if (out.card != out.default_card && !out.default_card.empty()) give(out.default_card, "");
  return out;
}

}  // namespace internal::network::common
