/*
 * Runs the netplan flavour of the network service by handing the text work to document.h and doing
 * the host side: commands, files and waits. readNetCards lists the cards, reads each one's live
 * state and operstate, and merges the configs from netplan get. It can wait on DHCP cards before
 * passing the map to setNetCards. getIPView then reads that map under mutex_. DNS is read from
 * resolved.conf (config) and from resolvectl status (state), and writeDns rewrites resolved.conf
 * in place. updateIpConfig writes one netplan file, and restartNetwork runs the commands that make
 * the written files take effect.
 */
#include "internal/network/netplan/netplan.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/network/common/common.h"
#include "internal/network/common/probe.h"
#include "internal/network/netplan/document.h"
#include "internal/network/protocal/check.h"
#include "internal/util/shell.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/datetime.h"

#include "platform/file/file.h"

namespace internal::network::netplan {

namespace fs = std::filesystem;
namespace log = platform::log;
using common::kMaxHostFile;
using common::kTag;

namespace {

constexpr std::string_view kNetDir = "/sys/class/net";
constexpr std::string_view kNetplanDir = "/etc/netplan";
constexpr std::string_view kResolvedConf = "/etc/systemd/resolved.conf";

}  // namespace

platform::Result<std::shared_ptr<protocal::IService>> NewService(common::Host host) {
  return common::StartService<Service>(std::move(host));
}

void Service::readNetCards(bool initial) {
  const std::string dir = host_.Path(kNetDir);
  std::vector<std::string> names;
  // Loops until the card list reads, one second apart, with no limit on attempts.
  for (;;) {
    auto listed = common::CardNames(host_);
    if (listed) {
      names = std::move(*listed);
      break;
    }
    log::Errorf("{} read net-cards list ({}) failed, {}", kTag, dir, listed.error());
    host_.Sleep(std::chrono::seconds(1));
  }

  std::map<std::string, info> cards;
  for (const auto& name : names) {
    cards[name] = info{.state = getIpState(name), .enable = getNetCardOperstate(name)};
  }
  // A card named by netplan get but not listed under kNetDir still gets an entry, with config
  // only.
  for (const auto& [name, config] : getIpConfig()) {
    auto it = cards.find(name);
    if (it == cards.end()) {
      cards[name] = info{.config = config};
      continue;
    }
    it->second.config = config;
    // Only a non-static card that has no address yet, is not named docker*, and is met outside the
    // initial read is waited for.
    if (config.IsStaticIp() || !it->second.state.Address.empty() || name.starts_with("docker") ||
        initial) {
      continue;
    }
    // Up to 20 tries one second apart, stopping at the first address seen.
    for (int i = 0; i < 20; ++i) {
      log::Infof("get ip of card:{} next second, i:{}", name, i);
      host_.Sleep(std::chrono::seconds(1));
      it->second.state = getIpState(name);
      if (!it->second.state.Address.empty()) break;
    }
  }
  // The text is taken before cards is moved into setNetCards.
  const std::string text = common::CardsText(cards);
  setNetCards(std::move(cards));
  log::Debugf("{} read net-cards list ({})  success {}", kTag, dir, text);
}

IPStateView Service::getIpState(const std::string& card) {
  // The filters pick the third colon- or blank-separated field of the "inet " line and the fifth
  // of the "netmask" line.
  return common::CardState(host_, card, " | sed -n '/inet /p' | awk -F'[: ]+' '{print $3}'",
                           " | sed -n '/netmask/p' | awk -F'[: ]+' '{print $5}'");
}

std::map<std::string, IPConfig> Service::getIpConfig() {
  auto out = util::ShellExecWithResult("/usr/sbin/netplan", {"get"}, host_.Runner(),
                                       host_.command_timeout);
  // Both failure paths give an empty map, so readNetCards then finds no configs.
  if (!out) {
    log::Errorf("{} exec netplan get failed, {}", kTag, out.error());
    return {};
  }
  auto cards = ParseNetplanConfig(*out);
  if (!cards) {
    log::Errorf("{} unmarshal netplan yaml failed, {}", kTag, cards.error());
    return {};
  }
  return std::move(*cards);
}

protocal::IPView Service::getIPView() {
  protocal::IPView view;
  // Config is set even when empty, so the view always carries a config map.
  view.Config.emplace();
  std::lock_guard lock(mutex_);
  for (const auto& [name, card] : netCards_) {
    view.State[name] = card.state;
    // Every card reports its state, but only an enabled card with a known type reports its config.
    if (!card.config.Type.empty() && card.enable) (*view.Config)[name] = card.config;
  }
  return view;
}

std::vector<std::string> Service::getDnsConfig22() {
  const std::string path = host_.Path(kResolvedConf);
  auto text = platform::file::ReadFile(path, kMaxHostFile);
  if (!text) {
    log::Errorf("{} read systemd resolved config file({}) failed, {}", kTag, path, text.error());
    return {};
  }
  return ParseResolvedConf(*text);
}

std::vector<std::string> Service::getDnsStatus22() {
  auto out =
      common::CommandOutput(host_, "get dns status failed", "/usr/bin/resolvectl status ", true);
  return out ? ParseResolvectlStatus(*out) : std::vector<std::string>{};
}

protocal::DnsView Service::getDnsView() {
  protocal::DnsView view;
  view.Config = getDnsConfig22();
  view.State = getDnsStatus22();
  return view;
}

bool Service::writeDns(const std::vector<std::string>& servers) {
  const std::string path = host_.Path(kResolvedConf);
  auto text = platform::file::ReadFile(path, kMaxHostFile);
  if (!text) {
    log::Errorf("{} update systemd resolved config file({}) failed, {}", kTag, path, text.error());
    return false;
  }
  // An empty server list writes the file back unchanged.
  if (platform::Error err =
          platform::file::WriteAtomic(path, RewriteResolvedConf(*text, servers), 0755)) {
    log::Errorf("{} write systemd resolved config file({}) failed, {}", kTag, path, err);
    return false;
  }
  log::Debugf("{} update dns success [{}]", kTag, fmt::join(servers, " "));
  return true;
}

bool Service::updateIpConfig(const std::map<std::string, IPConfig>& cards,
                             const std::vector<std::string>& dns, const std::string& gateway) {
  // With no DNS requested, the servers resolved.conf names now are carried into the new document.
  const std::vector<std::string> servers = dns.empty() ? getDnsConfig22() : dns;

  const std::string dir = host_.Path(kNetplanDir);
  std::vector<DirEntry> entries;
  std::error_code ec;
  // The error_code form throws nothing; a failure opening or stepping the directory ends the loop
  // with ec set.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back({it->path().filename().string(), it->is_directory()});
  }
  if (ec) {
    log::Errorf("{} read netPlan dir( {} ) failed, open {}: {}", kTag, dir, dir,
                platform::ErrnoText(ec.value()));
    return false;
  }
  const std::string path = dir + "/" + NetplanTarget(std::move(entries));
  std::string old;
  // A missing or unreadable old file counts as empty, so no old cards are kept.
  if (auto text = platform::file::ReadFile(path, kMaxHostFile)) old = std::move(*text);
  const std::string doc = NetplanDocument(cards, gateway, servers, old);
  // An empty document means building it failed, so nothing is written.
  if (doc.empty()) return false;
  // The file starts with a header comment stamped with host_.Now(), followed by the document.
  const std::string text =
      fmt::format("# This is the network config written by quarn-server at {}\n{}",
                  record::system::tools::GetDatetimeStr(host_.Now()), doc);
  // netplan warns about a file others can read.
  if (platform::Error err = platform::file::WriteAtomic(path, text, 0600)) {
    log::Errorf("{} write netPlan file( {} ) failed, {}", kTag, path, err);
    return false;
  }
  std::vector<std::string> names;
  // The names logged are all requested cards, including any the document left out.
  for (const auto& [name, card] : cards) names.push_back(name);
  log::Infof("{} update network card [{}] config success", kTag, fmt::join(names, " "));
  return true;
}

bool Service::restartNetwork() {
  const std::pair<std::string, std::string_view> steps[] = {
      {"netplan apply", "netplan apply"},
      {"systemctl restart systemd-resolved", "restart resolved"},
      {"service systemd-networkd restart", "restart network"},
  };
  // The commands run in this order, and the first failure stops the ones after it.
  for (const auto& [cmd, what] : steps) {
    if (platform::Error err = host_.Run(cmd)) {
      log::Errorf("{} {} ({}) failed, {}", kTag, what, cmd, err);
      return false;
    }
    log::Debugf("{} {} ({}) success", kTag, what, cmd);
  }
  return true;
}

}  // namespace internal::network::netplan
