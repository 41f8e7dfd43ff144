// Which back end serves this host, from its OS release file.
#pragma once

#include <string>

#include "platform/error.h"
#include "tools/host/os_release.h"

namespace internal::network {

enum class Backend { kNM, kNetworking, kNetplan };

struct Selection {
  Backend backend;
  std::string system;  // the lower-cased first word of NAME
  std::string name;    // "nm", "networking" or "netplan"
};

// NAME's first word, lower-cased: "kylin" and "anolis" take NetworkManager
// whatever their version; "ubuntu" takes ifupdown on 16 and netplan on 22
// (VERSION_ID's part before its first "."). Anything else fails with the
// message the selector logs at panic level.
platform::Result<Selection> Select(const tools::host::OSReleaseInfo& release);

}  // namespace internal::network
