// File names.
#pragma once

#include <string>
#include <string_view>

namespace tools::files {

// The text after the last "." of name, without the dot; "" when there is
// none. name is not taken as a path: a "." in a directory part counts too.
std::string GetFileExt(std::string_view name);

}  // namespace tools::files
