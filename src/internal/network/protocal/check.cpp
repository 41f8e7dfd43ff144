#include "internal/network/protocal/check.h"

#include <bit>

#include <fmt/format.h>

#include "internal/util/ipv4.h"

namespace internal::network::protocal {

platform::Result<uint32_t> ParseIPv4(std::string_view text) {
  // It takes exactly the texts inet_ntop writes, so a value that passes is
  // written back unchanged.
  return util::Ipv4StringToInt(text);
}

bool IsIPv4(std::string_view text) { return ParseIPv4(text).has_value(); }

platform::Result<uint32_t> ParseMask(std::string_view text) {
  auto mask = ParseIPv4(text);
  if (!mask) return mask;
  if (*mask == 0 || (*mask | (*mask - 1)) != 0xffffffffu) return platform::Fail("invalid mask");
  return mask;
}

int PrefixLength(uint32_t mask) { return std::popcount(mask); }

bool ValidCardName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

platform::Error checkCard(std::string_view what, std::string_view name,
                          const std::set<std::string>& cards) {
  if (!ValidCardName(name))
    return platform::Error(fmt::format("{}: invalid card name {:?}", what, name));
  if (!cards.contains(std::string(name))) {
    return platform::Error(fmt::format("{}: {:?} is not a card of this host", what, name));
  }
  return {};
}

// An empty value is "not given" and passes.
platform::Error checkAddress(std::string_view what, std::string_view field, std::string_view v) {
  if (v.empty() || IsIPv4(v)) return {};
  return platform::Error(fmt::format("{}: {} {:?} is not an IPv4 address", what, field, v));
}

platform::Error checkMask(std::string_view what, std::string_view v) {
  if (v.empty() || ParseMask(v)) return {};
  return platform::Error(fmt::format("{}: netmask {:?} is not a contiguous IPv4 mask", what, v));
}

}  // namespace

platform::Error CheckRequest(const NetworkConfig& request, const std::set<std::string>& cards) {
  if (request.IPView.Config) {
    for (const auto& [name, card] : *request.IPView.Config) {
      const std::string what = fmt::format("card {:?}", name);
      if (auto err = checkCard(what, name, cards)) return err;
      if (card.Type == "static" && (card.Address.empty() || card.Netmask.empty())) {
        return platform::Error(what + ": a static card needs an address and a netmask");
      }
      if (auto err = checkAddress(what, "address", card.Address)) return err;
      if (auto err = checkMask(what, card.Netmask)) return err;
      if (auto err = checkAddress(what, "gateway", card.Gateway)) return err;
    }
  }
  if (request.DnsView.Config) {
    for (const auto& server : *request.DnsView.Config) {
      if (auto err = checkAddress("dns", "server", server)) return err;
    }
  }
  if (request.RouteView.Config) {
    size_t i = 0;
    for (const auto& route : *request.RouteView.Config) {
      const std::string what = fmt::format("route {}", i++);
      if (!route.Net.empty()) {
        if (auto err = checkCard(what, route.Net, cards)) return err;
      }
      if (auto err = checkAddress(what, "gateway", route.Gateway)) return err;
      if (auto err = checkAddress(what, "host", route.Host)) return err;
      if (auto err = checkMask(what, route.Netmask)) return err;
    }
  }
  return checkAddress("default route", "gateway", request.RouteView.Default.Gateway);
}

std::vector<std::string> DnsServers(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& s : requested) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace internal::network::protocal
