// The route script's text and the routing tool's listing: building route
// lines, reading them back, and the default line. No host access here; the
// script itself is run and rewritten by RouteScript (route.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/protocal/protocal.h"

namespace internal::network::common {

using protocal::RouteConfig;
using protocal::RouteState;

// The script every netplan and ifupdown host keeps its static routes and
// default gateway in; the ifupdown tools run it when a card comes up.
inline constexpr std::string_view kRouteScriptDir = "/etc/network/if-up.d";
inline constexpr std::string_view kRouteScript = "/etc/network/if-up.d/quarn-route";
inline constexpr std::string_view kRouteScriptHeader = "#!/bin/sh -e\n\n";

// Whether a card name is a card of the host.
using CardTest = std::function<bool(std::string_view)>;

// One line of the script for a requested route ("route add -net 10.1.0.0
// netmask 255.255.0.0 gw 10.0.0.1 || :"), or "" when the route is not usable
// (missing items, a value that fails the checks, a card the host lacks, an
// unknown type); each refusal is logged as a warning.
std::string RouteLine(const RouteConfig& route, const CardTest& is_card);

// "route add default gw <gateway> || :".
std::string DefaultLine(std::string_view gateway);

// The routes of the script's "route add" lines, lower-cased, in file order,
// and the default route of the last default line (empty when none).
struct ScriptRoutes {
  std::vector<RouteConfig> routes;
  RouteConfig def;
};
ScriptRoutes ParseRouteLines(std::string_view lines);

// The gateway of the first default line of grep's output: its fifth piece
// cut at single blanks, trimmed; "" when there are not five.
std::string DefaultGatewayOf(std::string_view lines);

// The rows of "route -n | tail -n +2" (its first line is the column heads);
// a row of fewer than eight columns is logged with command and skipped.
std::vector<RouteState> ParseRouteTable(std::string_view output, std::string_view command);

// The same route: Type, Host and Netmask equal, and the same non-empty
// Gateway or the same non-empty Net.
bool SameRoute(const RouteConfig& a, const RouteConfig& b);

// Why a request is refused for its routes, or "": a route it adds (one
// that is not the same route as one of held, what the host holds already)
// through a card ("net") that is not one of the host's. A held route is
// kept as it is, even through a card gone since (a tun, a USB card).
std::string AddedRouteCardError(const std::vector<RouteConfig>& routes,
                                const std::vector<RouteConfig>& held, const CardTest& is_card);

// The command that takes an old route of the script out of the kernel
// ("route del -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1"), or "" when a
// token read back from the script fails the checks.
std::string DeleteCommand(const RouteConfig& old);

// The script with every default line replaced by line, which comes last;
// other lines stay in their order. The same text and line give the same
// bytes again.
std::string WithDefaultLine(std::string_view script, std::string_view line);

// The lines of text: a newline ends a line, and the text after the last one
// is a line only when it is not empty.
std::vector<std::string_view> Lines(std::string_view text);

// The fields of a line cut at runs of blanks and tabs, none empty.
std::vector<std::string_view> Fields(std::string_view line);

}  // namespace internal::network::common
