/*
 * ValidAddress splits an optional port off at the first colon and passes the rest to validHost.
 * Text made only of digits and dots must parse as IPv4; any other text is split at dots into
 * labels that validLabel checks one by one. ParseDecimal reads both the octets and the port.
 */
#include "tools/recorddevice/address.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/text.h"

namespace tools::recorddevice {

namespace {

constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '-'; });
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  // Digits and dots alone are an IPv4 address or nothing ("999.1.1.1", "10.1").
  if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) {
    return ParseIPv4(host).has_value();
  }
  std::string_view last;
  // A leading, doubled or trailing dot produces an empty label, which validLabel refuses.
  // "rec.lan." ends in "".
  for (std::string_view rest = host;;) {
    const size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!validLabel(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A host name whose last label is all digits is refused, so "lan.42" fails while "1.2.3.a"
  // passes.
  return !std::all_of(last.begin(), last.end(), isDigit);
}

}  // namespace

std::optional<uint32_t> ParseDecimal(std::string_view text, size_t max_digits, uint32_t max) {
  // "080" is refused for its leading zero, while "0" alone passes. The digit limit keeps
  // from_chars far from uint32 overflow, and "65536" passes the length check but fails v > max.
  if (text.empty() || text.size() > max_digits || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  if (!std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    // Parts one to three end at a dot; the fourth takes everything left. "10.0.0.7." leaves "7."
    // as the fourth part, which fails, and "10.1" runs out of dots on the second part.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<uint32_t> octet = ParseDecimal(text.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    addr = addr << 8 | *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return addr;
}

bool ValidAddress(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon != std::string_view::npos) {
    std::optional<uint32_t> port = ParseDecimal(address.substr(colon + 1), 5, 65535);
    if (!port || *port == 0) return false;
  }
  // With no colon, substr(0, npos) passes the whole text.
  return validHost(address.substr(0, colon));
}

platform::Error CheckAddress(std::string_view address) {
  if (ValidAddress(address)) return {};
  return platform::Error(fmt::format("no recorder address: {}", platform::Quote(address)));
}

}  // namespace tools::recorddevice
