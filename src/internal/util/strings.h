// Small list helpers.
#pragma once

#include <string>
#include <vector>

namespace internal::util {

// The texts in their order, each kept at its first occurrence only;
// comparison is exact.
std::vector<std::string> RemoveRepeatedString(const std::vector<std::string>& texts);

}  // namespace internal::util
