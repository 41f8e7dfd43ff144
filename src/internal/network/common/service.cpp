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

std::string CardsText(const std::map<std::string, Service::info>& cards) {
  std::vector<std::string> items;
  for (const auto& [name, c] : cards) {
    items.push_back(fmt::format("{}:{{{{{} {} {}}} {{{} {} {} {}}} {}}}", name, c.state.Address,
                                c.state.Mac, c.state.Netmask, c.config.Address, c.config.Netmask,
                                c.config.Type, c.config.Gateway, c.enable));
  }
  return fmt::format("map[{}]", fmt::join(items, " "));
}

platform::Error Service::start() {
  readNetCards(true);
  {
    auto lock = host_.Lock().Hold();
    changes_at_start_ = host_.Lock().Changes();
    if (platform::Error err = initRouteConfig()) return err;
  }
  align(&Service::writeDefaultGateway);
  align(&Service::writeDefaultDns);
  log::Debugf("{} initialize success", kTag);
  return {};
}

void Service::align(void (Service::*task)()) {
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
  return netCards_.contains(std::string(card));
}

IPConfig Service::GetCardInfo(const std::string& card) {
  std::lock_guard lock(mutex_);
  auto it = netCards_.find(card);
  if (it == netCards_.end()) return {};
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
  auto lock = host_.Lock().Hold();
  host_.Lock().BeginChange();
  bool routes = true;
  bool gateway = true;
  // The step's refusal may come only from the addresses not yet applied.
  bool gateway_again = false;
  const auto& def = request.RouteView.Default;
  if (request.RouteView.Config) {
    routes = updateRouteConfig(*request.RouteView.Config);
    if (!def.Gateway.empty()) {
      gateway = updateDefaultRouteConfig(def);
      gateway_again = !gateway && def.Type == "gw" && protocal::IsIPv4(def.Gateway);
    }
  }
  const bool recorded = request.RouteView.Config && !def.Gateway.empty() && gateway;
  const std::vector<std::string> dns =
      protocal::DnsServers(request.DnsView.Config.value_or(std::vector<std::string>{}));
  bool cards = true;
  if (request.IPView.Config && !request.IPView.Config->empty()) {
    cards = updateIpConfig(*request.IPView.Config, dns, requestGateway(def));
  }
  bool servers = true;
  if (request.DnsView.Config) servers = updateDns(dns);
  if (request.Reboot) {
    return UpdateResult{
        .applied = routes && gateway && cards && servers, .restarted = true, .reboot = true};
  }
  const bool restarted = restartNetwork();
  if (gateway_again) {
    gateway = updateDefaultRouteAfterRestart(def);
  } else if (!recorded) {
    gateway = recordAppliedGateway(def.Gateway) && gateway;
  }
  host_.Pool().Post([self = shared_from_this()] { self->readNetCards(false); });
  return UpdateResult{
      .applied = routes && gateway && cards && servers, .restarted = restarted, .reboot = false};
}

bool Service::getNetCardOperstate(const std::string& card) { return CardIsUp(host_, card); }

bool Service::updateDns(const std::vector<std::string>& list) {
  std::vector<std::string> servers = list;
  if (servers.empty()) servers = {std::string(kFirstDefaultDns), std::string(kSecondDefaultDns)};
  servers = util::RemoveRepeatedString(servers);
  if (servers.size() > 2) servers.resize(2);
  return writeDns(servers);
}

void Service::writeDefaultDns() {
  protocal::DnsView dns = getDnsView();
  std::vector<std::string> list = dns.State;
  if (dns.Config) list.insert(list.end(), dns.Config->begin(), dns.Config->end());
  if (!updateDns(list)) log::Warnf("{} write default dns failed, [{}]", kTag, fmt::join(list, " "));
}

std::string Service::requestGateway(const protocal::RouteConfig& def) {
  if (!def.Gateway.empty() && protocal::IsIPv4(def.Gateway)) return def.Gateway;
  return readDefaultRouteConfig();
}

}  // namespace internal::network::common
