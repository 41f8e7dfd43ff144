/*
 * Reads the host's network state for the back ends. Card names and state come from the root's
 * sysfs, addresses and routes from ifconfig and route output, and the first usable IPv4 card from
 * the interface list. Every reader goes through Host, so the root, runner, sleep and interface
 * list are the injected ones in tests. Most readers log a failure with kTag and return an empty or
 * default value; CardNames and ResolveInRoot return errors instead.
 */
#include "internal/network/common/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/network/common/common.h"
#include "internal/network/common/route_text.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::common {

namespace log = platform::log;

bool CardIsUp(const Host& host, const std::string& card) {
  // An invalid name is rejected before it is pasted into a shell line.
  if (!protocal::ValidCardName(card)) return false;
  auto out = host.Output("cat " + host.Path("/sys/class/net/") + card + "/operstate");
  if (!out) {
    log::Errorf("{} get net card {} state failed: {}, default enable", kTag, platform::Quote(card),
                out.error());
    // An unreadable state counts as up.
    return true;
  }
  // sysfs holds "up\n", so the text is trimmed before the comparison.
  return platform::TrimSpace(*out) == "up";
}

protocal::IPStateView CardState(const Host& host, const std::string& card,
                                std::string_view address_pipe, std::string_view mask_pipe) {
  protocal::IPStateView state;
  // Fields are filled in order (Mac, Address, Netmask), and the first failure returns the ones
  // filled so far.
  auto mac =
      platform::file::ReadFile(host.Path("/sys/class/net/") + card + "/address", kMaxHostFile);
  if (!mac) {
    log::Errorf("{} get mac address for {} failed, {}", kTag, card, mac.error());
    return state;
  }
  state.Mac = platform::TrimSpace(*mac);
  auto address = host.Output("ifconfig " + card + std::string(address_pipe));
  if (!address) {
    log::Errorf("{} get ip address for {} failed, {}", kTag, card, address.error());
    return state;
  }
  state.Address = platform::TrimSpace(*address);
  auto mask = host.Output("ifconfig " + card + std::string(mask_pipe));
  if (!mask) {
    log::Errorf("{} get ip mask for {} failed, {}", kTag, card, mask.error());
    return state;
  }
  state.Netmask = platform::TrimSpace(*mask);
  return state;
}

std::optional<std::string> ReadOutput(const Host& host, std::string_view what,
                                      const std::string& line) {
  auto out = host.Output(line);
  if (!out) {
    log::Errorf("{} {} ({}) failed, {}", kTag, what, line, out.error());
    return std::nullopt;
  }
  // Unlike CommandOutput, empty output always counts as a failure here.
  if (out->empty()) {
    log::Errorf("{} {} ({}) failed, command return empty", kTag, what, line);
    return std::nullopt;
  }
  return std::move(*out);
}

std::optional<std::string> CommandOutput(const Host& host, std::string_view what,
                                         const std::string& line, bool empty_fails) {
  auto out = host.Output(line);
  if (!out) {
    log::Errorf("{} {}, command ({}) error : {}", kTag, what, line, out.error());
    return std::nullopt;
  }
  // Empty output fails only when the caller asks for that.
  if (empty_fails && out->empty()) {
    log::Errorf("{} {}, command ({}) return empty", kTag, what, line);
    return std::nullopt;
  }
  return std::move(*out);
}

platform::Result<std::vector<std::string>> CardNames(const Host& host) {
  const std::string dir = host.Path("/sys/class/net");
  auto fd = platform::file::OpenDir(dir);
  if (!fd) return platform::Fail(fd.error());
  auto entries = platform::file::ListDir(fd->get(), dir);
  if (!entries) return platform::Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // The loopback is skipped silently; invalid names are logged and skipped.
    if (e.name == "lo") continue;
    if (!protocal::ValidCardName(e.name)) {
      log::Warnf("{} card {} has a name this server does not handle, left out", kTag,
                 platform::Quote(e.name));
      continue;
    }
    names.push_back(e.name);
  }
  return names;
}

std::vector<protocal::RouteState> KernelRoutes(const Host& host) {
  // tail -n +2 drops only route -n's first line, leaving the column header line for
  // ParseRouteTable.
  const std::string cmd = "route -n | tail -n +2";
  auto out = ReadOutput(host, "get route state", cmd);
  return out ? ParseRouteTable(*out, cmd) : std::vector<protocal::RouteState>{};
}

namespace {

// The gateway column of the kernel's default routes, in the table's order.
std::vector<std::string> defaultGatewayLines(const Host& host) {
  auto out =
      ReadOutput(host, "get default route status", "route -n | grep '^0.0.0.0' | awk '{print $2}'");
  std::vector<std::string> lines;
  if (!out) return lines;
  for (std::string_view line : Lines(*out)) lines.emplace_back(platform::TrimSpace(line));
  return lines;
}

}  // namespace

protocal::RouteConfig KernelDefaultRoute(const Host& host) {
  protocal::RouteConfig def{.Type = "gw"};
  auto lines = defaultGatewayLines(host);
  // The first default in the table wins. With none, Gateway stays empty and Type stays "gw".
  if (!lines.empty()) def.Gateway = std::move(lines.front());
  return def;
}

std::vector<std::string> KernelDefaultGateways(const Host& host) {
  std::vector<std::string> out;
  for (auto& gateway : defaultGatewayLines(host)) {
    // Non-IPv4 text from the route table is dropped.
    if (protocal::IsIPv4(gateway)) out.push_back(std::move(gateway));
  }
  return out;
}

protocal::IntranetCardInfo IntranetCard(const Host& host) {
  // At most five tries with 400 ms between them, 1.6 s of waiting in all. A failed listing just
  // uses up a try.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) host.Sleep(std::chrono::milliseconds(400));
    auto cards = host.Interfaces();
    if (!cards) continue;
    for (const auto& card : *cards) {
      if (!card.up || card.loopback) continue;
      for (const auto& cidr : card.addresses) {
        auto ip = protocal::ParseIPv4(std::string_view(cidr).substr(0, cidr.find('/')));
        if (!ip || (*ip >> 24) == 127) continue;
        return protocal::IntranetCardInfo{
            .Name = card.name, .IP = util::Ipv4Int2String(*ip), .NetIP = {}, .Static = true};
      }
    }
  }
  // With no usable card, Name and IP stay empty.
  return protocal::IntranetCardInfo{.Static = true};
}

std::vector<std::string> LineValues(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = platform::TrimSpace(raw);
    if (!line.starts_with(key)) continue;
    const auto f = Fields(line);
    for (size_t i = 1; i < f.size(); ++i) {
      if (protocal::IsIPv4(f[i])) out.emplace_back(f[i]);
    }
  }
  return out;
}

platform::Result<std::string> ResolveInRoot(const Host& host, std::string_view path) {
  std::string at = host.Path(path);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // A path that is missing or not a link is returned as it stands.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    // Up to eight links are followed; a ninth fails.
    if (hops == 8) return platform::Fail("open " + host.Path(path) + ": too many links");
    char buf[4096];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    // A target that fills the whole buffer may have been cut short, so it is reported as too long.
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) {
      return platform::Fail("readlink " + at + ": " +
                            platform::ErrnoText(n < 0 ? errno : ENAMETOOLONG));
    }
    const std::string target(buf, static_cast<size_t>(n));
    // Absolute targets are put back under the root; relative ones are resolved from the link's
    // directory. With root "/r", "/r/etc/a" pointing to "b" gives "/r/etc/b", and pointing to
    // "/etc/c" gives "/r/etc/c".
    at = target.starts_with('/') ? host.Path(target) : at.substr(0, at.rfind('/') + 1) + target;
  }
}

}  // namespace internal::network::common
