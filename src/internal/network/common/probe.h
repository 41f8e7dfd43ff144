// Reads of the host that the back ends make alike: a card's state and live
// values, the kernel's routing table and default gateway, the intranet card,
// the values of "nameserver"-style lines, and paths followed through their
// links without leaving the host's root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/network/common/host.h"
#include "internal/network/protocal/protocal.h"
#include "platform/error.h"

namespace internal::network::common {

// "cat /sys/class/net/<card>/operstate" says "up"; a card whose state
// cannot be read counts as up.
bool CardIsUp(const Host& host, const std::string& card);

// A card's MAC address (its sysfs file), live address and netmask: each
// pipe follows "ifconfig <card>" and prints one value. What cannot be read
// is logged and stays empty, and so does everything after it.
protocal::IPStateView CardState(const Host& host, const std::string& card,
                                std::string_view address_pipe, std::string_view mask_pipe);

// A shell line's output; a failure or an empty output is logged as the
// error "<tag> <what> (<line>) failed, <error>" or "... failed, command
// return empty" and gives nullopt.
std::optional<std::string> ReadOutput(const Host& host, std::string_view what,
                                      const std::string& line);

// The same, logged as "<tag> <what>, command (<line>) error : <error>"
// and, when empty fails, "<tag> <what>, command (<line>) return empty".
std::optional<std::string> CommandOutput(const Host& host, std::string_view what,
                                         const std::string& line, bool empty_fails);

// The cards under /sys/class/net but "lo", in name order; a name that fails
// ValidCardName is logged and left out, so it never reaches a command line
// or a file name. Fails with "open DIR: ..." when the directory cannot be
// listed.
platform::Result<std::vector<std::string>> CardNames(const Host& host);

// The rows of "route -n | tail -n +2"; a failure or an empty output is
// logged and gives none.
std::vector<protocal::RouteState> KernelRoutes(const Host& host);
// The kernel's default gateway ("route -n | grep '^0.0.0.0' ..."), Type "gw":
// the first default route's, the one in use.
protocal::RouteConfig KernelDefaultRoute(const Host& host);
// The gateways of all its default routes, whatever their metric or card, in
// the table's order; only IPv4 ones.
std::vector<std::string> KernelDefaultGateways(const Host& host);

// The first non-loopback IPv4 address of an interface that is up and not
// loopback, in the system's order; up to 5 tries 400 ms apart. Static is
// true, found or not.
protocal::IntranetCardInfo IntranetCard(const Host& host);

// Every field after the first of each line that begins with key once
// trimmed ("nameserver 8.8.8.8"), cut at blanks and tabs, in order; only
// strict IPv4 values.
std::vector<std::string> LineValues(std::string_view text, std::string_view key);

// The host path with its links followed, each link's target taken inside
// the host's root (an absolute one below the root too), so a write through
// it never leaves the tree; at most 8 links. The path itself when it is no
// link or does not exist.
platform::Result<std::string> ResolveInRoot(const Host& host, std::string_view path);

}  // namespace internal::network::common
