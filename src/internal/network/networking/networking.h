// The back end of Ubuntu 16 hosts: cards configured in
// /etc/network/interfaces and run by the ifupdown tools, DNS servers kept by
// resolvconf, static routes and the default gateway in the route script.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/network/common/service.h"

namespace internal::network::networking {

using protocal::IPConfig;
using protocal::IPStateView;

// Scans the cards, makes and runs the route script and starts the two
// alignment tasks. Fails when the route script cannot be made or run.
platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host);

class Service : public common::Service {
 public:
  explicit Service(common::Host host) : common::Service(std::move(host)) {}

 protected:
  // The cards of /sys/class/net with their stanzas; an interfaces file that
  // cannot be read is tried again a few times and then counts as empty.
  void readNetCards(bool initial) override;
  protocal::IPView getIPView() override;
  protocal::DnsView getDnsView() override;
  // The IPv4 ones among servers, as the resolvconf base file and as
  // /etc/resolv.conf (through its link, which stays); none fails.
  bool writeDns(const std::vector<std::string>& servers) override;
  // Rewrites the stanzas of the named cards of this host, keeping the rest
  // of the file, after copying it to interfaces.bak. A static card whose
  // address or mask is not IPv4 fails the whole change with nothing
  // written.
  bool updateIpConfig(const std::map<std::string, IPConfig>& cards,
                      const std::vector<std::string>& dns, const std::string& gateway) override;
  // systemctl, else the init script; when both fail, an interfaces file
  // this change wrote is put back from interfaces.bak.
  bool restartNetwork() override;

 private:
  std::optional<std::vector<std::string>> getInterfacesConfig();
  std::vector<std::string> getDnsConfig16();
  std::vector<std::string> getDnsStatus16();
  bool updateDnsWrite16(std::string_view path, const std::string& text);
  bool writeNetworkInterfaces16(const std::string& old, const std::string& text);
  void restoreInterfaces();

  // This change wrote the interfaces file; only UpdateNetConfig, under the
  // network lock, touches it.
  bool wrote_interfaces_ = false;
};

}  // namespace internal::network::networking
