// IPv4 addresses as numbers, for the host network settings and route
// commands. Addresses in bytes are 4 bytes, or 16 in the IPv4-mapped form
// (ten zero bytes, two bytes 255, then the four address bytes).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace internal::util {

// Dotted decimal only, strictly: four parts of 1 to 3 digits, each at most
// 255, no leading zeros ("010" could be read as octal elsewhere), no blanks,
// no IPv6 text. Anything else fails with "invalid ipv4 format".
platform::Result<uint32_t> Ipv4StringToInt(std::string_view address);

// The four address bytes, the first most significant; "invalid ipv4 format"
// for any other length or a 16-byte address that is not IPv4-mapped.
platform::Result<uint32_t> Ipv4ToInt(std::span<const uint8_t> address);

// The number as a 16-byte IPv4-mapped address.
std::array<uint8_t, 16> Ipv4Int2IP(uint32_t number);

// The number as dotted decimal text ("1.2.3.4"); cannot fail.
std::string Ipv4Int2String(uint32_t number);

// 4 bytes as "%d.%d.%d.%d", no bytes as "<nil>", any other length as two
// lower-case hexadecimal digits per byte.
std::string Ipv4MaskToString(std::span<const uint8_t> mask);

}  // namespace internal::util
