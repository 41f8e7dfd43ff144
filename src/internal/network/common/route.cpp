// The route script and the kernel's routes: every change goes to the kernel
// at once through the routing tool and is then recorded in the script, which
// every construction runs again.
#include <sys/stat.h>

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

// How often a change's default gateway that the kernel refused before the
// restart is tried after it, a second apart.
constexpr int kGatewayTriesAfterRestart = 3;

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
  for (const auto& r : routes) {
    const std::string line = RouteLine(r, is_card);
    if (line.empty()) continue;
    if (same(old.routes, r) || runRouteCmd(line)) text += line + "\n";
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
  RouteConfig kernel = getDefaultRouteStatus();
  // A kernel gateway that is no address never goes into a command.
  if (!IsIPv4(kernel.Gateway)) kernel.Gateway.clear();
  const std::string line = "route add default " + def.Type + " " + def.Gateway + " || :";
  // Default routes are told apart by gateway alone: where the kernel routes
  // by this one already, whatever the metric or card, another route would
  // be a twin.
  if (kernel.Gateway != def.Gateway) {
    // The new route goes in beside the working one, and that one goes only
    // once the new one is in: a refusal leaves the host as it was, and
    // there is no moment without a default route.
    if (!runRouteCmd(line, quiet)) {
      log::Debugf("{} update default gateway config failed, add new default gateway failed", kTag);
      return false;
    }
    if (!kernel.Gateway.empty() &&
        !runRouteCmd("route del default " + kernel.Type + " " + kernel.Gateway + " || :")) {
      log::Warnf("{} update default gateway, delete original default gateway ({}) failed", kTag,
                 kernel.Gateway);
    }
  }
  if (!writeDefaultGatewayContent(line)) return false;
  log::Debugf("{} update default gateway success {}", kTag, def.Gateway);
  return true;
}

bool Service::updateDefaultRouteAfterRestart(const RouteConfig& def) {
  for (int tries = 1;; ++tries) {
    if (updateDefaultRouteConfig(def)) return true;
    if (tries == kGatewayTriesAfterRestart) return false;
    // The back end may bring the new addresses up a moment after its
    // restart returned.
    host_.Sleep(std::chrono::seconds(1));
  }
}

bool Service::recordAppliedGateway(const std::string& gateway) {
  if (!IsIPv4(gateway) || getDefaultRouteStatus().Gateway != gateway) return true;
  if (!writeDefaultGatewayContent(DefaultLine(gateway))) return false;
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
  RouteConfig kernel = getDefaultRouteStatus();
  if (!IsIPv4(kernel.Gateway)) kernel.Gateway.clear();
  const std::string script = readDefaultRouteConfig();
  if (!kernel.Gateway.empty() && kernel.Gateway == script) {
    log::Debugf("{} update default gateway success {}", kTag, kernel.Gateway);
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
