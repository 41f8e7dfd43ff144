// Small text helpers shared by the platform layers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Length of the valid UTF-8 sequence at the start of s, or 0 when s does
// not start with one.
size_t Utf8Length(std::string_view s);

// A double-quoted text with quotes, backslashes, control and invalid bytes
// escaped the way Go's %q does, so an odd value still shows on one line.
std::string Quote(std::string_view s);

}  // namespace platform
