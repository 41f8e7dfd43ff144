// The route script and the kernel's routes: every change goes to the kernel
// at once through the routing tool and is then recorded in the script, which
// every construction runs again.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "internal/network/common/common.h"
#include "internal/network/common/probe.h"
#include "internal/network/common/service.h"
#include "internal/network/protocal/check.h"
#include "internal/util/path.h"
#include "platform/log/log.h"
#include "platform/text.h"

#include "platform/file/file.h"

namespace internal::network::common {

namespace log = platform::log;
using protocal::IsIPv4;
using protocal::RouteConfig;

namespace {

// How long a change's default gateway is tried after the restart, and how
// far apart: netplan (networkd) brings addresses up after its restart
// returned, once the card has carrier.
constexpr std::chrono::seconds kGatewayTryAfterRestart{10};
constexpr std::chrono::seconds kGatewayTryEvery{1};

// mkdir -p with mode for every directory it makes.
platform::Error makeDirs(const std::string& path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return platform::Error("mkdir " + part + ": " + platform::ErrnoText(errno));
    }
  }
  return {};
}

// One of the kernel's default routes, whatever its metric or card, goes
// through gateway.
bool routesBy(const Host& host, const std::string& gateway) {
  const std::vector<std::string> gateways = KernelDefaultGateways(host);
  return std::ranges::find(gateways, gateway) != gateways.end();
}

}  // namespace

platform::Error Service::initRouteConfig() {
  const std::string dir = host_.Path(kRouteScriptDir);
  const std::string script = host_.Path(kRouteScript);
  if (!util::PathExists(dir).first) {
    if (platform::Error err = makeDirs(dir, 0655)) {
      log::Errorf("{} creat route file path ({}) failed, {}", kTag, dir, err);
      return err;
    }
  }
  if (!util::PathExists(script).first) {
    if (platform::Error err = platform::file::WriteAtomic(script, kRouteScriptHeader, 0655)) {
      log::Errorf("{} create route config file ({}) failed, {}", kTag, script, err);
      return err;
    }
  }
  if (platform::Error err = host_.Run(runLine(script))) {
    log::Errorf("{} route config init ({}) failed, {}", kTag, script, err);
    return err;
  }
  return {};
}

std::string Service::runLine(const std::string& script) {
  std::string recorded;
  if (auto text = platform::file::ReadFile(script, kMaxHostFile)) {
    recorded = ParseRouteLines(*text).def.Gateway;
  }
  if (!IsIPv4(recorded)) return script;
  if (!IsIPv4(getDefaultRouteStatus().Gateway)) return script;
  // The kernel has a default route: the script's default line would add a
  // second one beside it, another gateway's or a twin of the same gateway
  // at metric 0 beside one of metric 100. The alignment replaces the
  // kernel's where the gateways differ.
  return "sed '/^route add default /d' " + script + " | /bin/sh -e";
}

protocal::RouteView Service::getRouteView() {
  ScriptRoutes script = readRouteConfig();
  protocal::RouteView view;
  view.Config = std::move(script.routes);
  view.Default = script.def.Gateway.empty() ? getDefaultRouteStatus() : std::move(script.def);
  view.State = getRouteState();
  return view;
}

ScriptRoutes Service::scriptRoutes() {
  auto text = platform::file::ReadFile(host_.Path(kRouteScript), kMaxHostFile);
  return text ? ParseRouteLines(*text) : ScriptRoutes{};
}

ScriptRoutes Service::readRouteConfig() {
  auto out = ReadOutput(host_, "get route config",
                        "cat " + host_.Path(kRouteScript) + " | grep \"^route add\"");
  return out ? ParseRouteLines(*out) : ScriptRoutes{};
}

std::string Service::readDefaultRouteConfig() {
  const std::string cmd = "cat " + host_.Path(kRouteScript) + " | grep 'route add default gw'";
  auto out = host_.Output(cmd);
  if (!out) {
    log::Warnf("{} read default gateway ({}) failed, {}", kTag, cmd, out.error());
    return "";
  }
  if (out->empty()) {
    log::Warnf("{} read default gateway ({}) failed, return empty", kTag, cmd);
    return "";
  }
  std::string gateway = DefaultGatewayOf(*out);
  if (gateway.empty()) {
    log::Warnf("{} read default gateway ({}) failed, return items : {}", kTag, cmd, *out);
    return "";
  }
  if (!IsIPv4(gateway)) {
    log::Warnf("{} read default gateway ({}) failed, {:?} is not an IPv4 address", kTag, cmd,
               gateway);
    return "";
  }
  return gateway;
}

RouteConfig Service::getDefaultRouteStatus() { return KernelDefaultRoute(host_); }

std::vector<protocal::RouteState> Service::getRouteState() { return KernelRoutes(host_); }

bool Service::runRouteCmd(const std::string& line, bool quiet) {
  const log::Level level = quiet ? log::Level::kDebug : log::Level::kError;
  auto out = host_.CombinedOutput(line);
  if (!out) {
    log::Logf(level, "{} run route command ({}) failed, {}", kTag, line, out.error());
    return false;
  }
  if (!out->empty()) {
    log::Logf(level, "{} run route command ({}) output : {}", kTag, line, *out);
    return false;
  }
  log::Debugf("{} run route command ({}) success", kTag, line);
  return true;
}

bool Service::updateRouteConfig(const std::vector<RouteConfig>& routes) {
  const std::string script = host_.Path(kRouteScript);
  const ScriptRoutes old = readRouteConfig();
  auto same = [](const std::vector<RouteConfig>& in, const RouteConfig& r) {
    for (const auto& x : in) {
      if (SameRoute(x, r)) return true;
    }
    return false;
  };
  for (const auto& o : old.routes) {
    if (same(routes, o)) continue;
    const std::string cmd = DeleteCommand(o);
    if (cmd.empty()) continue;
    if (auto done = host_.CombinedOutput(cmd); !done) {
      log::Errorf("{} delete route ({}) failed", kTag, cmd);
    }
  }
  std::string text(kRouteScriptHeader);
  const CardTest is_card = [this](std::string_view card) { return isCard(card); };
  // A route the script holds already stays as it is, also through a card
  // gone since: it is not run again, and comes back with its card.
  const CardTest any_card = [](std::string_view card) { return protocal::ValidCardName(card); };
  for (const auto& r : routes) {
    const bool kept = same(old.routes, r);
    const std::string line = RouteLine(r, kept ? any_card : is_card);
    if (line.empty()) continue;
    if (kept || runRouteCmd(line)) text += line + "\n";
  }
  // A change that names no default gateway keeps the one the script has.
  if (IsIPv4(old.def.Gateway)) text += DefaultLine(old.def.Gateway) + "\n";
  if (platform::Error err = platform::file::WriteAtomic(script, text, 0755)) {
    log::Errorf("{} update route config, write content ({}) failed, {}", kTag, script, err);
    return false;
  }
  return true;
}

bool Service::updateDefaultRouteConfig(const RouteConfig& def, bool quiet) {
  if (def.Type != "gw" || def.Gateway.empty()) {
    log::Debugf("{} update default gateway config failed, default gateway is empty", kTag);
    return false;
  }
  if (auto gw = protocal::ParseIPv4(def.Gateway); !gw) {
    log::Debugf("{} update default gateway config failed, gateway address format error : {}", kTag,
                gw.error());
    return false;
  }
  if (!routeBy(def.Gateway, quiet, getDefaultRouteStatus().Gateway)) {
    log::Debugf("{} update default gateway config failed, add new default gateway failed", kTag);
    return false;
  }
  if (!writeDefaultGatewayContent(DefaultLine(def.Gateway))) return false;
  log::Debugf("{} update default gateway success {}", kTag, def.Gateway);
  return true;
}

bool Service::routeBy(const std::string& gateway, bool quiet, const std::string& old) {
  // Default routes are told apart by gateway alone: where the kernel routes
  // by this one already, whatever the metric or card, another route would
  // be a twin.
  if (routesBy(host_, gateway)) return true;
  // The new route goes in beside the working one, and that one goes only
  // once the new one is in: a refusal leaves the host as it was, and there
  // is no moment without a default route.
  if (!runRouteCmd(DefaultLine(gateway), quiet)) return false;
  // A gateway that is no address never goes into a command.
  if (IsIPv4(old) && old != gateway && !runRouteCmd("route del default gw " + old + " || :")) {
    log::Warnf("{} update default gateway, delete original default gateway ({}) failed", kTag, old);
  }
  return true;
}

bool Service::settleDefaultGateway(const std::string& gateway, const std::string& replaced,
                                   bool restarted) {
  bool routed = routesBy(host_, gateway);
  if (!routed && restarted) {
    const int tries = static_cast<int>(kGatewayTryAfterRestart / kGatewayTryEvery) + 1;
    for (int i = 0; i < tries && !routed; ++i) {
      if (i > 0) host_.Sleep(kGatewayTryEvery);
      routed = routeBy(gateway, /*quiet=*/true, "");
    }
  }
  if (!routed) {
    if (!restarted) return true;  // the reply says the restart failed
    log::Errorf("{} default gateway ({}) refused after the network restart, the script keeps ({})",
                kTag, gateway, replaced);
    return false;
  }
  // The gateway it replaces goes where it is still a default route (the
  // route script that ran as the card came up put it back beside the new
  // one); the other cards' own default routes stay.
  if (IsIPv4(replaced) && replaced != gateway && routesBy(host_, replaced) &&
      !runRouteCmd("route del default gw " + replaced + " || :")) {
    log::Warnf("{} update default gateway, delete original default gateway ({}) failed", kTag,
               replaced);
  }
  if (!writeDefaultGatewayContent(DefaultLine(gateway))) return false;
  // Kernel and script agree: a later refusal of this gateway is news again.
  host_.Lock().SetRefusedGateway("");
  log::Debugf("{} update default gateway success {}", kTag, gateway);
  return true;
}

bool Service::writeDefaultGatewayContent(const std::string& line) {
  const std::string script = host_.Path(kRouteScript);
  auto text = platform::file::ReadFile(script, kMaxHostFile);
  if (!text) {
    log::Errorf("{} read default gateway config file ({}) failed, {}", kTag, script, text.error());
    return false;
  }
  if (platform::Error err =
          platform::file::WriteAtomic(script, WithDefaultLine(*text, line), 0755)) {
    log::Errorf("{} write default gateway config file ({}) failed, {}", kTag, script, err);
    return false;
  }
  return true;
}

void Service::writeDefaultGateway() {
  const std::vector<std::string> gateways = KernelDefaultGateways(host_);
  // The one in use.
  const RouteConfig kernel{.Gateway = gateways.empty() ? "" : gateways.front(), .Type = "gw"};
  const std::string script = readDefaultRouteConfig();
  // Any of the kernel's default routes (a DHCP one of metric 100 on another
  // card too) routes by the script's gateway: nothing to run.
  if (!script.empty() && std::ranges::find(gateways, script) != gateways.end()) {
    host_.Lock().SetRefusedGateway("");
    log::Debugf("{} update default gateway success {}", kTag, script);
    return;
  }
  log::Debugf(
      "{} default gateway status is ({}), but config is ({}), update default gateway with config "
      "now",
      kTag, kernel.Gateway, script);
  if (!script.empty()) {
    // Every view tries again (the host may reach the gateway by now), but
    // only the first refusal of a gateway is warned about.
    NetworkLock& lock = host_.Lock();
    const bool known = lock.RefusedGateway() == script;
    if (updateDefaultRouteConfig(RouteConfig{.Gateway = script, .Type = "gw"}, known)) {
      lock.SetRefusedGateway("");
      log::Debugf("{} update default gateway success {}", kTag, script);
    } else if (!known) {
      lock.SetRefusedGateway(script);
      log::Warnf("{} write default gateway ({}) failed, the kernel keeps its default route ({})",
                 kTag, script, kernel.Gateway);
    }
    return;
  }
  // The kernel's working gateway is what the script lacks: keep it and
  // record it. Where neither names one, none is made up: a gateway nobody
  // configured could cut the host off.
  if (!kernel.Gateway.empty()) {
    if (writeDefaultGatewayContent(DefaultLine(kernel.Gateway))) {
      log::Debugf("{} update default gateway success {}", kTag, kernel.Gateway);
    }
    return;
  }
  log::Warnf("{} write default gateway failed, the server default gateway is empty", kTag);
}

}  // namespace internal::network::common
