// The host network's records: the view the web API answers with, which is
// also the change request it receives, and IService, the interface of every
// back end (netplan, ifupdown, NetworkManager).
//
// The JSON forms are in internal/network/protocal/json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace internal::network::protocal {

// One card's configured settings.
struct IPConfig {
  std::string Address{};
  std::string Netmask{};
  std::string Type{};  // "dhcp" or "static"
  std::string Gateway{};

  // True unless Type is exactly "dhcp": an empty or any other type counts
  // as static here.
  bool IsStaticIp() const { return Type != "dhcp"; }
  bool operator==(const IPConfig&) const = default;
};

// One card's live values.
struct IPStateView {
  std::string Address{};
  std::string Mac{};
  std::string Netmask{};
  bool operator==(const IPStateView&) const = default;
};

struct IPView {
  // Absent in a change request that names no cards; an empty map is
  // something else.
  std::optional<std::map<std::string, IPConfig>> Config{};
  std::map<std::string, IPStateView> State{};
};

struct DnsView {
  std::optional<std::vector<std::string>> Config{};  // absent: no DNS change
  std::vector<std::string> State{};
};

// One route as configured or requested; the default route has Type "gw".
struct RouteConfig {
  std::string Gateway{};
  std::string Net{};  // the card the route goes through
  std::string Netmask{};
  std::string Type{};  // "net", "host" or "gw"
  std::string Host{};  // destination host or network
  bool operator==(const RouteConfig&) const = default;
};

// One row of the kernel routing table, each column as the routing tool
// prints it.
struct RouteState {
  std::string Destination{};
  std::string Flags{};
  std::string Gateway{};
  std::string GenMask{};
  std::string IFace{};
  std::string Metric{};
  std::string Ref{};
  std::string Use{};
  bool operator==(const RouteState&) const = default;
};

struct RouteView {
  std::optional<std::vector<RouteConfig>> Config{};  // absent: no route change
  std::vector<RouteState> State{};
  RouteConfig Default{};
};

struct NetworkConfig {
  protocal::IPView IPView{};
  protocal::DnsView DnsView{};
  protocal::RouteView RouteView{};
  // In a change request: reboot the host instead of restarting its network.
  bool Reboot = false;
};

// The card the server is reached through on the local network.
struct IntranetCardInfo {
  std::string Name{};
  std::string IP{};
  std::vector<uint8_t> NetIP{};  // may be empty
  bool Static = false;
};

// The NetworkManager back end's records.
using RouteType = std::string;

struct IPConfigV2 {
  std::string Name{};
  std::string IPAddr{};
  std::string Netmask{};
  std::string Gateway{};
  bool DefRoute = false;
  bool Enable = false;
  std::string MACAddress{};
  bool StaticIP = false;  // never serialised
  std::string DHCPType{};
  std::string DNS1{};
  std::string DNS2{};

  bool IsStaticIp() const { return DHCPType != "dhcp"; }
  bool operator==(const IPConfigV2&) const = default;
};

struct RouteConfigV2 {
  RouteType Type{};
  std::string DstIP{};
  std::string Gateway{};
  std::string Netmask{};
  bool operator==(const RouteConfigV2&) const = default;
};

struct IFConfig {
  IPConfigV2 IPConfigInfo{};
  std::vector<RouteConfigV2> RouteConfigInfo{};
};

// What UpdateNetConfig did.
struct UpdateResult {
  // Every change the request asked for was made (true when it asked none).
  bool applied = true;
  // The network service was restarted; true without a restart when the
  // request asks for a reboot.
  bool restarted = false;
  // The request's own reboot flag: the caller reboots the host.
  bool reboot = false;
  // Not empty: the request was refused whole, before anything changed
  // (the other results are false), for this reason; the caller answers it
  // as a bad request and reboots nothing.
  std::string refused{};
  bool operator==(const UpdateResult&) const = default;
};

class IService {
 public:
  virtual ~IService() = default;
  // The card's live address and netmask with its configured type and
  // gateway; a zero record for a card the back end does not know.
  virtual IPConfig GetCardInfo(const std::string& card) = 0;
  virtual IntranetCardInfo GetDefaultIntranetCardInfo() = 0;
  // The whole view; Reboot false.
  virtual NetworkConfig GetNetOverview() = 0;
  // Applies a change request whose values passed CheckRequest, or refuses
  // it whole (UpdateResult::refused) for what only the host can tell.
  virtual UpdateResult UpdateNetConfig(const NetworkConfig& request) = 0;
};

}  // namespace internal::network::protocal
