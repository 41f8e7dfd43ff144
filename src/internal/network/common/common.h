// What the netplan and ifupdown back ends share besides their code: the tag
// of their messages and the built-in DNS servers.
#pragma once

#include <cstdint>
#include <string_view>

namespace internal::network::common {

inline constexpr std::string_view kTag = "[NETWORK]";

// A host that names no DNS server gets these: CNNIC's public resolver, then
// Google's.
inline constexpr std::string_view kFirstDefaultDns = "1.2.4.8";
inline constexpr std::string_view kSecondDefaultDns = "8.8.8.8";

// Network files are a few kilobytes; a bigger one is refused, not read whole.
inline constexpr uint64_t kMaxHostFile = 1u << 20;

}  // namespace internal::network::common
