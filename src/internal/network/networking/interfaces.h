// ifupdown's interfaces file as text: the lines a scan reads, one card's
// configured settings, and the file a change writes. No host access here.
//
// A stanza begins with a line whose first field is "iface", "mapping",
// "auto", "allow-..." , "source", "source-directory", "no-auto-down",
// "no-scripts" or "rename"; the option lines of an iface stanza follow it up
// to the next such line. Fields are cut at blanks and tabs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/protocal/protocal.h"

namespace internal::network::networking {

using protocal::IPConfig;

inline constexpr std::string_view kInterfaces = "/etc/network/interfaces";
inline constexpr std::string_view kInterfacesBak = "/etc/network/interfaces.bak";
inline constexpr std::string_view kInterfacesDir = "/etc/network/interfaces.d";

// The file's lines, trimmed, without the empty ones and those that begin
// with "#".
std::vector<std::string> ConfigLines(std::string_view text);

// The card's first "iface <card> inet <method>" stanza (the name matched
// whole: eth0 is not eth01): Type is the method and Address, Netmask and
// Gateway its options; an address written as address/prefix gives the mask
// too when no netmask line does. Empty without such a stanza, and when its
// iface line has more than four fields.
IPConfig CardConfig(const std::vector<std::string>& lines, std::string_view card);

// "static" with a strict IPv4 address and a contiguous mask.
bool checkStaticIpConfig(const IPConfig& card);

// The file a change writes. Each named card's first inet stanza is
// replaced: its iface line and its address, netmask, gateway, broadcast and
// network options give way to the requested ones (a static card's address,
// netmask and, when it is strict IPv4, gateway; any type but "static" is
// DHCP), and its other option lines stay as they were. A card without such
// a stanza gets one at the end, and "auto <card>" goes before a card that
// no auto or allow- line names. Everything else is kept byte for byte. An
// empty old file starts with the source line (when source_dir) and the
// loopback stanza. Every card must have passed checkStaticIpConfig when it
// asks for "static".
std::string RewriteInterfaces(std::string_view old, const std::map<std::string, IPConfig>& cards,
                              bool source_dir);

}  // namespace internal::network::networking
