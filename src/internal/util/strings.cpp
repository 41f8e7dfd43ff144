#include "internal/util/strings.h"

#include <string_view>
#include <unordered_set>

namespace internal::util {

std::vector<std::string> RemoveRepeatedString(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views into texts, which outlives it
  for (const auto& t : texts) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

}  // namespace internal::util
