// The files of NetworkManager hosts under /etc/sysconfig/network-scripts as
// text: a card's ifcfg file and its route file. No host access here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network::nm {

using protocal::IPConfigV2;
using protocal::RouteConfigV2;

inline constexpr std::string_view kScriptsDir = "/etc/sysconfig/network-scripts";

// An ifcfg file's KEY=value lines: NAME, IPADDR, NETMASK, GATEWAY, DNS1 and
// DNS2 as they stand (quotes kept), DEFROUTE only when exactly "yes", and
// BOOTPROTO "dhcp" as DHCP while "none", "static" and anything else are
// static. A line that is not one key and one value is logged and skipped.
IPConfigV2 ParseIfcfg(std::string_view text);

// The routes of a route file: groups ADDRESSi, NETMASKi, GATEWAYi numbered
// from 0 in order, each ended by its GATEWAY line; lines out of sequence
// are ignored. A route is a host route when its mask is 255.255.255.255.
// One whose values are not strict IPv4 (or its mask not contiguous) is
// logged and left out.
std::vector<RouteConfigV2> ParseRouteFile(std::string_view text);

// The route file for routes: four lines each ("ADDRESS0=10.1.0.0",
// "NETMASK0=255.255.0.0", "GATEWAY0=10.0.0.1", an empty line). The file is
// sourced as shell, so only canonical routes go in (CanonicalRoute).
std::string RouteFileText(const std::vector<RouteConfigV2>& routes);

// A requested route in the form the route file and the routing tool take:
// type "net" or "host", strict IPv4 destination and gateway (a gateway is
// required), a network route's destination cut to its contiguous mask and a
// host route's mask 255.255.255.255. Fails naming what is wrong.
platform::Result<RouteConfigV2> CanonicalRoute(const protocal::RouteConfig& route);

// Same destination, mask and gateway.
bool SameRoute(const RouteConfigV2& a, const RouteConfigV2& b);

}  // namespace internal::network::nm
