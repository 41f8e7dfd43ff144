/*
 * Reads and rewrites the ifupdown interfaces file as plain text. ConfigLines trims and filters the
 * file so that CardConfig can find a card's first inet stanza and collect its address, netmask and
 * gateway, splitting an address/prefix form. RewriteInterfaces works on the raw lines instead, so
 * comments and spacing survive. It finds the span of each requested card's stanza and copies
 * everything else verbatim. In each span's place it emits a fresh block from stanza(), followed by
 * the span's unmanaged lines, and cards without a stanza are appended at the end.
 */
#include "internal/network/networking/interfaces.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/network/common/common.h"
#include "internal/network/common/route_text.h"
#include "internal/network/protocal/check.h"
#include "internal/util/ipv4.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::network::networking {

namespace {

using common::Fields;
using common::kTag;

bool startsStanza(std::string_view first) {
  static constexpr std::string_view kStarts[] = {
      "iface",        "mapping",    "auto",  "source", "source-directory",
      "no-auto-down", "no-scripts", "rename"};
  // Any allow- prefix counts, such as allow-hotplug.
  return first.starts_with("allow-") || std::ranges::find(kStarts, first) != std::end(kStarts);
}

// An empty field list counts as a comment, so a caller may index f[0] once this returns false.
bool isComment(const std::vector<std::string_view>& f) { return f.empty() || f[0][0] == '#'; }

// The options a change writes itself; the last two follow from the address.
bool managed(std::string_view option) {
  return option == "address" || option == "netmask" || option == "gateway" ||
         option == "broadcast" || option == "network";
}

// "10.0.0.5/24" as address and mask; nullopt for a plain address.
std::optional<std::pair<std::string, std::string>> cidr(std::string_view address) {
  const size_t slash = address.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view bits = address.substr(slash + 1);
  int prefix = -1;
  // The prefix must parse whole: "24x" and an empty suffix both fail here.
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 1 ||
      prefix > 32) {
    // A bad prefix is still cut from the address but yields an empty mask, so CardConfig keeps
    // whatever netmask line it read.
    return std::pair(std::string(address.substr(0, slash)), std::string());
  }
  // For prefix 24, ~0 << 8 is 0xFFFFFF00, which is 255.255.255.0. Prefix 32 shifts by zero, and 0
  // is refused above, so the shift never reaches 32.
  return std::pair(std::string(address.substr(0, slash)),
                   util::Ipv4Int2String(~uint32_t{0} << (32 - prefix)));
}

std::string stanza(const std::string& name, const IPConfig& card) {
  // Any type other than "static", the empty one included, writes a DHCP stanza.
  if (card.Type != "static") return fmt::format("iface {} inet dhcp\n", name);
  std::string out = fmt::format("iface {} inet static\n    address {}\n    netmask {}\n", name,
                                card.Address, card.Netmask);
  const std::string_view gateway = platform::TrimSpace(card.Gateway);
  if (protocal::IsIPv4(gateway)) out += fmt::format("    gateway {}\n", gateway);
  return out;
}

}  // namespace

std::vector<std::string> ConfigLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : common::Lines(text)) {
    const std::string_view line = platform::TrimSpace(raw);
    // Trimming comes first, so an indented "# ..." is dropped too.
    if (line.empty() || line.starts_with('#')) continue;
    out.emplace_back(line);
  }
  return out;
}

IPConfig CardConfig(const std::vector<std::string>& lines, std::string_view card) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.size() < 2 || f[0] != "iface" || f[1] != card) continue;
    if (f.size() >= 3 && f[2] != "inet") continue;  // inet6 and others are not read
    // An inet iface line with other than four fields, such as one ending in "hotplug", logs and
    // returns an empty config without looking further.
    if (f.size() != 4) {
      platform::log::Errorf("{} read ip config for {} failed, items number is not four ({})", kTag,
                            card, lines[i]);
      return {};
    }
    IPConfig out{.Type = std::string(f[3])};
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const auto o = Fields(lines[j]);
      if (o.empty()) continue;
      if (startsStanza(o[0])) break;
      // An option without a value ends the stanza early, and what was read so far is kept.
      if (o.size() < 2) {
        platform::log::Errorf("{} read ip config for {} failed, items number is too little ({})",
                              kTag, card, lines[j]);
        break;
      }
      // A repeated option keeps its last value.
      if (o[0] == "address") out.Address = o[1];
      if (o[0] == "netmask") out.Netmask = o[1];
      if (o[0] == "gateway") out.Gateway = o[1];
    }
    if (auto split = cidr(out.Address)) {
      out.Address = split->first;
      // An explicit netmask line wins over the prefix.
      if (out.Netmask.empty()) out.Netmask = split->second;
    }
    return out;
  }
  return {};
}

bool checkStaticIpConfig(const IPConfig& card) {
  return card.Type == "static" && protocal::IsIPv4(card.Address) &&
         protocal::ParseMask(card.Netmask).has_value();
}

std::string RewriteInterfaces(std::string_view old, const std::map<std::string, IPConfig>& cards,
                              bool source_dir) {
  // Raw lines, not ConfigLines, so untouched lines can be copied byte for byte.
  const std::vector<std::string_view> lines = common::Lines(old);
  std::vector<std::vector<std::string_view>> fields;
  for (auto l : lines) fields.push_back(Fields(l));
  const size_t n = lines.size();

  // Where each named card's stanza begins and ends (its last option line).
  std::map<size_t, std::pair<std::string, size_t>> replaced;
  std::vector<std::string> appended;
  for (const auto& [name, card] : cards) {
    bool found = false;
    // Only the first inet iface line per card is matched. A second inet stanza, and any inet6 one,
    // are copied unchanged.
    for (size_t i = 0; i < n && !found; ++i) {
      const auto& f = fields[i];
      if (f.size() < 3 || f[0] != "iface" || f[1] != name || f[2] != "inet") continue;
      size_t end = i;
      for (size_t j = i + 1; j < n; ++j) {
        // Comments and blanks are skipped when finding the end, so a blank line after the last
        // option stays outside the span and keeps separating stanzas.
        if (isComment(fields[j])) continue;
        if (startsStanza(fields[j][0])) break;
        end = j;
      }
      // Keyed by start line, so the output loop meets replacements in file order.
      replaced[i] = {name, end};
      found = true;
    }
    if (!found) appended.push_back(name);
  }
  // Searches every auto or allow- line in the old file, wherever it is, for the name among its
  // later fields.
  auto brought_up = [&](const std::string& name) {
    for (const auto& f : fields) {
      if (f.empty() || (f[0] != "auto" && !f[0].starts_with("allow-"))) continue;
      if (std::find(f.begin() + 1, f.end(), name) != f.end()) return true;
    }
    return false;
  };

  std::string out;
  // A whitespace-only old file is dropped wholesale rather than copied.
  if (platform::TrimSpace(old).empty()) {
    if (source_dir) out += "source /etc/network/interfaces.d/*\n\n";
    out += "auto lo\niface lo inet loopback\n\n";
  } else {
    for (size_t i = 0; i < n; ++i) {
      auto r = replaced.find(i);
      if (r == replaced.end()) {
        out.append(lines[i]).push_back('\n');
        continue;
      }
      const auto& [name, end] = r->second;
      if (!brought_up(name)) out += "auto " + name + "\n";
      out += stanza(name, cards.at(name));
      for (size_t j = i + 1; j <= end; ++j) {
        // Managed options are dropped, while comments and other options keep their order after the
        // new lines. This is why "# the old router" ends up below the new gateway.
        if (!isComment(fields[j]) && managed(fields[j][0])) continue;
        out.append(lines[j]).push_back('\n');
      }
      // Resumes after the span, so its lines are not copied twice.
      i = end;
    }
  }
  for (const auto& name : appended) {
    // Output ending in a single newline gets one more, so an appended stanza is set off by a blank
    // line.
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    if (!brought_up(name)) out += "auto " + name + "\n";
    out += stanza(name, cards.at(name));
  }
  return out;
}

}  // namespace internal::network::networking
