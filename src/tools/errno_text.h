// Texts for errno values, worded as the host tools word them.
#pragma once

#include <string>

namespace tools {

// The C library's description with a lower-case start: "no such file or
// directory", "permission denied"; "errno N" for an unknown value.
std::string ErrnoText(int err);

}  // namespace tools
