// The back end of Kylin and Anolis hosts: NetworkManager with its ifcfg
// files. Cards are read from the system and their ifcfg files, static routes
// from one route file per card; changes go through nmcli and the routing
// tool, each program run directly (no shell), and the changed connections
// are brought up again.
//
// An instance serves one web request and starts nothing in the background.
// Its card map is filled by the constructor and only read after; a change
// runs whole under the network lock (common/host.h) and reads the route
// files again there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/network/common/host.h"
#include "internal/network/protocal/protocal.h"

namespace internal::network::nm {

using protocal::IFConfig;
using protocal::IPConfigV2;
using protocal::NetworkConfig;
using protocal::RouteConfigV2;

// Scans the cards and makes an empty route file for every card that has
// none. Fails when such a file cannot be made.
platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host);

class Service : public protocal::IService {
 public:
  explicit Service(common::Host host) : host_(std::move(host)) {}

  protocal::IPConfig GetCardInfo(const std::string& card) override;
  // The first enabled card in name order.
  protocal::IntranetCardInfo GetDefaultIntranetCardInfo() override;
  NetworkConfig GetNetOverview() override;
  // The change's one default gateway is chosen first (ChooseDefaultGateway,
  // common/gateway.h: the kernel's default route is the record), and a
  // request naming two that disagree, or a route through a card the host
  // lacks, is refused whole. Then the cards (each one checked whole before
  // its first nmcli call; an absent DNS part leaves ipv4.dns alone; the
  // card that carries the chosen gateway names it), the default gateway
  // when the request names one (the chosen one, on the card whose subnet
  // holds it, which then counts as changed); when that gateway went to
  // another card than the one carrying the default route, that one's
  // ipv4.gateway is emptied (it counts as changed); then the routes when
  // the request holds a list; then, unless a reboot is asked, every changed
  // card is brought up and NetworkManager restarted.
  protocal::UpdateResult UpdateNetConfig(const NetworkConfig& request) override;

  protocal::RouteConfig GetDefaultRouteStatus();
  // "nmcli c up <card>".
  bool RestartNetwork(const std::string& card);

  friend platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host);

 private:
  void readNetCards();
  std::optional<IPConfigV2> getIPConfig(const std::string& path);
  std::vector<RouteConfigV2> getRouteConfig(const std::string& card);
  platform::Error initRouteConfig();
  std::string routeFile(const std::string& card) const;

  bool updateIpConfig(const std::optional<std::vector<std::string>>& dns, const IPConfigV2& card);
  // The gateway set on the card whose subnet holds it (after the change:
  // cards are the request's), which it gives back; nullopt when none does
  // or nmcli fails.
  std::optional<std::string> updateDefaultRouteConfig(
      const std::string& gateway,
      const std::optional<std::map<std::string, protocal::IPConfig>>& cards);
  bool updateNetRouteConfig(const std::vector<protocal::RouteConfig>& routes);
  bool updateRouteConfig(const std::string& card, const std::vector<RouteConfigV2>& routes,
                         const std::vector<protocal::RouteState>& kernel);
  bool addRoute(const std::string& card, const RouteConfigV2& route);
  platform::Error nmcli(const std::string& card, const std::string& key, const std::string& value);

  common::Host host_;
  std::map<std::string, IFConfig> netCards_;
};

}  // namespace internal::network::nm
