// The back end of Ubuntu 22 hosts: cards configured by netplan files and run
// by systemd-networkd, DNS by systemd-resolved, static routes and the
// default gateway in the route script.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/network/common/service.h"

namespace internal::network::netplan {

using protocal::IPConfig;
using protocal::IPStateView;

// Scans the cards, makes and runs the route script and starts the two
// alignment tasks. Fails when the route script cannot be made or run.
platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host);

class Service : public common::Service {
 public:
  explicit Service(common::Host host) : common::Service(std::move(host)) {}

 protected:
  void readNetCards(bool initial) override;
  protocal::IPView getIPView() override;
  protocal::DnsView getDnsView() override;
  bool writeDns(const std::vector<std::string>& servers) override;
  bool updateIpConfig(const std::map<std::string, IPConfig>& cards,
                      const std::vector<std::string>& dns, const std::string& gateway) override;
  bool restartNetwork() override;

 private:
  IPStateView getIpState(const std::string& card);
  std::map<std::string, IPConfig> getIpConfig();
  std::vector<std::string> getDnsConfig22();
  std::vector<std::string> getDnsStatus22();
};

}  // namespace internal::network::netplan
