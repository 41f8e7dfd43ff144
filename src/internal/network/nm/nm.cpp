/*
 * Reads the host's cards once, at construction, into netCards_: live addresses from the interface
 * list, then profile fields from each ifcfg file and static routes from each card's route file.
 * Every view method reads only that map afterwards. A change holds the network lock throughout. It
 * first runs the checks that can refuse it whole. It then writes card settings and the default
 * gateway through nmcli, moves routes in the kernel and rewrites the route files. Last, unless a
 * reboot is asked, it brings each changed connection up and restarts NetworkManager. Every change
 * goes through host_.Exec as an argument vector.
 */
#include "internal/network/nm/nm.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/network/common/common.h"
#include "internal/network/common/gateway.h"
#include "internal/network/common/probe.h"
#include "internal/network/common/route_text.h"
#include "internal/network/nm/ifcfg.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "internal/util/path.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::nm {

namespace log = platform::log;
using common::kMaxHostFile;
using common::kTag;
using protocal::IsIPv4;
using protocal::ParseIPv4;
using protocal::ParseMask;

namespace {

// Each byte becomes two lowercase hex digits, joined by colons: {0x52,0x54,0x00,0xab,0x00,0x01}
// gives "52:54:00:ab:00:01", and an empty vector gives an empty string.
std::string macText(const std::vector<uint8_t>& mac) {
  std::vector<std::string> parts;
  for (uint8_t b : mac) parts.push_back(fmt::format("{:02x}", b));
  return fmt::format("{}", fmt::join(parts, ":"));
}

// Log text only: each card appears as name:{address netmask mac enable type}, all inside map[...]
// and separated by spaces, in name order because the map is sorted.
std::string cardsText(const std::map<std::string, IFConfig>& cards) {
  std::vector<std::string> items;
  for (const auto& [name, c] : cards) {
    const auto& i = c.IPConfigInfo;
    items.push_back(fmt::format("{}:{{{} {} {} {} {}}}", name, i.IPAddr, i.Netmask, i.MACAddress,
                                i.Enable, i.DHCPType));
  }
  return fmt::format("map[{}]", fmt::join(items, " "));
}

// A kernel row that is this route through card.
bool inKernel(const std::vector<protocal::RouteState>& kernel, const std::string& card,
              const RouteConfigV2& r) {
  // The match is exact text: destination, mask and gateway of the canonical route against the
  // kernel row, plus the interface name. The same route through another card does not count, and a
  // route that is not canonical never matches.
  return std::ranges::any_of(kernel, [&](const protocal::RouteState& row) {
    return row.Destination == r.DstIP && row.GenMask == r.Netmask && row.Gateway == r.Gateway &&
           row.IFace == card;
  });
}

// Uses SameRoute, so only destination, mask and gateway are compared; callers keep one list per
// card, which makes the card implicit.
bool contains(const std::vector<RouteConfigV2>& routes, const RouteConfigV2& r) {
  return std::ranges::any_of(routes, [&](const RouteConfigV2& x) { return SameRoute(x, r); });
}

}  // namespace

// The order matters: cards must be read before initRouteConfig, because route files are made only
// for cards already in netCards_. Card reading itself never fails (it retries), so the only
// failure returned is a route file that cannot be created.
platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host) {
  auto service = std::make_shared<Service>(std::move(host));
  service->readNetCards();
  if (platform::Error err = service->initRouteConfig()) return platform::Fail(err);
  log::Debugf("{} initialize success", kTag);
  return std::shared_ptr<protocal::IService>(std::move(service));
}

// The scripts directory as host_.Path maps it, then route-<card>. Every caller passes a name taken
// from the card map, and only names that passed ValidCardName enter that map.
std::string Service::routeFile(const std::string& card) const {
  return host_.Path(kScriptsDir) + "/route-" + card;
}

void Service::readNetCards() {
  std::vector<common::Interface> interfaces;
  // Retries once a second until listing succeeds, with no limit, so construction waits as long as
  // listing keeps failing.
  for (;;) {
    auto listed = host_.Interfaces();
    if (listed) {
      interfaces = std::move(*listed);
      break;
    }
    log::Errorf("get net interface failed, err:{}", listed.error());
    log::Warnf("get net interface failed err:{}", listed.error());
    host_.Sleep(std::chrono::seconds(1));
  }

  std::map<std::string, IFConfig> cards;
  for (const auto& i : interfaces) {
    // Loopback never enters the card map, so it gets no view entry and no route file.
    if (i.loopback) continue;
    // A name that could change a command or a file path never reaches one.
    if (!protocal::ValidCardName(i.name) || i.name.starts_with('-')) {
      log::Warnf("{} card {} has a name this server does not handle, left out", kTag,
                 platform::Quote(i.name));
      continue;
    }
    IPConfigV2 card{.Name = i.name, .MACAddress = macText(i.mac)};
    for (const auto& a : i.addresses) {
      // IPv4 only: an IPv6 address, a mapped IPv4 one too, is passed over.
      if (a.find('.') == std::string::npos || a.find(':') != std::string::npos) {
        log::Warnf("ipv6");
        continue;
      }
      auto cidr = protocal::ParseCidr(a);
      if (!cidr) {
        log::Warnf("parse ip failed, err:{}", cidr.error());
        continue;
      }
      card.IPAddr = cidr->address;
      card.Netmask = cidr->netmask;
      break;
    }
    // Enable comes from CardIsUp, not from the interface listing. A card that is not enabled still
    // appears in the state view, but not in the config view, and is never the default intranet
    // card.
    card.Enable = common::CardIsUp(host_, i.name);
    cards[i.name] = IFConfig{.IPConfigInfo = std::move(card)};
  }
  log::Infof("get net interface list :{}", cardsText(cards));

  // A directory that cannot be opened or listed is only logged: the cards keep their live data and
  // construction goes on.
  const std::string dir = host_.Path(kScriptsDir);
  auto fd = platform::file::OpenDir(dir);
  auto entries =
      fd ? platform::file::ListDir(fd->get(), dir)
         : platform::Result<std::vector<platform::file::DirEntry>>(platform::Fail(fd.error()));
  if (!entries) {
    log::Warnf("read dir:{} failed, err:{}", dir, entries.error());
  } else {
    for (const auto& e : *entries) {
      const std::string path = dir + "/" + e.name;
      // Some file systems report DT_UNKNOWN, so stat decides in that case; a stat that fails
      // counts as not a directory.
      struct stat st {};
      const bool is_dir =
          e.type == DT_DIR ||
          (e.type == DT_UNKNOWN && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      if (is_dir) {
        log::Warnf("find dir:{} in :{}, ignore", e.name, dir);
      } else if (e.name.starts_with("route-")) {
        // Only "route-" files: route6- and the like are no route file of ours.
        auto it = cards.find(e.name.substr(6));
        if (it == cards.end()) continue;
        auto routes = getRouteConfig(it->first);
        auto& list = it->second.RouteConfigInfo;
        list.insert(list.end(), routes.begin(), routes.end());
      } else if (e.name.size() >= 5 && e.name.starts_with("ifcfg")) {
        auto rec = getIPConfig(path);
        if (!rec) continue;
        auto it = cards.find(rec->Name);
        if (it == cards.end()) continue;
        auto& c = it->second.IPConfigInfo;
        c.StaticIP = rec->StaticIP;
        c.DefRoute = rec->DefRoute;
        c.DNS1 = rec->DNS1;
        c.DNS2 = rec->DNS2;
        c.Gateway = rec->Gateway;
        c.DHCPType = rec->DHCPType;
      }
    }
  }
  // Assigned whole at the end of the scan; nothing writes the map after construction.
  netCards_ = std::move(cards);
}

// nullopt only when the file cannot be read. A file whose NAME is missing or names no card still
// parses, and the caller drops it when no card matches.
std::optional<IPConfigV2> Service::getIPConfig(const std::string& path) {
  auto text = platform::file::ReadFile(path, kMaxHostFile);
  if (!text) {
    log::Warnf("open file:{} failed, err:{} ", path, text.error());
    return std::nullopt;
  }
  return ParseIfcfg(*text);
}

// A missing or unreadable file yields no routes, so later steps treat the card as having none of
// the server's routes.
std::vector<RouteConfigV2> Service::getRouteConfig(const std::string& card) {
  auto text = platform::file::ReadFile(routeFile(card), kMaxHostFile);
  if (!text) {
    log::Errorf("Error opening route config file: {}", text.error());
    return {};
  }
  return ParseRouteFile(*text);
}

// Creates an empty 0644 file only for cards that lack one and never rewrites an existing file. The
// first failure returns at once, and files created before it stay in place.
platform::Error Service::initRouteConfig() {
  // Under the lock: a change may be writing the same files.
  auto lock = host_.Lock().Hold();
  for (const auto& [name, card] : netCards_) {
    const std::string path = routeFile(name);
    if (util::PathExists(path).first) continue;
    if (platform::Error err = platform::file::WriteAtomic(path, "", 0644)) {
      log::Warnf("{} create route config file ({}) failed, {}", kTag, path, err);
      return err;
    }
  }
  return {};
}

// An unknown card gives a default-constructed IPConfig, with every field empty.
protocal::IPConfig Service::GetCardInfo(const std::string& card) {
  auto it = netCards_.find(card);
  if (it == netCards_.end()) return {};
  const auto& c = it->second.IPConfigInfo;
  return protocal::IPConfig{
      .Address = c.IPAddr, .Netmask = c.Netmask, .Type = c.DHCPType, .Gateway = c.Gateway};
}

// Walks the name-ordered map. Static is true for any type but "dhcp", including the empty type of
// a card without an ifcfg file. NetIP stays empty when the card has no parsable IPv4 address.
protocal::IntranetCardInfo Service::GetDefaultIntranetCardInfo() {
  for (const auto& [name, card] : netCards_) {
    const auto& c = card.IPConfigInfo;
    if (!c.Enable) continue;
    protocal::IntranetCardInfo out{
        .Name = name, .IP = c.IPAddr, .NetIP = {}, .Static = c.DHCPType != "dhcp"};
    if (auto ip = ParseIPv4(c.IPAddr)) {
      const auto bytes = util::Ipv4Int2IP(*ip);
      out.NetIP.assign(bytes.begin(), bytes.end());
    }
    return out;
  }
  return {};
}

protocal::RouteConfig Service::GetDefaultRouteStatus() { return common::KernelDefaultRoute(host_); }

// IP config lists only enabled cards, while IP state lists every card. DNS config and state are
// the same nameserver list read by cat, and that list is empty when the command fails. Route
// config is the route files as read at construction; route state is the kernel table read now.
NetworkConfig Service::GetNetOverview() {
  NetworkConfig view;
  view.IPView.Config.emplace();
  for (const auto& [name, card] : netCards_) {
    const auto& c = card.IPConfigInfo;
    if (c.Enable) {
      (*view.IPView.Config)[name] = protocal::IPConfig{
          .Address = c.IPAddr, .Netmask = c.Netmask, .Type = c.DHCPType, .Gateway = c.Gateway};
    }
    view.IPView.State[name] =
        protocal::IPStateView{.Address = c.IPAddr, .Mac = c.MACAddress, .Netmask = c.Netmask};
  }
  const std::string resolv = host_.Path("/etc/resolv.conf");
  auto dns =
      common::CommandOutput(host_, fmt::format("get dns config from base file ({}) failed", resolv),
                            "cat " + resolv, true);
  view.DnsView.Config = dns ? common::LineValues(*dns, "nameserver") : std::vector<std::string>{};
  view.DnsView.State = *view.DnsView.Config;
  view.RouteView.Config.emplace();
  for (const auto& [name, card] : netCards_) {
    for (const auto& r : card.RouteConfigInfo) {
      view.RouteView.Config->push_back(protocal::RouteConfig{.Gateway = r.Gateway,
                                                             .Net = name,
                                                             .Netmask = r.Netmask,
                                                             .Type = r.Type,
                                                             .Host = r.DstIP});
    }
  }
  view.RouteView.State = common::KernelRoutes(host_);
  view.RouteView.Default = GetDefaultRouteStatus();
  view.Reboot = false;
  return view;
}

// Each value is one argv element, so a space-separated DNS list or an empty value reaches nmcli as
// a single argument.
platform::Error Service::nmcli(const std::string& card, const std::string& key,
                               const std::string& value) {
  return host_.Exec({"nmcli", "con", "mod", card, key, value});
}

protocal::UpdateResult Service::UpdateNetConfig(const NetworkConfig& request) {
  auto lock = host_.Lock().Hold();
  // Refusals first: a request refused whole changes nothing. The view
  // shows only the route files of the host's cards, so every route of a
  // request must go through one of them.
  if (request.RouteView.Config) {
    // A route may go only through a card in netCards_. The message names the first offender by its
    // index from 0, for example route 1: "wlan0" is not a card of this host.
    const common::CardTest is_card = [this](std::string_view card) {
      return netCards_.contains(std::string(card));
    };
    if (std::string why = common::AddedRouteCardError(*request.RouteView.Config, {}, is_card);
        !why.empty()) {
      log::Errorf("{} network change refused, {}", kTag, why);
      return {.applied = false, .restarted = false, .reboot = false, .refused = why};
    }
  }
  // No route script here: the kernel's default route is the record, as the
  // view shows it, and the cards' ifcfg gateways their configured ones.
  const std::string kernel = GetDefaultRouteStatus().Gateway;
  // No configured type: a card the request does not name is left to the
  // default-gateway steps below, which set only its ipv4.gateway.
  std::map<std::string, common::HostCard> host;
  // The host side for ChooseDefaultGateway: each card's live address and mask together with its
  // ifcfg gateway.
  for (const auto& [name, card] : netCards_) {
    const auto& c = card.IPConfigInfo;
    host[name] =
        common::HostCard{.live_address = c.IPAddr, .live_netmask = c.Netmask, .gateway = c.Gateway};
  }
  std::optional<std::map<std::string, protocal::IPConfig>> cards = request.IPView.Config;
  if (cards) {
    for (auto& [name, card] : *cards) {
      // "none" is normalised to static before the choice, so the gateway logic sees the same type
      // that updateIpConfig acts on.
      if (card.Type == "none") card.Type = "static";
    }
  }
  const common::GatewayChoice choice =
      common::ChooseDefaultGateway(kernel, kernel, request.RouteView.Default.Gateway, cards, host);
  if (!choice.refused.empty()) {
    log::Errorf("{} network change refused, {}", kTag, choice.refused);
    return {.applied = false, .restarted = false, .reboot = false, .refused = choice.refused};
  }
  // Reached only after every refusal check has passed, so a refused request never begins a change.
  host_.Lock().BeginChange();
  bool applied = true;
  std::vector<std::string> changed;
  // Keeps the order of first change without duplicates; this is the order in which cards are
  // brought up, for example eth1 then eth0 when the gateway moves to eth1.
  auto mark = [&](const std::string& card) {
    if (std::ranges::find(changed, card) == changed.end()) changed.push_back(card);
  };
  if (choice.cards) {
    for (const auto& [name, config] : *choice.cards) {
      const IPConfigV2 card{.Name = name,
                            .IPAddr = config.Address,
                            .Netmask = config.Netmask,
                            .Gateway = config.Gateway,
                            .Enable = true,
                            .DHCPType = config.Type};
      // A failed card clears applied, but the other cards still go ahead. Only a card whose nmcli
      // calls all succeeded is marked and later brought up.
      const bool ok = updateIpConfig(request.DnsView.Config, card);
      applied = applied && ok;
      if (ok) mark(name);
    }
  }
  // The card the chosen gateway went to.
  std::string carrier = choice.card;
  if (const std::string& named = request.RouteView.Default.Gateway; !named.empty()) {
    // One that is no address fails here, as it stands.
    auto card = updateDefaultRouteConfig(IsIPv4(named) ? choice.gateway : named, choice.cards);
    applied = applied && card.has_value();
    if (card) {
      mark(*card);
      carrier = *card;
    }
  }
  // No route script drops the old default route here: moved to another
  // card, the card that had it gives its gateway up, or the host keeps two.
  if (const std::string& old = choice.default_card;
      !carrier.empty() && !old.empty() && carrier != old) {
    // What the cards step left it with; one with none already is left alone.
    std::string left = netCards_.at(old).IPConfigInfo.Gateway;
    // A static entry for the old card in the choice's cards overrides its ifcfg gateway. If that
    // entry already has no gateway, nmcli is not called again.
    if (choice.cards) {
      if (auto it = choice.cards->find(old);
          it != choice.cards->end() && it->second.Type == "static") {
        left = it->second.Gateway;
      }
    }
    if (!left.empty()) {
      if (platform::Error err = nmcli(old, "ipv4.gateway", "")) {
        log::Errorf("{} clear the gateway of {} failed: {}", kTag, platform::Quote(old), err);
        applied = false;
      } else {
        mark(old);
      }
    }
  }
  // Route commands mark no card, so a change made only of routes brings nothing up.
  if (request.RouteView.Config) {
    const bool ok = updateNetRouteConfig(*request.RouteView.Config);
    applied = applied && ok;
  }
  // With a reboot asked, nothing is brought up, and restarted is reported true whatever happened
  // before.
  if (request.Reboot) return {.applied = applied, .restarted = true, .reboot = true};
  // Nothing to bring up: a change that went through needed no restart, and
  // must not be answered as a failed one.
  if (changed.empty()) return {.applied = applied, .restarted = applied, .reboot = false};
  bool restarted = true;
  // Every changed card is brought up even after one fails. NetworkManager is restarted afterwards,
  // and if that restart fails, restarted is false.
  for (const auto& card : changed) {
    const bool up = RestartNetwork(card);
    restarted = restarted && up;
  }
  if (platform::Error err = host_.Exec({"systemctl", "restart", "NetworkManager"})) {
    log::Debugf("{} restart network failed: {}", kTag, err);
    return {.applied = applied, .restarted = false, .reboot = false};
  }
  return {.applied = applied, .restarted = restarted, .reboot = false};
}

bool Service::RestartNetwork(const std::string& card) {
  if (platform::Error err = host_.Exec({"nmcli", "c", "up", card})) {
    log::Debugf("{} restart network ({}) failed: {}", kTag, "nmcli c up " + card, err);
    return false;
  }
  return true;
}

bool Service::updateIpConfig(const std::optional<std::vector<std::string>>& dns,
                             const IPConfigV2& card) {
  const std::string type = card.DHCPType == "none" ? "static" : card.DHCPType;
  // Everything is checked before the first nmcli call, so a refusal leaves
  // the profile as it was.
  std::string refused;
  // A name outside netCards_ is refused, such as wlan0 in the tests.
  if (!protocal::ValidCardName(card.Name) || !netCards_.contains(card.Name)) {
    refused = "it is not a card of this host";
  } else if (type == "static" && (!IsIPv4(card.IPAddr) || !ParseMask(card.Netmask) ||
                                  (!card.Gateway.empty() && !IsIPv4(card.Gateway)))) {
    refused = fmt::format("static address {:?}/{:?} gateway {:?} is not IPv4", card.IPAddr,
                          card.Netmask, card.Gateway);
  } else if (dns) {
    // Empty entries are allowed and dropped by DnsServers. One bad server refuses every card,
    // because each card checks the same list.
    for (const auto& s : *dns) {
      if (!s.empty() && !IsIPv4(s)) refused = fmt::format("DNS server {:?} is not IPv4", s);
    }
  }
  if (!refused.empty()) {
    log::Errorf("updateIpConfig refused card {}: {}", platform::Quote(card.Name), refused);
    return false;
  }

  // An absent list leaves ipv4.dns alone; a present empty list sets it to "". DNS is written
  // before the method.
  if (dns) {
    if (platform::Error err = nmcli(
            card.Name, "ipv4.dns", fmt::format("{}", fmt::join(protocal::DnsServers(*dns), " ")))) {
      log::Errorf("updateIpConfig set ipv4.dns failed,err:{}", err);
      return false;
    }
  }
  // A type other than dhcp or static, such as "manual", changes only the DNS servers.
  if (type == "dhcp") {
    if (platform::Error err = nmcli(card.Name, "ipv4.method", "auto")) {
      log::Errorf("updateIpConfig set method:auto failed,err:{}", err);
      return false;
    }
  } else if (type == "static") {
    const std::string address =
        fmt::format("{}/{}", card.IPAddr, protocal::PrefixLength(*ParseMask(card.Netmask)));
    if (platform::Error err = nmcli(card.Name, "ipv4.addresses", address)) {
      log::Errorf("updateIpConfig set ipv4.address failed,err:{}", err);
      return false;
    }
    // Addresses, gateway, then method: a failed nmcli call returns at that step, so the properties
    // set before it stay set.
    if (platform::Error err = nmcli(card.Name, "ipv4.gateway", card.Gateway)) {
      log::Errorf("updateIpConfig set ipv4.gateway failed,err:{}", err);
      return false;
    }
    if (platform::Error err = nmcli(card.Name, "ipv4.method", "manual")) {
      log::Errorf("updateIpConfig set method:manual failed,err:{}", err);
      return false;
    }
  }
  return true;
}

std::optional<std::string> Service::updateDefaultRouteConfig(
    const std::string& gateway,
    const std::optional<std::map<std::string, protocal::IPConfig>>& cards) {
  // Anything that is not IPv4, including non-address text passed through by UpdateNetConfig,
  // returns before any command runs.
  if (!ParseIPv4(gateway)) {
    log::Errorf("设置默认网关失败: {}", fmt::format("{:?} is not an IPv4 address", gateway));
    return std::nullopt;
  }
  // The subnet a card has after this change: a requested static address,
  // else its live one.
  auto holds = [&](const std::string& name) {
    std::string address = netCards_.at(name).IPConfigInfo.IPAddr;
    std::string netmask = netCards_.at(name).IPConfigInfo.Netmask;
    if (cards) {
      auto it = cards->find(name);
      if (it != cards->end() && it->second.Type == "static") {
        address = it->second.Address;
        netmask = it->second.Netmask;
      }
    }
    return common::SubnetHolds(address, netmask, gateway);
  };
  std::optional<std::string> card;
  if (cards) {
    for (const auto& [name, config] : *cards) {
      if (!card && netCards_.contains(name) && holds(name)) card = name;
    }
  }
  for (const auto& [name, c] : netCards_) {
    if (!card && holds(name)) card = name;
  }
  if (!card) {
    log::Errorf("设置默认网关失败: {}", fmt::format("no card's subnet holds {}", gateway));
    return std::nullopt;
  }
  // Only ipv4.gateway is set; the card's address and method are left as they are.
  if (platform::Error err = nmcli(*card, "ipv4.gateway", gateway)) {
    log::Errorf("设置默认网关失败: {}", err);
    return std::nullopt;
  }
  return card;
}

bool Service::updateNetRouteConfig(const std::vector<protocal::RouteConfig>& routes) {
  std::map<std::string, std::vector<RouteConfigV2>> table;
  // Every card gets an entry even when no route names it, so every card's file is rewritten and
  // its old server routes are checked. A present empty list therefore empties every file.
  for (const auto& [name, card] : netCards_) table[name];
  bool ok = true;
  for (const auto& r : routes) {
    auto it = table.find(r.Net);
    if (it == table.end()) {
      log::Warnf("unknwon net card :{}", r.Net);
      continue;
    }
    auto route = CanonicalRoute(r);
    if (!route) {
      log::Errorf("Error adding route: {}", route.error());
      ok = false;
      continue;
    }
    if (!contains(it->second, *route)) it->second.push_back(std::move(*route));
  }
  // Only what this server's route files hold and the request no longer
  // names leaves the kernel: never a DHCP or VPN route it did not write.
  const std::vector<protocal::RouteState> kernel = common::KernelRoutes(host_);
  for (const auto& [name, wanted] : table) {
    for (const auto& old : getRouteConfig(name)) {
      if (contains(wanted, old) || !inKernel(kernel, name, old)) continue;
      std::vector<std::string> argv = {"route", "del", "-" + old.Type, old.DstIP};
      // A host route is deleted without a netmask argument; a net route needs one.
      if (old.Type != "host") argv.insert(argv.end(), {"netmask", old.Netmask});
      argv.insert(argv.end(), {"gw", old.Gateway, "dev", name});
      if (platform::Error err = host_.Exec(argv)) {
        log::Errorf("Error deleting route: {}", err);
        ok = false;
      }
    }
  }
  for (const auto& [name, wanted] : table) {
    const bool done = updateRouteConfig(name, wanted, kernel);
    ok = ok && done;
  }
  return ok;
}

bool Service::updateRouteConfig(const std::string& card, const std::vector<RouteConfigV2>& routes,
                                const std::vector<protocal::RouteState>& kernel) {
  bool ok = true;
  std::vector<RouteConfigV2> held;
  for (const auto& r : routes) {
    // A route the snapshot already shows counts as held without running a command; any other route
    // is held only if route add succeeds.
    if (inKernel(kernel, card, r) || addRoute(card, r)) {
      held.push_back(r);
    } else {
      ok = false;
    }
  }
  // The file holds what the kernel holds: a route it refused is not kept.
  const std::string text = RouteFileText(held);
  log::Debugf("Route config: {}", text);
  const std::string path = routeFile(card);
  // Written even when some adds failed, so the file lists only the held routes. A failed write
  // returns false regardless of the adds.
  if (platform::Error err = platform::file::WriteAtomic(path, text, 0644)) {
    log::Errorf("Error writing route config file: {}, : {}", path, err);
    return false;
  }
  return ok;
}

bool Service::addRoute(const std::string& card, const RouteConfigV2& r) {
  // Every add uses metric 100, and host routes get no netmask. Each value comes from a route that
  // passed CanonicalRoute's strict IPv4 check.
  std::vector<std::string> argv = {"route", "add"};
  if (r.Type == "host") {
    argv.insert(argv.end(), {"-host", r.DstIP});
  } else {
    argv.insert(argv.end(), {"-net", r.DstIP, "netmask", r.Netmask});
  }
  argv.insert(argv.end(), {"gw", r.Gateway, "dev", card, "metric", "100"});
  if (platform::Error err = host_.Exec(argv)) {
    log::Errorf("Error adding route: {}", err);
    return false;
  }
  return true;
}

}  // namespace internal::network::nm
