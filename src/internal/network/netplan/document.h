// The netplan files and the systemd-resolved configuration as texts:
// reading "netplan get", building the file a change writes, and the DNS
// lines of resolved.conf. No host access here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network::netplan {

using protocal::IPConfig;

// The configured cards of a netplan document ("netplan get"), without "lo":
// type "dhcp" when dhcp4 or dhcp6 is on, else "static"; the first address
// that reads as address/prefix, the prefix written as a mask; the gateway
// from gateway4, gateway6 or the first default route. A static card without
// a readable address is left out. Fails when the text is not such a
// document.
platform::Result<std::map<std::string, IPConfig>> ParseNetplanConfig(std::string_view yaml);

// The document a change writes (without the comment line above it): one
// ethernet per requested card, and the ethernets of old_file (the file being
// replaced) that the request does not name, as they were. A "static" card
// gets its address/prefix, dns's first server (else the second default
// one) and a default route through its own gateway, else through gateway,
// but only through one inside its own subnet. A static card whose address
// or mask is empty or malformed is left out; any other type is DHCP.
std::string NetplanDocument(const std::map<std::string, IPConfig>& cards, std::string_view gateway,
                            const std::vector<std::string>& dns, std::string_view old_file);

// The file of /etc/netplan a change rewrites: the first entry (in name
// order) that is not a directory and ends in ".yaml"; without one,
// "00-installer-config.yaml.yaml".
struct DirEntry {
  std::string name;
  bool directory = false;
};
std::string NetplanTarget(std::vector<DirEntry> entries);

// The DNS servers a resolved.conf names on its DNS and FallbackDNS lines, in
// file order (the first of each line); only strict IPv4 ones.
std::vector<std::string> ParseResolvedConf(std::string_view text);

// The servers in use from "resolvectl status": its global section's
// current, listed and fallback servers; values are split at blanks and only
// strict IPv4 ones kept.
std::vector<std::string> ParseResolvectlStatus(std::string_view text);

// resolved.conf with its DNS line set to servers[0] and its FallbackDNS
// line to servers[1], or commented out when there is one server; commented
// lines are switched on. Lines that are missing are added under [Resolve].
// The same text and servers give the same bytes again.
std::string RewriteResolvedConf(std::string_view text, const std::vector<std::string>& servers);

}  // namespace internal::network::netplan
