/*
 * Picks the network back end from the OS release. It lower-cases the first word of `NAME` and
 * then, for Ubuntu only, checks the major part of `VERSION_ID`; any other result fails with a
 * message.
 */
#include "internal/network/select.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace internal::network {

platform::Result<Selection> Select(const tools::host::OSReleaseInfo& release) {
  // When `NAME` has no space, `find` returns `npos` and the whole name is kept. `"Anolis OS"`
  // becomes `"anolis"`, while `"Ubuntu-Server"` becomes `"ubuntu-server"` and matches nothing.
  const std::string system =
      platform::ToLowerASCII(std::string_view(release.name).substr(0, release.name.find(' ')));
  if (system == "kylin" || system == "anolis") return Selection{Backend::kNM, system, "nm"};
  if (system == "ubuntu") {
    // `"22.04"` gives `"22"`; `"22"` with no dot is kept whole.
    const std::string_view major =
        std::string_view(release.version_id).substr(0, release.version_id.find('.'));
    if (major == "16") return Selection{Backend::kNetworking, system, "networking"};
    if (major == "22") return Selection{Backend::kNetplan, system, "netplan"};
    return platform::Fail(fmt::format("un support ubuntu version:{}", release.version_id));
  }
  return platform::Fail(fmt::format("un support system name:{} ver:{} name:{}", release.name,
                                    release.version_id, system));
}

}  // namespace internal::network
