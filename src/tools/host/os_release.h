// The host's operating-system release, from os-release.
#pragma once

#include <string>

namespace tools::host {

struct OSReleaseInfo {
  std::string name;        // NAME, e.g. "Ubuntu"
  std::string version_id;  // VERSION_ID, e.g. "22.04"
};

// NAME and VERSION_ID of the file, with the double quotes around them
// removed; either is empty when the file lacks it. Reading stops once both
// are found. Lines that are not one KEY=value pair, and a file that cannot
// be opened or read, are logged as warnings and skipped.
OSReleaseInfo GetOSReleaseInfo(const std::string& path = "/etc/os-release");

}  // namespace tools::host
