/*
 * Turns routes into the route script's shell lines and reads them back, all as pure text work with
 * no host access. RouteLine and DefaultLine build "route add" lines, each ending in "|| :" so that
 * a refused route does not stop a "sh -e" script. ParseRouteLines, DefaultGatewayOf and
 * ParseRouteTable read back the script, grep's output and the "route -n" listing. SameRoute is the
 * one notion of route equality that AddedRouteCardError uses. Two splitters coexist: fields cuts
 * at single-space runs and can yield empty ends, while Fields cuts at blanks and tabs and never
 * does.
 */
#include "internal/network/common/route_text.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/network/common/common.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::common {

namespace {

using protocal::IsIPv4;
using protocal::ParseIPv4;
using protocal::ParseMask;

// Cut at runs of blanks; a blank at the start gives an empty first field.
std::vector<std::string_view> fields(std::string_view line) {
  // Example: " a  b " gives "", "a", "b", "" because leading and trailing blank runs each leave an
  // empty field.
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    const size_t blank = line.find(' ', i);
    // When blank is npos, substr clamps the count, so the rest of the line becomes the last field.
    out.push_back(line.substr(i, blank - i));
    if (blank == std::string_view::npos) return out;
    i = line.find_first_not_of(' ', blank);
    if (i == std::string_view::npos) {
      // A line ending in blanks still records the empty field after them, which callers that drop
      // empty fields must expect.
      out.emplace_back();
      return out;
    }
  }
}

// The destination network of a net route: host AND mask.
std::optional<std::string> network(std::string_view host, std::string_view netmask) {
  // The mask is parsed twice: once as an address for the AND below, and once through ParseMask,
  // which may refuse it even when it parses as an address.
  auto mask = protocal::ParseIPv4(netmask);
  if (!mask) {
    platform::log::Debugf("{} check ip and mask failed, mask ({}) format error : {}", kTag, netmask,
                          mask.error());
    return std::nullopt;
  }
  if (!ParseMask(netmask)) {
    platform::log::Debugf("{} check ip and mask failed, mask ({}) invalid", kTag, netmask);
    return std::nullopt;
  }
  auto ip = ParseIPv4(host);
  if (!ip) {
    platform::log::Debugf("{} check ip and mask failed,  ip ({}) format error : {}", kTag, host,
                          ip.error());
    return std::nullopt;
  }
  return util::Ipv4Int2String(*ip & *mask);
}

}  // namespace

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Example: "a\n\nb\n" gives "a", "", "b"; the final newline adds no empty line, but an inner
  // blank line is kept.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Each pass skips a blank or tab run and then takes the field up to the next one, so no field is
  // empty.
  while ((i = line.find_first_not_of(" \t", i)) != std::string_view::npos) {
    const size_t end = line.find_first_of(" \t", i);
    out.push_back(line.substr(i, end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

std::string RouteLine(const RouteConfig& r, const CardTest& is_card) {
  if (r.Type.empty() || r.Host.empty() || (r.Gateway.empty() && r.Net.empty())) {
    platform::log::Warnf(
        "{} update route config, route required items are empty, this record will be ignored",
        kTag);
    return "";
  }
  const bool via_gateway = !r.Gateway.empty();
  const bool bad_gateway = via_gateway && !IsIPv4(r.Gateway);
  // The card is checked only when there is no gateway, because Net then names the card the route
  // leaves through; a null is_card refuses every such route.
  const bool bad_card =
      !via_gateway && (!protocal::ValidCardName(r.Net) || is_card == nullptr || !is_card(r.Net));
  const bool bad_host = r.Type == "host" && !IsIPv4(r.Host);
  if (bad_gateway || bad_card || bad_host) {
    platform::log::Warnf(
        "{} update route config, route to {:?} names an invalid gateway, card or host, this "
        "record will be ignored",
        kTag, r.Host);
    return "";
  }
  const std::string via = via_gateway ? " gw " + r.Gateway : "";
  if (r.Type == "net") {
    if (r.Netmask.empty()) {
      platform::log::Warnf(
          "{} update route config, route netmask ie empty, this record will be ignored", kTag);
      return "";
    }
    auto net = network(r.Host, r.Netmask);
    if (!net) return "";
    return fmt::format("route add -net {} netmask {}{} || :", *net, r.Netmask,
                       via_gateway ? via : " " + r.Net);
  }
  if (r.Type == "host") {
    return fmt::format("route add -host {}{} || :", r.Host, via_gateway ? via : " dev " + r.Net);
  }
  platform::log::Warnf("{} update route config, unknown route type {}, this record will be ignored",
                       kTag, r.Type);
  return "";
}

std::string DefaultLine(std::string_view gateway) {
  return fmt::format("route add default gw {} || :", gateway);
}

ScriptRoutes ParseRouteLines(std::string_view lines) {
  ScriptRoutes out;
  for (std::string_view raw : Lines(lines)) {
    // Tokens are lower-cased, so a route read back compares equal to a request only when the
    // request is lower-case too.
    const std::string line = platform::ToLowerASCII(platform::TrimSpace(raw));
    std::vector<std::string_view> tokens;
    for (auto t : fields(line)) {
      if (!t.empty()) tokens.push_back(t);
    }
    RouteConfig route;
    bool has_default = false;
    RouteConfig def;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view t = tokens[i];
      const bool has_next = i + 1 < tokens.size();
      if (t == "gw" || t == "dev" || t == "-net" || t == "-host" || t == "netmask") {
        // A keyword at the end of the line, with no value after it, is ignored.
        if (!has_next) continue;
        const std::string next(tokens[++i]);
        if (t == "gw") {
          route.Gateway = next;
        } else if (t == "dev") {
          route.Net = next;
        } else if (t == "netmask") {
          route.Netmask = next;
        } else {
          route.Type = t == "-net" ? "net" : "host";
          route.Host = next;
        }
      } else if (t == "default") {
        if (i + 2 >= tokens.size()) continue;
        has_default = true;
        def =
            RouteConfig{.Gateway = std::string(tokens[i + 2]), .Type = std::string(tokens[i + 1])};
        i += 2;
      } else if (t == "route" || t == "add" || t == "||" || t == ":") {
        continue;
      } else if (route.Net.empty()) {
        route.Net = t;
      }
    }
    // A default line or the shebang names no -net or -host, so it adds no route.
    if (!route.Host.empty()) out.routes.push_back(std::move(route));
    // Each later default line overwrites def, so the last one counts.
    if (has_default) out.def = std::move(def);
  }
  return out;
}

std::string DefaultGatewayOf(std::string_view lines) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0;;) {
    const size_t blank = lines.find(' ', i);
    pieces.push_back(lines.substr(i, blank - i));
    if (blank == std::string_view::npos) break;
    i = blank + 1;
  }
  if (pieces.size() <= 4) return "";
  return std::string(platform::TrimSpace(pieces[4]));
}

std::vector<RouteState> ParseRouteTable(std::string_view output, std::string_view command) {
  std::vector<RouteState> out;
  auto lines = Lines(output);
  // Row 0 is skipped as the column heads.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (platform::TrimSpace(lines[i]).empty()) continue;
    auto f = fields(lines[i]);
    if (f.size() < 8) {
      platform::log::Warnf("{} get route status ({}) , route status line ({}) will be ignored",
                           kTag, command, lines[i]);
      continue;
    }
    // The route -n columns are Destination, Gateway, Genmask, Flags, Metric, Ref, Use, Iface,
    // which are f[0] to f[7].
    out.push_back(RouteState{.Destination = std::string(f[0]),
                             .Flags = std::string(f[3]),
                             .Gateway = std::string(f[1]),
                             .GenMask = std::string(f[2]),
                             .IFace = std::string(f[7]),
                             .Metric = std::string(f[4]),
                             .Ref = std::string(f[5]),
                             .Use = std::string(f[6])});
  }
  return out;
}

bool SameRoute(const RouteConfig& a, const RouteConfig& b) {
  if (a.Type != b.Type || a.Host != b.Host || a.Netmask != b.Netmask) return false;
  // Two routes that both have an empty Gateway and an empty Net never match.
  return (!a.Gateway.empty() && a.Gateway == b.Gateway) || (!a.Net.empty() && a.Net == b.Net);
}

std::string AddedRouteCardError(const std::vector<RouteConfig>& routes,
                                const std::vector<RouteConfig>& held, const CardTest& is_card) {
  for (size_t i = 0; i < routes.size(); ++i) {
    const RouteConfig& r = routes[i];
    // A route naming no card, or a card the host has, needs no further check.
    if (r.Net.empty() || is_card(r.Net)) continue;
    if (std::ranges::any_of(held, [&](const RouteConfig& h) { return SameRoute(h, r); })) continue;
    // i is the route's index in the request.
    return fmt::format("route {}: {:?} is not a card of this host", i, r.Net);
  }
  return "";
}

std::string DeleteCommand(const RouteConfig& old) {
  // Every value is checked before it is joined into a shell line, since it comes back from a file.
  const bool ok = (old.Type == "net" || old.Type == "host") && IsIPv4(old.Host) &&
                  (old.Netmask.empty() || ParseMask(old.Netmask)) &&
                  (old.Gateway.empty() || IsIPv4(old.Gateway));
  if (!ok) {
    platform::log::Warnf("{} route script line for {:?} holds an invalid value, not deleted", kTag,
                         old.Host);
    return "";
  }
  // A card-only route adds no "dev" here, so the kernel matches it by destination and mask alone.
  std::string cmd = "route del -" + old.Type + " " + old.Host;
  if (!old.Netmask.empty()) cmd += " netmask " + old.Netmask;
  if (!old.Gateway.empty()) cmd += " gw " + old.Gateway;
  return cmd;
}

std::string WithDefaultLine(std::string_view script, std::string_view line) {
  std::string out;
  for (std::string_view l : Lines(script)) {
    // Any line holding the phrase anywhere is dropped, not only one that begins with it.
    if (l.find("route add default gw") != std::string_view::npos) continue;
    // Each kept line gets its own newline, so a script without a final one gains it.
    out.append(l).push_back('\n');
  }
  out.append(line).push_back('\n');
  return out;
}

}  // namespace internal::network::common
