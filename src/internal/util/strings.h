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
// A text that is UTF-8 throughout (platform::ValidUtf8) loses no byte but
// NULs and the cut.
std::string FitText(std::string_view text, size_t max_chars = kNoLimit,
                    size_t max_bytes = kNoLimit);
// Why a name (a path) cannot be stored in a column of max_chars characters
// and max_bytes bytes as it is: "is not valid UTF-8", "holds a NUL", "of N
// characters is longer than its M", "of N bytes is longer than its M"; empty
// when it can. A name is never fitted: cut or repaired, it names another
// file or none.
std::string NameMisfit(std::string_view name, size_t max_chars = kNoLimit,
                       size_t max_bytes = kNoLimit);

}  // namespace internal::util
