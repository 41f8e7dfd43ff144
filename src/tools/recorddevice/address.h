// Recorder addresses: what a device row may hold and a recorder client is built from.
//
// A client calls "http://<address><path>", so an address is checked whole before it is stored
// or used: a stray "/", "?", "@" or line break would send the call, and its token, elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace tools::recorddevice {

// A dotted IPv4 address ("10.0.0.7") or a host name ("rec-12.school.lan"), optionally followed
// by ":" and a port of 1 to 65535 ("10.0.0.7:8080": a port forward, or a test's fake). Octets
// and the port are plain decimals without leading zeros; host name labels are letters, digits
// and inner hyphens, and the last one is not all digits (that would be a mistyped address).
bool ValidAddress(std::string_view address);
// None for a ValidAddress, else "no recorder address: <address quoted>".
platform::Error CheckAddress(std::string_view address);

// Dotted decimal, strictly: four parts of 1 to 3 digits, each at most 255, no leading zeros.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// A decimal of at most max_digits digits, at most max, without a leading zero (but "0").
std::optional<uint32_t> ParseDecimal(std::string_view text, size_t max_digits, uint32_t max);

}  // namespace tools::recorddevice
