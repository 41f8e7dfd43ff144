// The service shape the netplan and ifupdown back ends share: the card map,
// the view, the change request's order, the DNS list rule, the background
// alignment and the route script with its kernel routes. A back end gives
// its card scan, its files and its restart.
//
// An instance serves one web request; the tasks its construction starts
// hold it alive until they end. Changes of the host meet at the network lock
// (host.h): a whole UpdateNetConfig is one critical section, and an
// alignment task that finds a change begun after its construction leaves the
// host as the change made it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/common/gateway.h"
#include "internal/network/common/host.h"
#include "internal/network/common/route_text.h"
#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network::common {

using protocal::IntranetCardInfo;
using protocal::IPConfig;
using protocal::IPStateView;
using protocal::NetworkConfig;
using protocal::UpdateResult;

class Service;

// Builds a back end S (a Service) on host and starts it: the card scan,
// then the route script made and run, then the two alignment tasks. Fails
// when the route script cannot be made or run.
template <class S>
platform::Result<std::shared_ptr<protocal::IService>> StartService(Host host);

class Service : public protocal::IService, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override = default;

  IPConfig GetCardInfo(const std::string& card) override;
  // The first IPv4 address of a card that is up and not loopback, in the
  // system's order; up to 5 tries 400 ms apart.
  IntranetCardInfo GetDefaultIntranetCardInfo() override;
  NetworkConfig GetNetOverview() override;
  // First the one default gateway of the change is chosen
  // (ChooseDefaultGateway, gateway.h: the script's line is the record) and
  // the routes the request adds are checked against the cards; a request
  // refused there changes nothing. Then routes, the cards (a present but
  // empty map changes none; the card that carries the chosen gateway names
  // it, named or not) and DNS, each step whatever the earlier gave; then
  // the restart, or none when a reboot is asked. A change that writes a
  // default gateway (it names one, or gives it to a card) is judged against
  // the host as the restart leaves it: the kernel must route by the chosen
  // gateway within 10 s, and the script's default line then names it.
  // Before a reboot the script names the gateway a card's file carries;
  // one no card carries the kernel must take at once.
  UpdateResult UpdateNetConfig(const NetworkConfig& request) override;

  // The card record of a scan.
  struct info {
    IPStateView state{};
    IPConfig config{};
    bool enable = false;
  };

 protected:
  explicit Service(Host host) : host_(std::move(host)) {}
  template <class S>
  friend platform::Result<std::shared_ptr<protocal::IService>> StartService(Host host);

  // The construction after the scan: the route script made and run, then
  // the two alignment tasks. Fails when the script cannot be made or run.
  platform::Error start();

  // ---- What each back end gives
  virtual void readNetCards(bool initial) = 0;
  virtual protocal::IPView getIPView() = 0;
  virtual protocal::DnsView getDnsView() = 0;
  // Writes one or two servers into the back end's DNS files.
  virtual bool writeDns(const std::vector<std::string>& servers) = 0;
  // Writes the cards' configuration; dns is the request's list (may be
  // empty) and gateway the change's default gateway, for a static card of
  // its subnet that names none ("" none).
  virtual bool updateIpConfig(const std::map<std::string, IPConfig>& cards,
                              const std::vector<std::string>& dns, const std::string& gateway) = 0;
  virtual bool restartNetwork() = 0;

  // ---- Shared steps
  // The card is up; one whose state cannot be read counts as up.
  bool getNetCardOperstate(const std::string& card);
  // Cleans the list (empty: the default pair; repeats dropped; two at most)
  // and writes it.
  bool updateDns(const std::vector<std::string>& list);
  // Replaces the card map.
  void setNetCards(std::map<std::string, info> cards);
  // A card of the last scan.
  bool isCard(std::string_view card);
  // The cards of the last scan as the gateway choice sees them.
  std::map<std::string, HostCard> hostCards();

  // ---- The route script and the kernel's routes (route.cpp)
  platform::Error initRouteConfig();
  // How initRouteConfig runs the script: its path, or the script without
  // its default lines when the kernel has another default gateway.
  std::string runLine(const std::string& script);
  protocal::RouteView getRouteView();
  ScriptRoutes readRouteConfig();
  // The script's routes and default read from the file, quietly: {} when
  // it cannot be read.
  ScriptRoutes scriptRoutes();
  std::string readDefaultRouteConfig();
  protocal::RouteConfig getDefaultRouteStatus();
  std::vector<protocal::RouteState> getRouteState();
  bool updateRouteConfig(const std::vector<protocal::RouteConfig>& routes);
  // A refusal is logged at debug level when quiet, else as an error.
  bool runRouteCmd(const std::string& line, bool quiet = false);
  // The kernel's default route moves to def's gateway (routeBy) and the
  // script's default line names it.
  bool updateDefaultRouteConfig(const protocal::RouteConfig& def, bool quiet = false);
  // The kernel routes by gateway: one of its default routes has it already
  // (whatever the metric or card: nothing runs), or the kernel takes it now,
  // added beside the default route through old ("" none), which goes only
  // once the new one is in.
  bool routeBy(const std::string& gateway, bool quiet, const std::string& old);
  // After the restart: the kernel routes by gateway within 10 s (the back
  // end may bring the new addresses up a moment after its restart returned),
  // replaced (the gateway it takes over from) is no default route beside it
  // any more, and the script's default line names it. A failed restart
  // only records a gateway the kernel routes by already.
  bool settleDefaultGateway(const std::string& gateway, const std::string& replaced,
                            bool restarted);
  bool writeDefaultGatewayContent(const std::string& line);
  void writeDefaultGateway();

  // The constructor's DNS task: servers in use, then configured ones.
  void writeDefaultDns();
  // Runs task on the pool under the network lock, unless a change request
  // began after this construction.
  void align(void (Service::*task)());

  Host host_;
  std::mutex mutex_;  // guards netCards_
  std::map<std::string, info> netCards_;
  uint64_t changes_at_start_ = 0;
};

template <class S>
platform::Result<std::shared_ptr<protocal::IService>> StartService(Host host) {
  auto service = std::make_shared<S>(std::move(host));
  if (platform::Error err = static_cast<Service&>(*service).start()) return platform::Fail(err);
  return std::shared_ptr<protocal::IService>(std::move(service));
}

// "map[eth0:{{address mac netmask} {address netmask type gateway} true}]",
// for the scan's debug line.
std::string CardsText(const std::map<std::string, Service::info>& cards);

}  // namespace internal::network::common
