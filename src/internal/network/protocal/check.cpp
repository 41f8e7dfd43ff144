/*
 * Validates the values of a network change request and converts the address forms they use.
 * ParseIPv4 defers to util's strict parser, and ParseMask, ParseCidr and ValidCardName build on it
 * or sit beside it. CheckRequest walks the request's cards, then its DNS servers, then its routes,
 * then the default gateway, and returns the first error. Each error is prefixed by a context
 * string such as "card \"eth0\"", "dns" or "route 0". The helpers in the anonymous namespace treat
 * an empty value as not given. DnsServers drops the empty DNS entries that the check lets through.
 */
#include "internal/network/protocal/check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <charconv>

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
  // The expression mask - 1 turns on every bit below the lowest one-bit, so the OR is all ones
  // only when no zero lies above that bit. For 0xffffff00 the OR of 0xffffff00 and 0xfffffeff is
  // 0xffffffff, so it passes. For 0xff00ff00 the OR with 0xff00feff is 0xff00ffff, so it fails.
  // Zero is refused first because 0 - 1 wraps to all ones and would pass.
  if (*mask == 0 || (*mask | (*mask - 1)) != 0xffffffffu) return platform::Fail("invalid mask");
  return mask;
}

// The count of one-bits is the prefix length only for masks that passed ParseMask.
int PrefixLength(uint32_t mask) { return std::popcount(mask); }

platform::Result<Cidr> ParseCidr(std::string_view cidr) {
  const auto fail = [&] { return platform::Fail(fmt::format("invalid CIDR address: {}", cidr)); };
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string addr(cidr.substr(0, slash));
  const std::string_view bits = cidr.substr(slash + 1);
  // Digits only: from_chars would take "-1", and a shift by 33 is undefined.
  if (bits.empty() || bits.size() > 3 ||
      !std::ranges::all_of(bits, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail();
  }
  int prefix = 0;
  // The digit check above allows at most three digits, so this cannot fail or overflow, and the
  // largest value, 999, is refused below. Leading zeros are kept, so "008" gives 8.
  std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (auto v4 = ParseIPv4(addr)) {
    if (prefix > 32) return fail();
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return Cidr{addr, util::Ipv4Int2String(mask)};
  }
  uint8_t v6[16];
  if (prefix > 128 || ::inet_pton(AF_INET6, addr.c_str(), v6) != 1) return fail();
  // The IPv6 address is returned in inet_ntop's text, not as typed.
  char canonical[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, v6, canonical, sizeof canonical);
  uint8_t mask[16] = {};
  // This sets the first prefix bits, most significant first within each byte. For /64, bytes 0 to
  // 7 become 0xff and the rest stay 0.
  for (int i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return Cidr{canonical, util::Ipv4MaskToString(mask)};
}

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
      // Only "static" cards need both values. Other types, such as "dhcp", may leave them empty,
      // but any value given is still checked below.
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
      // Whether it is a card of the host is the back end's to tell: a
      // route the host holds already may go through a card gone since.
      if (!route.Net.empty() && !ValidCardName(route.Net)) {
        return platform::Error(fmt::format("{}: invalid card name {:?}", what, route.Net));
      }
      if (auto err = checkAddress(what, "gateway", route.Gateway)) return err;
      if (auto err = checkAddress(what, "host", route.Host)) return err;
      if (auto err = checkMask(what, route.Netmask)) return err;
    }
  }
  // The default gateway is checked even when the request carries no route list.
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
