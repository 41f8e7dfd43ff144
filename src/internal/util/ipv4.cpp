/*
 * Converts IPv4 addresses between strict dotted-decimal text, 32-bit numbers with the first octet
 * most significant, 4-byte or IPv4-mapped 16-byte forms, and mask text. Ipv4Int2String goes
 * through Ipv4Int2IP, and every parse failure returns the same "invalid ipv4 format" error.
 */
#include "internal/util/ipv4.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace internal::util {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

platform::Error InvalidFormat() { return platform::Error("invalid ipv4 format"); }

}  // namespace

platform::Result<uint32_t> Ipv4StringToInt(std::string_view address) {
  uint32_t number = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    const size_t start = i;
    uint32_t part = 0;
    // The i - start < 4 bound stops the loop at four digits, so a long run such as 99999999999
    // cannot overflow part; the fourth digit still makes digits > 3 and the check below fails.
    while (i < address.size() && i - start < 4 && address[i] >= '0' && address[i] <= '9') {
      part = part * 10 + static_cast<uint32_t>(address[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || part > 255) return platform::Fail(InvalidFormat());
    // Rejects a leading zero such as "01" or "00", while a lone "0" passes.
    if (digits > 1 && address[start] == '0') return platform::Fail(InvalidFormat());
    number = number << 8 | part;
    if (++parts < 4) {
      if (i >= address.size() || address[i] != '.') return platform::Fail(InvalidFormat());
      ++i;
    }
  }
  // Text left after the fourth octet, like " " or "/24", fails here.
  if (i != address.size()) return platform::Fail(InvalidFormat());
  return number;
}

platform::Result<uint32_t> Ipv4ToInt(std::span<const uint8_t> address) {
  if (address.size() == 16) {
    if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin())) {
      return platform::Fail(InvalidFormat());
    }
    // Keeps only the last four bytes once the mapped prefix has matched.
    address = address.subspan(12);
  }
  if (address.size() != 4) return platform::Fail(InvalidFormat());
  return uint32_t{address[0]} << 24 | uint32_t{address[1]} << 16 | uint32_t{address[2]} << 8 |
         uint32_t{address[3]};
}

std::array<uint8_t, 16> Ipv4Int2IP(uint32_t number) {
  std::array<uint8_t, 16> ip{};
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin());
  ip[12] = static_cast<uint8_t>(number >> 24);
  ip[13] = static_cast<uint8_t>(number >> 16);
  ip[14] = static_cast<uint8_t>(number >> 8);
  ip[15] = static_cast<uint8_t>(number);
  return ip;
}

std::string Ipv4Int2String(uint32_t number) {
  const auto ip = Ipv4Int2IP(number);
  return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
}

std::string Ipv4MaskToString(std::span<const uint8_t> mask) {
  if (mask.empty()) return "<nil>";
  if (mask.size() == 4) return fmt::format("{}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]);
  std::string out;
  for (uint8_t b : mask) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace internal::util
