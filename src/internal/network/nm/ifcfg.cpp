/*
 * Parses and writes ifcfg-style key=value text. ParseIfcfg turns a card file into IPConfigV2.
 * ParseRouteFile and RouteFileText convert between numbered ADDRESSn, NETMASKn and GATEWAYn groups
 * and RouteConfigV2. CanonicalRoute checks a requested route and turns a net destination into its
 * network address. SameRoute compares routes on destination, mask and gateway only.
 */
#include "internal/network/nm/ifcfg.h"

#include <fmt/format.h>

#include "internal/network/common/route_text.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::nm {

namespace log = platform::log;
using protocal::IsIPv4;

namespace {

constexpr std::string_view kHostMask = "255.255.255.255";

// ASCII only: bytes outside a to z are copied as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

IPConfigV2 ParseIfcfg(std::string_view text) {
  IPConfigV2 out;
  for (std::string_view line : common::Lines(text)) {
    std::vector<std::string_view> pieces;
    for (size_t i = 0;;) {
      const size_t eq = line.find('=', i);
      pieces.push_back(line.substr(i, eq - i));
      if (eq == std::string_view::npos) break;
      i = eq + 1;
    }
    if (pieces.size() != 2) {
      log::Warnf("get split data len:{} err", pieces.size());
      continue;
    }
    // Only keys are upper-cased; values are compared as written, so "BOOTPROTO=DHCP" misses
    // "dhcp", logs a warning and counts as static. Quotes around a value are kept.
    const std::string key = upper(pieces[0]);
    const std::string value(pieces[1]);
    if (key == "NAME") {
      out.Name = value;
    } else if (key == "IPADDR") {
      out.IPAddr = value;
    } else if (key == "NETMASK") {
      out.Netmask = value;
    } else if (key == "GATEWAY") {
      out.Gateway = value;
    } else if (key == "DNS1") {
      out.DNS1 = value;
    } else if (key == "DNS2") {
      out.DNS2 = value;
    } else if (key == "DEFROUTE") {
      out.DefRoute = value == "yes";
    } else if (key == "BOOTPROTO") {
      if (value == "dhcp") {
        out.StaticIP = false;
        out.DHCPType = "dhcp";
      } else {
        if (value != "none" && value != "static") {
          log::Warnf("unknown BOOTPROTO:{} use default none", value);
        }
        out.StaticIP = true;
        out.DHCPType = "static";
      }
    } else {
      log::Debugf("ignore type:{}", pieces[0]);
    }
  }
  return out;
}

std::vector<RouteConfigV2> ParseRouteFile(std::string_view text) {
  std::vector<RouteConfigV2> out;
  size_t i = 0;
  std::string dst, mask;
  // Groups are matched by the running index alone: after GATEWAY0 only ADDRESS1, NETMASK1 and
  // GATEWAY1 are recognised. A file that starts at index 1 yields nothing, and a group without a
  // GATEWAY line is dropped.
  for (std::string_view line : common::Lines(text)) {
    const std::string n = std::to_string(i);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "ADDRESS" + n) {
      dst = value;
    } else if (key == "NETMASK" + n) {
      mask = value;
    } else if (key == "GATEWAY" + n) {
      if (IsIPv4(dst) && protocal::ParseMask(mask) && IsIPv4(value)) {
        out.push_back(RouteConfigV2{.Type = mask == kHostMask ? "host" : "net",
                                    .DstIP = dst,
                                    .Gateway = value,
                                    .Netmask = mask});
      } else {
        log::Warnf("route {} of a route file holds a value that is not IPv4, ignored", i);
      }
      ++i;
      dst.clear();
      mask.clear();
    }
  }
  return out;
}

std::string RouteFileText(const std::vector<RouteConfigV2>& routes) {
  std::string out;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    // Host routes are always written with the full mask, whatever Netmask holds. Groups are
    // numbered by their position in the list and separated by a blank line.
    out += fmt::format("ADDRESS{0}={1}\nNETMASK{0}={2}\nGATEWAY{0}={3}\n\n", i, r.DstIP,
                       r.Type == "host" ? std::string(kHostMask) : r.Netmask, r.Gateway);
  }
  return out;
}

platform::Result<RouteConfigV2> CanonicalRoute(const protocal::RouteConfig& r) {
  auto dst = protocal::ParseIPv4(r.Host);
  if (!dst) return platform::Fail(fmt::format("destination {:?} is not an IPv4 address", r.Host));
  if (!IsIPv4(r.Gateway)) {
    return platform::Fail(fmt::format("gateway {:?} is not an IPv4 address", r.Gateway));
  }
  // A host route ignores the requested netmask and takes 255.255.255.255.
  if (r.Type == "host") {
    return RouteConfigV2{
        .Type = "host", .DstIP = r.Host, .Gateway = r.Gateway, .Netmask = std::string(kHostMask)};
  }
  if (r.Type != "net") return platform::Fail(fmt::format("unknown route type {:?}", r.Type));
  auto mask = protocal::ParseMask(r.Netmask);
  if (!mask) return platform::Fail(fmt::format("netmask {:?} is not a contiguous mask", r.Netmask));
  return RouteConfigV2{.Type = "net",
                       .DstIP = util::Ipv4Int2String(*dst & *mask),
                       .Gateway = r.Gateway,
                       .Netmask = r.Netmask};
}

bool SameRoute(const RouteConfigV2& a, const RouteConfigV2& b) {
  // Type is not compared, so routes with the same destination, mask and gateway but different
  // types count as the same.
  return a.DstIP == b.DstIP && a.Netmask == b.Netmask && a.Gateway == b.Gateway;
}

}  // namespace internal::network::nm
