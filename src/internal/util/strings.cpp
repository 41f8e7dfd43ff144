/*
 * Text helpers: removing repeats from a list, fitting text into a column's character and byte
 * limits with invalid UTF-8 replaced, and explaining why a name cannot be stored unchanged; the
 * last two walk the text one UTF-8 character at a time with platform::Utf8Length.
 */
#include "internal/util/strings.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/text.h"

namespace internal::util {

std::vector<std::string> RemoveRepeatedString(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views into texts, which outlives it
  for (const auto& t : texts) {
    // insert reports false for a text already seen, so only its first occurrence is copied to out.
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::string FitText(std::string_view text, size_t max_chars, size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < max_chars;) {
    const size_t n = platform::Utf8Length(text.substr(i));
    std::string_view ch = n == 0 ? kReplacement : text.substr(i, n);
    // An invalid byte advances by one, so each bad byte of a cut sequence gets its own
    // replacement: "a\xe4\xb8" gives "a" and two U+FFFD.
    i += n == 0 ? 1 : n;
    if (ch == std::string_view("\0", 1)) continue;
    // Stops at the first character that would pass max_bytes instead of skipping it, so the result
    // stays a prefix; a replacement costs three bytes.
    if (out.size() + ch.size() > max_bytes) break;
    out += ch;
    ++chars;
  }
  return out;
}

std::string NameMisfit(std::string_view name, size_t max_chars, size_t max_bytes) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    const size_t n = platform::Utf8Length(name.substr(i));
    // Validity is found during the walk, before any length check, so a bad name reports this even
    // when it is also too long.
    if (n == 0) return "is not valid UTF-8";
    if (name[i] == '\0') return "holds a NUL";
    i += n;
  }
  if (chars > max_chars)
    return fmt::format("of {} characters is longer than its {}", chars, max_chars);
  if (name.size() > max_bytes) {
    return fmt::format("of {} bytes is longer than its {}", name.size(), max_bytes);
  }
  return {};
}

}  // namespace internal::util
