// Small text and list helpers.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace internal::util {

// The texts in their order, each kept at its first occurrence only;
// comparison is exact.
std::vector<std::string> RemoveRepeatedString(const std::vector<std::string>& texts);

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// text as a database text column takes it: every byte that is not part of
// valid UTF-8 becomes U+FFFD, NULs are dropped (PostgreSQL refuses them),
// and the result is cut after the last whole character within max_chars
// characters and max_bytes bytes. Either engine refuses the row otherwise.
std::string FitText(std::string_view text, size_t max_chars = kNoLimit,
                    size_t max_bytes = kNoLimit);
// text is UTF-8 throughout (NULs included), so FitText changes no byte of it
// but for NULs and a cut.
bool ValidUTF8(std::string_view text);

}  // namespace internal::util
