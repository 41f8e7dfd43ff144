/*
 * The back-end-independent half of the network service. start scans the cards, sets up the route
 * script while holding the network lock, and records that lock's change counter, then queues the
 * default-gateway and DNS alignment tasks. UpdateNetConfig holds the lock for the whole change: it
 * checks added routes and chooses one default gateway before writing anything, then writes routes,
 * cards and DNS, and finally either restarts and settles the gateway or prepares for a reboot. The
 * card map from the back end's scan sits behind mutex_ and is read by isCard, GetCardInfo and
 * hostCards.
 */
#include "internal/network/common/service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/network/common/common.h"
#include "internal/network/common/probe.h"
#include "internal/network/protocal/check.h"
#include "internal/util/strings.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "platform/workerpool/pool.h"

namespace internal::network::common {

namespace log = platform::log;
using protocal::IsIPv4;

std::string CardsText(const std::map<std::string, Service::info>& cards) {
  std::vector<std::string> items;
  for (const auto& [name, c] : cards) {
    // The doubled braces are fmt escapes; one entry reads like eth0:{{live-address mac
    // live-netmask} {address netmask type gateway} enable}. The std::map gives the entries in name
    // order.
    items.push_back(fmt::format("{}:{{{{{} {} {}}} {{{} {} {} {}}} {}}}", name, c.state.Address,
                                c.state.Mac, c.state.Netmask, c.config.Address, c.config.Netmask,
                                c.config.Type, c.config.Gateway, c.enable));
  }
  return fmt::format("map[{}]", fmt::join(items, " "));
}

platform::Error Service::start() {
  // The initial scan fills netCards_ before the route script is set up.
  readNetCards(true);
  {
    auto lock = host_.Lock().Hold();
    // Read under the same hold as the route setup, so align can tell whether a change began after
    // this point.
    changes_at_start_ = host_.Lock().Changes();
    if (platform::Error err = initRouteConfig()) return err;
  }
  // Posted after the lock is released; each task takes the lock itself on the pool.
  align(&Service::writeDefaultGateway);
  align(&Service::writeDefaultDns);
  log::Debugf("{} initialize success", kTag);
  return {};
}

void Service::align(void (Service::*task)()) {
  // shared_from_this keeps the service alive until the task has run; it needs a shared_ptr owner,
  // which StartService's make_shared gives.
  host_.Pool().Post([self = shared_from_this(), task] {
    auto lock = self->host_.Lock().Hold();
    // A change begun since: what this task read before it is older than
    // what the change wrote.
    if (self->host_.Lock().Changes() != self->changes_at_start_) return;
    ((*self).*task)();
  });
}

void Service::setNetCards(std::map<std::string, info> cards) {
  std::lock_guard lock(mutex_);
  netCards_ = std::move(cards);
}

bool Service::isCard(std::string_view card) {
  std::lock_guard lock(mutex_);
  // The map's key is std::string with a plain comparator, so the view is turned into a string for
  // the lookup.
  return netCards_.contains(std::string(card));
}

IPConfig Service::GetCardInfo(const std::string& card) {
  std::lock_guard lock(mutex_);
  auto it = netCards_.find(card);
  // An unknown card gives an empty IPConfig rather than an error.
  if (it == netCards_.end()) return {};
  // Address and netmask come from the live state, type and gateway from the configuration.
  return IPConfig{.Address = it->second.state.Address,
                  .Netmask = it->second.state.Netmask,
                  .Type = it->second.config.Type,
                  .Gateway = it->second.config.Gateway};
}

IntranetCardInfo Service::GetDefaultIntranetCardInfo() { return IntranetCard(host_); }

NetworkConfig Service::GetNetOverview() {
  NetworkConfig view;
  view.IPView = getIPView();
  view.RouteView = getRouteView();
  view.DnsView = getDnsView();
  view.Reboot = false;
  return view;
}

UpdateResult Service::UpdateNetConfig(const NetworkConfig& request) {
  // Holding the lock for the whole change keeps alignment tasks waiting until it ends, after which
  // they see the moved counter and skip.
  auto lock = host_.Lock().Hold();
  // Chosen before anything changes, from what the host holds now.
  const ScriptRoutes held = scriptRoutes();
  if (request.RouteView.Config) {
    const CardTest is_card = [this](std::string_view card) { return isCard(card); };
    // A refusal returns before BeginChange, so nothing is written and the alignment tasks still
    // run.
    if (std::string why = AddedRouteCardError(*request.RouteView.Config, held.routes, is_card);
        !why.empty()) {
      log::Errorf("{} network change refused, {}", kTag, why);
      return UpdateResult{.applied = false, .restarted = false, .reboot = false, .refused = why};
    }
  }
  const std::string kernel = getDefaultRouteStatus().Gateway;
  // The record is the script's line; the view shows the kernel's gateway
  // where the script has none, and a view sent back names that.
  const std::string recorded = IsIPv4(held.def.Gateway) ? held.def.Gateway
                               : IsIPv4(kernel)         ? kernel
                                                        : "";
  const auto& def = request.RouteView.Default;
  // Only a default of type "gw" hands its gateway to the choice; any other type passes "".
  const bool def_gw = def.Type == "gw";
  const GatewayChoice choice = ChooseDefaultGateway(recorded, kernel, def_gw ? def.Gateway : "",
                                                    request.IPView.Config, hostCards());
  if (!choice.refused.empty()) {
    log::Errorf("{} network change refused, {}", kTag, choice.refused);
    return UpdateResult{
        .applied = false, .restarted = false, .reboot = false, .refused = choice.refused};
  }
  // Marked only after every refusal, so a refused request never cancels the alignment tasks.
  host_.Lock().BeginChange();

  bool routes = true;
  if (request.RouteView.Config) routes = updateRouteConfig(*request.RouteView.Config);
  bool gateway = true;
  // A gateway sent under another type is not applied and fails the result, while the remaining
  // steps still run.
  if (!def.Gateway.empty() && !def_gw) {
    log::Debugf("{} update default gateway config failed, default gateway is empty", kTag);
    gateway = false;
  }
  // Every place the change writes a default names the chosen gateway.
  const bool writes_default =
      IsIPv4(choice.gateway) && ((def_gw && !def.Gateway.empty()) || !choice.card.empty());
  const std::vector<std::string> dns =
      protocal::DnsServers(request.DnsView.Config.value_or(std::vector<std::string>{}));
  bool cards = true;
  // A null or empty card map writes no card files.
  if (choice.cards && !choice.cards->empty()) {
    cards = updateIpConfig(*choice.cards, dns, choice.gateway);
  }
  bool servers = true;
  if (request.DnsView.Config) servers = updateDns(dns);
  // The reboot path neither restarts nor settles, yet it reports restarted as true.
  if (request.Reboot) {
    if (writes_default && !choice.card.empty()) {
      // The reboot brings the card up with its gateway; the kernel's table
      // of now is gone by then.
      gateway = writeDefaultGatewayContent(DefaultLine(choice.gateway)) && gateway;
    } else if (writes_default) {
      // No card carries it: the kernel must take it now.
      gateway =
          updateDefaultRouteConfig(RouteConfig{.Gateway = choice.gateway, .Type = "gw"}) && gateway;
    }
    return UpdateResult{
        .applied = routes && gateway && cards && servers, .restarted = true, .reboot = true};
  }
  // The restart's outcome goes to settleDefaultGateway, which after a failed restart only records
  // a gateway the kernel already routes by.
  const bool restarted = restartNetwork();
  if (writes_default) {
    gateway = settleDefaultGateway(choice.gateway, recorded, restarted) && gateway;
  }
  // The rescan runs later on the pool, so the result is returned without waiting for the card map
  // to refresh.
  host_.Pool().Post([self = shared_from_this()] { self->readNetCards(false); });
  return UpdateResult{
      .applied = routes && gateway && cards && servers, .restarted = restarted, .reboot = false};
}

bool Service::getNetCardOperstate(const std::string& card) { return CardIsUp(host_, card); }

bool Service::updateDns(const std::vector<std::string>& list) {
  std::vector<std::string> servers = list;
  // An empty list becomes the default pair; repeats are dropped before the cut, so four entries
  // with one repeat leave three and then two.
  if (servers.empty()) servers = {std::string(kFirstDefaultDns), std::string(kSecondDefaultDns)};
  servers = util::RemoveRepeatedString(servers);
  if (servers.size() > 2) servers.resize(2);
  return writeDns(servers);
}

void Service::writeDefaultDns() {
  protocal::DnsView dns = getDnsView();
  std::vector<std::string> list = dns.State;
  // Servers in use go ahead of configured ones, so they come first in the list that updateDns cuts
  // to two.
  if (dns.Config) list.insert(list.end(), dns.Config->begin(), dns.Config->end());
  if (!updateDns(list)) log::Warnf("{} write default dns failed, [{}]", kTag, fmt::join(list, " "));
}

std::map<std::string, HostCard> Service::hostCards() {
  std::lock_guard lock(mutex_);
  std::map<std::string, HostCard> out;
  for (const auto& [name, card] : netCards_) {
    // Configured and live address and netmask go side by side, copied under mutex_, so the gateway
    // choice works on a snapshot that a concurrent scan cannot change.
    out[name] = HostCard{.address = card.config.Address,
                         .netmask = card.config.Netmask,
                         .live_address = card.state.Address,
                         .live_netmask = card.state.Netmask,
                         .gateway = card.config.Gateway,
                         .type = card.config.Type};
  }
  return out;
}

}  // namespace internal::network::common
