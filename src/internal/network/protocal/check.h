// The checks every value from outside passes before it reaches a host
// command or a network file: a change request's addresses, masks, gateways,
// hosts, DNS servers and card names, and the tokens read back from the
// route script, the kernel's table or the resolver.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network::protocal {

// Dotted IPv4 exactly as inet_ntop writes it (no blanks, no leading zeros,
// four parts); anything else fails.
platform::Result<uint32_t> ParseIPv4(std::string_view text);
bool IsIPv4(std::string_view text);

// A mask of 1 to 32 leading one-bits.
platform::Result<uint32_t> ParseMask(std::string_view text);
int PrefixLength(uint32_t mask);

struct Cidr {
  std::string address, netmask;
};

// "10.0.0.2/24" as address and mask; IPv6 too, its mask in hexadecimal.
// The prefix is decimal digits, at most 32 (IPv4) or 128 (IPv6). Fails with
// "invalid CIDR address: <cidr>".
platform::Result<Cidr> ParseCidr(std::string_view cidr);

// [A-Za-z0-9_.-]{1,15}: safe as one word on a shell line and in a file name.
bool ValidCardName(std::string_view name);

// The change request against the host's cards: every card it asks to
// change must be one of them, and every card a route goes through ("net")
// a valid name (the back end refuses a route it adds through a card the
// host lacks, and keeps one the host holds already); every address, mask, gateway, host and DNS
// server given must be strict IPv4 (masks contiguous), and a "static" card needs an address and a
// mask. Empty DNS entries are allowed (the form's unused field); the back ends skip them. The
// "state" parts are ignored: they are the view a front end sends back, where the kernel's rows name
// "*" for a blackhole route or a card gone since. The error names the first value that failed.
platform::Error CheckRequest(const NetworkConfig& request, const std::set<std::string>& cards);

// The request's DNS servers without the empty entries.
std::vector<std::string> DnsServers(const std::vector<std::string>& requested);

}  // namespace internal::network::protocal
