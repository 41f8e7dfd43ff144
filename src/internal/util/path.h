// Whether a path exists, for the host network files.
#pragma once

#include <string>
#include <utility>

#include "platform/error.h"

namespace internal::util {

// Examines path, following links. Exists: (true, none). Does not exist, a
// component that is no directory included: (false, the "stat" error).
// Cannot tell for another reason (no permission, an I/O error, a link
// loop): (true, none), so callers go on and meet the real error when they
// use the path.
std::pair<bool, platform::Error> PathExists(const std::string& path);

}  // namespace internal::util
