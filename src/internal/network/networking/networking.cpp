/*
 * Implements the ifupdown back end on top of common::Service. readNetCards collects the card names
 * and each card's stanza from the interfaces file, and getIPView and getDnsView read them back.
 * writeDns writes the resolvconf base file and resolv.conf. updateIpConfig rewrites card stanzas
 * through writeNetworkInterfaces16, which saves the old text as interfaces.bak and sets
 * wrote_interfaces_ first. restartNetwork clears that flag once a restart works; when both restart
 * commands fail, restoreInterfaces copies the backup back. Host paths go through host_.Path or
 * ResolveInRoot, so the same code can run against another root directory.
 */
#include "internal/network/networking/networking.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/network/common/common.h"
#include "internal/network/common/probe.h"
#include "internal/network/networking/interfaces.h"
#include "internal/network/protocal/check.h"
#include "internal/util/path.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::networking {

namespace log = platform::log;
using common::kMaxHostFile;
using common::kTag;

namespace {

constexpr std::string_view kNetDir = "/sys/class/net";
constexpr std::string_view kDnsBase = "/etc/resolvconf/resolv.conf.d/base";
constexpr std::string_view kResolvConf = "/etc/resolv.conf";
// The file resolvconf currently serves; it is only read, for the DNS state, while kResolvConf is
// the one written.
constexpr std::string_view kDnsInUse = "/run/resolvconf/resolv.conf";
// A host without an interfaces file would otherwise hold every request.
constexpr int kInterfacesTries = 3;

}  // namespace

platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host) {
  return common::StartService<Service>(std::move(host));
}

std::optional<std::vector<std::string>> Service::getInterfacesConfig() {
  auto out =
      common::CommandOutput(host_, "get ip config failed", "cat " + host_.Path(kInterfaces), false);
  // A failed read gives nullopt rather than an empty list, so readNetCards can tell "unreadable"
  // from "no stanzas" and try again.
  if (!out) return std::nullopt;
  return ConfigLines(*out);
}

void Service::readNetCards(bool /*initial*/) {
  const std::string dir = host_.Path(kNetDir);
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> lines;
  // Each round needs both the card list and the interfaces file, with a one-second sleep between
  // rounds. The interfaces file gives up after kInterfacesTries: if rounds 1 and 2 fail, round 3
  // swaps in an empty list and ends the loop as soon as the card list reads. A card list that
  // cannot be read keeps the loop going with no bound.
  for (int tries = 1;; ++tries) {
    auto listed = common::CardNames(host_);
    if (!listed) log::Errorf("{} read net-cards list ({}) failed, {}", kTag, dir, listed.error());
    lines = getInterfacesConfig();
    if (!lines && tries >= kInterfacesTries) {
      log::Warnf("{} network interfaces file {} cannot be read, no card is configured", kTag,
                 host_.Path(kInterfaces));
      lines.emplace();
    }
    if (listed && lines) {
      names = std::move(*listed);
      break;
    }
    host_.Sleep(std::chrono::seconds(1));
  }

  std::map<std::string, info> cards;
  for (const auto& name : names) {
    // The sed and awk suffixes pick the "inet addr:" and "Mask:" lines of net-tools ifconfig
    // output, split on colons and spaces, and print field 4 (the address) and field 8 (the mask).
    cards[name] = info{.state = common::CardState(
                           host_, name, " | sed -n '/inet addr:/p' | awk -F'[: ]+' '{print $4}'",
                           " | sed -n '/Mask:/p' | awk -F'[: ]+' '{print $8}'"),
                       .config = CardConfig(*lines, name),
                       .enable = getNetCardOperstate(name)};
  }
  // Built before the move, because cards is empty once it has been handed to setNetCards.
  const std::string text = common::CardsText(cards);
  setNetCards(std::move(cards));
  log::Debugf("{} read net-cards list ({})  success {}", kTag, dir, text);
}

// Config is emplaced up front, so a host with no enabled card gives an empty map rather than none.
// Every card appears in State, but only enabled ones appear in Config; for example, a card that is
// down shows its MAC but has no config entry.
protocal::IPView Service::getIPView() {
  protocal::IPView view;
  view.Config.emplace();
  std::lock_guard lock(mutex_);
  for (const auto& [name, card] : netCards_) {
    view.State[name] = card.state;
    if (card.enable) (*view.Config)[name] = card.config;
  }
  return view;
}

// The servers resolvconf is using right now; an unreadable file gives an empty list.
std::vector<std::string> Service::getDnsStatus16() {
  auto out =
      common::CommandOutput(host_, "get dns status failed", "cat " + host_.Path(kDnsInUse), true);
  return out ? common::LineValues(*out, "nameserver") : std::vector<std::string>{};
}

std::vector<std::string> Service::getDnsConfig16() {
  const std::string base = host_.Path(kDnsBase);
  auto out = common::CommandOutput(
      host_, fmt::format("get dns config from base file ({}) failed", base), "cat " + base, true);
  std::vector<std::string> servers =
      out ? common::LineValues(*out, "nameserver") : std::vector<std::string>{};
  if (!servers.empty()) return servers;
  const std::string file = host_.Path(kInterfaces);
  out = common::CommandOutput(host_, fmt::format("get dns config from interface ({}) failed", file),
                              "cat " + file, true);
  return out ? common::LineValues(*out, "dns-nameservers") : std::vector<std::string>{};
}

protocal::DnsView Service::getDnsView() {
  protocal::DnsView view;
  view.Config = getDnsConfig16();
  view.State = getDnsStatus16();
  return view;
}

bool Service::updateDnsWrite16(std::string_view path, const std::string& text) {
  // Resolving inside the host root lets a symlinked /etc/resolv.conf be written through to its
  // target while the link itself stays.
  auto target = common::ResolveInRoot(host_, path);
  if (!target) {
    log::Errorf("{} open dns config file ({}) failed, {}", kTag, host_.Path(path), target.error());
    return false;
  }
  if (platform::Error err = platform::file::WriteAtomic(*target, text, 0755)) {
    log::Errorf("{} write dns config file ({}) failed, {}", kTag, *target, err);
    return false;
  }
  return true;
}

bool Service::writeDns(const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& s : servers) {
    if (protocal::IsIPv4(s)) text += "nameserver " + s + "\n";
  }
  if (text.empty()) {
    log::Errorf("{} update dns failed, config content is empty [{}]", kTag,
                fmt::join(servers, " "));
    return false;
  }
  // The base file goes first; if it fails, resolv.conf is not tried, because || stops at the first
  // failure.
  if (!updateDnsWrite16(kDnsBase, text) || !updateDnsWrite16(kResolvConf, text)) return false;
  log::Debugf("{} update dns success [{}]", kTag, fmt::join(servers, " "));
  return true;
}

// dns and gateway are not used here. Cards unknown to this host are skipped, while one bad static
// card aborts the whole call before anything is read or written.
bool Service::updateIpConfig(const std::map<std::string, IPConfig>& cards,
                             const std::vector<std::string>& /*dns*/,
                             const std::string& /*gateway*/) {
  std::map<std::string, IPConfig> named;
  for (const auto& [name, card] : cards) {
    if (!isCard(name)) {
      log::Warnf("{} card {} is not a card of this host, not written", kTag, platform::Quote(name));
      continue;
    }
    // Only static cards carry an address to check; dhcp entries pass as they are.
    if (card.Type == "static" && !checkStaticIpConfig(card)) {
      log::Errorf(
          "{} card {} asks for a static address {:?}/{:?} that is not IPv4, nothing written", kTag,
          platform::Quote(name), card.Address, card.Netmask);
      return false;
    }
    named[name] = card;
  }
  // Nothing left to write counts as success, and the file is untouched.
  if (named.empty()) return true;

  const std::string path = host_.Path(kInterfaces);
  std::string old;
  // A missing file leaves old empty, so the rewrite starts from nothing and the backup written
  // next is empty.
  if (util::PathExists(path).first) {
    auto text = platform::file::ReadFile(path, kMaxHostFile);
    if (!text) {
      log::Errorf("{} read network interfaces file {} failed, {}", kTag, path, text.error());
      return false;
    }
    old = std::move(*text);
  }
  const bool source_dir = util::PathExists(host_.Path(kInterfacesDir)).first;
  if (!writeNetworkInterfaces16(old, RewriteInterfaces(old, named, source_dir))) return false;
  std::vector<std::string> names;
  for (const auto& [name, card] : named) names.push_back(name);
  log::Infof("{} update network card [{}] success", kTag, fmt::join(names, " "));
  return true;
}

// The backup is written first, so when it fails the interfaces file has not been touched.
bool Service::writeNetworkInterfaces16(const std::string& old, const std::string& text) {
  const std::string path = host_.Path(kInterfaces);
  const std::string bak = host_.Path(kInterfacesBak);
  if (platform::Error err = platform::file::WriteAtomic(bak, old, 0644)) {
    log::Errorf("{} backup network interfaces file {} failed, {}", kTag, path, err);
    return false;
  }
  // Written whole or not at all: on failure the file is still what the
  // backup holds.
  if (platform::Error err = platform::file::WriteAtomic(path, text, 0644)) {
    log::Errorf("{} write network interfaces file {} failed, {}", kTag, path, err);
    return false;
  }
  // Tells restartNetwork that a failed restart has a file to put back.
  wrote_interfaces_ = true;
  return true;
}

void Service::restoreInterfaces() {
  if (!wrote_interfaces_) return;
  // Cleared before the rollback, so a second call does nothing even when this rollback fails.
  wrote_interfaces_ = false;
  const std::string path = host_.Path(kInterfaces);
  const std::string bak = host_.Path(kInterfacesBak);
  auto text = platform::file::ReadFile(bak, kMaxHostFile);
  // A failed read of the backup and a failed write both end up in err and are logged the same way.
  platform::Error err = text ? platform::file::WriteAtomic(path, *text, 0644) : text.error();
  if (err) {
    log::Errorf("{} rollback network interfaces file {} failed, {}", kTag, path, err);
    return;
  }
  log::Warnf("{} network restart failed, network interfaces file {} restored from {}", kTag, path,
             bak);
}

bool Service::restartNetwork() {
  // Run returns an Error that is empty on success, so this branch is systemctl working; the backup
  // is then no longer needed.
  if (!host_.Run("/bin/systemctl restart networking")) {
    wrote_interfaces_ = false;
    return true;
  }
  // Only the init script is looked up under the host root; systemctl is called by its absolute
  // path.
  const std::string cmd = host_.Path("/etc/init.d/networking") + " restart";
  if (platform::Error err = host_.Run(cmd)) {
    log::Errorf("{} restart network ({}) failed, {}", kTag, cmd, err);
    restoreInterfaces();
    return false;
  }
  log::Debugf("{} restart network ({}) success", kTag, cmd);
  wrote_interfaces_ = false;
  return true;
}

}  // namespace internal::network::networking
