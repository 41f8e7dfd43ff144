/*
 * Turns netplan YAML and systemd-resolved texts into values and back, without touching the host.
 * ParseNetplanConfig loads a document and hands each ethernet to readCard. NetplanDocument merges
 * the requested cards with the entries keptCards takes from the file being replaced. It writes
 * requested cards through emitCard and emitList and writes kept ones node by node, all into one
 * yaml-cpp Emitter. member and text read the tree without changing it and turn a missing or
 * non-scalar node into an undefined or empty value, so lookups chain without checks in between.
 * The resolved.conf and resolvectl helpers work line by line on lowercased copies and keep only
 * values IsIPv4 accepts.
 */
#include "internal/network/netplan/document.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "internal/network/common/common.h"
#include "internal/network/common/route_text.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "tools/yaml/yaml_emit.h"

namespace internal::network::netplan {

namespace {

using common::kTag;
using protocal::ParseIPv4;
using protocal::ParseMask;

// A map member by key, or an undefined node; never adds to the tree.
YAML::Node member(const YAML::Node& map, std::string_view key) {
  // A non-map, including the undefined result of an earlier miss, gives undefined again, so
  // member(member(root, "network"), "ethernets") needs no check between the two steps.
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // Keys are compared one by one and only scalar keys can match; with duplicate keys the first one
  // wins.
  for (const auto& item : map) {
    if (item.first.IsScalar() && item.first.Scalar() == key) return item.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Null, sequence, map and undefined nodes all read as the empty string, which callers treat as not
// set.
std::string text(const YAML::Node& n) { return n.IsScalar() ? n.Scalar() : ""; }

// A missing or null value counts as off; any other value goes through as<bool>, which throws on
// text such as "maybe", and ParseNetplanConfig returns that throw as a failure.
bool flag(const YAML::Node& n) { return n.IsDefined() && !n.IsNull() && n.as<bool>(); }

// nullopt: the card is left out.
std::optional<IPConfig> readCard(const std::string& name, const YAML::Node& e) {
  IPConfig c;
  // A card whose dhcp4 or dhcp6 is true is "dhcp"; every other card, including one with neither
  // key, is "static".
  c.Type = flag(member(e, "dhcp4")) || flag(member(e, "dhcp6")) ? "dhcp" : "static";
  std::vector<std::string> addresses;
  const YAML::Node list = member(e, "addresses");
  if (list.IsSequence()) {
    for (const auto& a : list) addresses.push_back(text(a));
  }
  // A static card with no addresses at all, like eth5 in the tests, is dropped without a log line;
  // the error below covers only addresses that are present but unreadable.
  if (c.Type == "static" && addresses.empty()) return std::nullopt;
  bool found = false;
  // Only the first address ParseCidr accepts is used: for ["bad/24", "fd00::5/64"] the first is
  // warned about and skipped, giving Address fd00::5 with its /64 prefix written as a mask.
  for (const auto& a : addresses) {
    auto cidr = protocal::ParseCidr(a);
    if (!cidr) {
      platform::log::Warnf("{} parse ethernet network card {} address {} failed, {}", kTag, name, a,
                           cidr.error());
      continue;
    }
    c.Address = cidr->address;
    c.Netmask = cidr->netmask;
    found = true;
    break;
  }
  if (c.Type == "static" && !found) {
    platform::log::Errorf("{} parse ethernet network card {} address is empty, [{}]", kTag, name,
                          fmt::join(addresses, " "));
    return std::nullopt;
  }
  if (std::string g = text(member(e, "gateway4")); !g.empty()) {
    c.Gateway = g;
  } else if (std::string g6 = text(member(e, "gateway6")); !g6.empty()) {
    c.Gateway = g6;
  } else if (const YAML::Node routes = member(e, "routes"); routes.IsSequence()) {
    for (const auto& r : routes) {
      if (text(member(r, "to")) == "default" && !text(member(r, "via")).empty()) {
        c.Gateway = text(member(r, "via"));
        break;
      }
    }
  }
  return c;
}

// The kept ethernets of the file being replaced, by card name.
std::map<std::string, YAML::Node> keptCards(std::string_view old_file,
                                            const std::map<std::string, IPConfig>& cards) {
  std::map<std::string, YAML::Node> kept;
  // A blank old file, as when the target does not exist yet, keeps nothing.
  if (platform::TrimSpace(old_file).empty()) return kept;
  YAML::Node root;
  try {
    // A parse failure only logs and keeps nothing, so the new document is still written, with the
    // requested cards alone.
    root = YAML::Load(std::string(old_file));
  } catch (const YAML::Exception& e) {
    platform::log::Warnf("{} the netplan file being replaced does not read, {}", kTag, e.what());
    return kept;
  }
  const YAML::Node eths = member(member(root, "network"), "ethernets");
  if (!eths.IsMap()) return kept;
  for (const auto& item : eths) {
    // Every requested name is excluded, including one that emitCard later leaves out, so a dropped
    // request also loses that card's old entry.
    if (!item.first.IsScalar() || cards.contains(item.first.Scalar())) continue;
    kept.emplace(item.first.Scalar(), item.second);
  }
  return kept;
}

void emitList(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& items) {
  out << YAML::Key << std::string(key) << YAML::Value;
  // An empty list is written in flow style as "[]", since a block sequence cannot be empty.
  if (items.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& i : items) out << i;
  out << YAML::EndSeq;
}

// One requested card's entry; false when the card is left out.
bool emitCard(YAML::Emitter& out, const std::string& name, const IPConfig& card,
              std::string_view gateway, const std::vector<std::string>& dns) {
  // Any type but "static", not only "dhcp", is written as DHCP with dhcp4 and dhcp6 both on and
  // empty lists.
  const bool dhcp = card.Type != "static";
  std::vector<std::string> addresses, servers, search;
  std::string via;
  if (!dhcp) {
    // Returns before anything reaches out, so a left-out card leaves no partial key in the
    // emitter.
    if (card.Address.empty() || card.Netmask.empty()) return false;
    auto address = ParseIPv4(card.Address);
    auto mask = ParseMask(card.Netmask);
    if (!address || !mask) {
      platform::log::Warnf(
          "{} card {} asks for a static address {:?}/{:?} that is not IPv4, left out", kTag, name,
          card.Address, card.Netmask);
      return false;
    }
    addresses.push_back(
        fmt::format("{}/{}", util::Ipv4Int2String(*address), protocal::PrefixLength(*mask)));
    const std::string first = dns.empty() ? "" : std::string(platform::TrimSpace(dns.front()));
    servers.push_back(protocal::IsIPv4(first) ? first : std::string(common::kSecondDefaultDns));
    search.emplace_back(common::kFirstDefaultDns);
    // Only a gateway inside the card's own subnet can carry its default route.
    for (std::string_view g : {std::string_view(card.Gateway), gateway}) {
      auto gw = ParseIPv4(g);
      if (gw && (*gw & *mask) == (*address & *mask)) {
        via = util::Ipv4Int2String(*gw);
        break;
      }
    }
  }
  out << YAML::Key;
  // The name is written as a node tagged "!", the same way NetplanDocument writes kept names, so
  // both kinds of key go through EmitYaml alike.
  YAML::Node key(name);
  key.SetTag("!");
  tools::yaml::EmitYaml(out, key);
  out << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "dhcp4" << YAML::Value << dhcp;
  out << YAML::Key << "dhcp6" << YAML::Value << dhcp;
  emitList(out, "addresses", addresses);
  out << YAML::Key << "nameservers" << YAML::Value << YAML::BeginMap;
  emitList(out, "addresses", servers);
  emitList(out, "search", search);
  out << YAML::EndMap;
  if (!via.empty()) {
    out << YAML::Key << "routes" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    out << YAML::Key << "to" << YAML::Value << "default";
    out << YAML::Key << "via" << YAML::Value << via;
    out << YAML::EndMap << YAML::EndSeq;
  }
  out << YAML::EndMap;
  return true;
}

}  // namespace

// Throws from YAML::Load and from flag's as<bool> become a failure; a document without a non-empty
// ethernets map succeeds with no cards.
platform::Result<std::map<std::string, IPConfig>> ParseNetplanConfig(std::string_view yaml) {
  std::map<std::string, IPConfig> out;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    const YAML::Node eths = member(member(root, "network"), "ethernets");
    if (!eths.IsMap() || eths.size() == 0) {
      platform::log::Warnf("parse netplan yaml config, server ethernet network is empty");
      return out;
    }
    for (const auto& item : eths) {
      const std::string name = text(item.first);
      if (name == "lo") continue;
      // Cards readCard drops are simply absent; a repeated name overwrites the earlier one.
      if (auto card = readCard(name, item.second)) out[name] = std::move(*card);
    }
  } catch (const std::exception& e) {
    return platform::Fail(e.what());
  }
  return out;
}

std::string NetplanDocument(const std::map<std::string, IPConfig>& cards, std::string_view gateway,
                            const std::vector<std::string>& dns, std::string_view old_file) {
  const std::map<std::string, YAML::Node> kept = keptCards(old_file, cards);
  // The std::set sorts and de-duplicates the names, so the ethernets come out in name order
  // whichever map they come from.
  std::set<std::string> names;
  for (const auto& [name, card] : cards) names.insert(name);
  for (const auto& [name, node] : kept) names.insert(name);

  YAML::Emitter out;
  // Emitter trouble surfaces either as an exception or through out.good(); both paths log and
  // return the empty string, which updateIpConfig treats as failure.
  try {
    out << YAML::BeginMap << YAML::Key << "network" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "ethernets" << YAML::Value;
    size_t written = 0;
    for (const auto& name : names) {
      if (written == 0) out << YAML::BeginMap;
      if (auto c = cards.find(name); c != cards.end()) {
        if (!emitCard(out, name, c->second, gateway, dns)) continue;
      } else {
        out << YAML::Key;
        YAML::Node key(name);
        key.SetTag("!");
        tools::yaml::EmitYaml(out, key);
        out << YAML::Value;
        // Each name that is not in cards came from kept, so at() finds it.
        tools::yaml::EmitYaml(out, kept.at(name));
      }
      ++written;
    }
    if (written == 0) out << YAML::Flow << YAML::BeginMap;
    out << YAML::EndMap;
    out << YAML::Key << "version" << YAML::Value << 2;
    out << YAML::EndMap << YAML::EndMap;
  } catch (const std::exception& e) {
    platform::log::Errorf("{} create netplan config content failed, {}", kTag, e.what());
    return "";
  }
  if (!out.good()) {
    platform::log::Errorf("{} create netplan config content failed, {}", kTag, out.GetLastError());
    return "";
  }
  // The emitter's text does not end in a newline, so one is added.
  return std::string(out.c_str()) + "\n";
}

std::string NetplanTarget(std::vector<DirEntry> entries) {
  // entries is a by-value copy, so sorting it leaves the caller's list as it was.
  std::ranges::sort(entries, {}, &DirEntry::name);
  for (const auto& e : entries) {
    // Only ".yaml" counts; "10-a.yml" is passed over, as is a directory with a YAML-like name.
    if (!e.directory && e.name.ends_with(".yaml")) return e.name;
  }
  return "00-installer-config.yaml.yaml";
}

std::vector<std::string> ParseResolvedConf(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : common::Lines(text)) {
    // The whole line is lowercased, so keys match in any case, and a commented line keeps its "#"
    // in the key ("#dns") and is skipped.
    const std::string line = platform::ToLowerASCII(platform::TrimSpace(raw));
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = platform::TrimSpace(std::string_view(line).substr(0, eq));
    if (key != "dns" && key != "fallbackdns") continue;
    std::string_view value = std::string_view(line).substr(eq + 1);
    // A second "=" ends the value, as the line is cut at every one.
    value = value.substr(0, value.find('='));
    for (size_t i = 0;;) {
      const size_t blank = value.find(' ', i);
      const std::string_view part = platform::TrimSpace(value.substr(i, blank - i));
      if (!part.empty()) {
        if (protocal::IsIPv4(part)) out.emplace_back(part);
        break;
      }
      if (blank == std::string_view::npos) break;
      i = blank + 1;
    }
  }
  return out;
}

std::vector<std::string> ParseResolvectlStatus(std::string_view text) {
  std::vector<std::string> out;
  // global turns on at the first line containing "global" and stays on; that line is read as well,
  // and the first empty line after it ends the section, so Link sections below are never read.
  bool global = false;
  for (std::string_view raw : common::Lines(text)) {
    const std::string line = platform::ToLowerASCII(platform::TrimSpace(raw));
    if (!global) {
      if (line.find("global") == std::string::npos) continue;
      global = true;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    value = platform::TrimSpace(value.substr(0, value.find(':')));
    std::vector<std::string> servers;
    for (size_t i = 0;;) {
      const size_t blank = value.find(' ', i);
      const std::string_view part = value.substr(i, blank - i);
      if (protocal::IsIPv4(part)) servers.emplace_back(part);
      if (blank == std::string_view::npos) break;
      i = blank + 1;
    }
    if (key.find("current dns server") != std::string_view::npos) {
      out.insert(out.end(), servers.begin(), servers.end());
    }
    if (key.find("dns servers") != std::string_view::npos && out.empty()) out = servers;
    if (key.find("fallback dns servers") != std::string_view::npos) {
      out.insert(out.end(), servers.begin(), servers.end());
    }
  }
  return out;
}

std::string RewriteResolvedConf(std::string_view text, const std::vector<std::string>& servers) {
  // With no servers the text comes back unchanged.
  if (servers.empty()) return std::string(text);
  const std::string dns = "DNS=" + servers[0];
  const std::optional<std::string> fallback =
      servers.size() > 1 ? std::optional("FallbackDNS=" + servers[1]) : std::nullopt;
  std::vector<std::string> lines;
  bool saw_dns = false, saw_fallback = false;
  for (std::string_view line : common::Lines(text)) {
    const size_t eq = line.find('=');
    std::string key;
    if (eq != std::string_view::npos) {
      std::string_view k = line.substr(0, eq);
      while (!k.empty() && k.front() == '#') k.remove_prefix(1);
      key = platform::ToLowerASCII(platform::TrimSpace(k));
    }
    if (key == "dns") {
      saw_dns = true;
      lines.push_back(dns);
    } else if (key == "fallbackdns") {
      saw_fallback = true;
      lines.push_back(fallback ? *fallback : "#FallbackDNS=" + std::string(line.substr(eq + 1)));
    } else {
      lines.emplace_back(line);
    }
  }
  std::vector<std::string> missing;
  if (!saw_dns) missing.push_back(dns);
  if (!saw_fallback && fallback) missing.push_back(*fallback);
  if (!missing.empty()) {
    // Missing lines go right after the first [Resolve] line, matched regardless of case and
    // surrounding blanks, DNS before FallbackDNS.
    auto section = std::ranges::find_if(lines, [](const std::string& l) {
      return platform::ToLowerASCII(platform::TrimSpace(l)) == "[resolve]";
    });
    if (section == lines.end()) {
      lines.emplace_back("[Resolve]");
      // emplace_back may reallocate and leaves the old end iterator pointing nowhere useful, so
      // section is taken again from the new end.
      section = lines.end() - 1;
    }
    lines.insert(section + 1, missing.begin(), missing.end());
  }
  std::string out;
  for (const auto& l : lines) out.append(l).push_back('\n');
  return out;
}

}  // namespace internal::network::netplan
