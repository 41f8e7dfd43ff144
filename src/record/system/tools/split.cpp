/*
 * Go-style splitting. genSplit cuts at a separator up to a part limit, keeping a chosen prefix of
 * each separator. For an empty separator it hands over to explodeToStr, which cuts UTF-8
 * characters one by one. Split is genSplit with no limit that keeps nothing of the separator. Both
 * first count the parts they will make, then reserve and cut.
 */
#include "record/system/tools/split.h"

#include <algorithm>

#include "platform/text.h"

namespace record::system::tools {

namespace {

using platform::Utf8Length;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

size_t CountChars(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    // A byte for which Utf8Length gives 0 still counts as one character, so the loop always
    // advances.
    s.remove_prefix(std::max<size_t>(Utf8Length(s), 1));
    ++count;
  }
  return count;
}

// Non-overlapping occurrences of a non-empty sep.
size_t CountOf(std::string_view s, std::string_view sep) {
  size_t count = 0;
  for (size_t pos = s.find(sep); pos != std::string_view::npos;
       pos = s.find(sep, pos + sep.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> explodeToStr(std::string_view s, int n) {
  const size_t chars = CountChars(s);
  // A negative n, or one above the character count, means one part per character.
  const size_t parts = n < 0 || static_cast<size_t>(n) > chars ? chars : static_cast<size_t>(n);
  std::vector<std::string> out;
  out.reserve(parts);
  for (size_t i = 0; i < parts; ++i) {
    // On the last allowed part with more than one character left, the whole rest becomes that
    // part, invalid bytes included.
    if (i + 1 == parts && CountChars(s) > 1) {
      out.emplace_back(s);  // the rest, as is
      break;
    }
    const size_t len = Utf8Length(s);
    if (len == 0) {
      out.emplace_back(kReplacement);
      s.remove_prefix(1);
    } else {
      out.emplace_back(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

std::vector<std::string> genSplit(std::string_view s, std::string_view sep, int sep_save, int n) {
  if (n == 0) return {};
  if (sep.empty()) return explodeToStr(s, n);
  const size_t save =
      static_cast<size_t>(std::clamp<int64_t>(sep_save, 0, static_cast<int64_t>(sep.size())));
  // Never more parts than occurrences + 1, whatever n asks for.
  const size_t max_parts = CountOf(s, sep) + 1;
  const size_t parts = n < 0 ? max_parts : std::min(static_cast<size_t>(n), max_parts);
  std::vector<std::string> out;
  out.reserve(parts);
  // Each pass finds a sep that CountOf has already counted. For example, "a,b,c" at "," with save
  // 1 and n 2 takes "a," and leaves "b,c" for the last part.
  while (out.size() + 1 < parts) {
    const size_t pos = s.find(sep);
    out.emplace_back(s.substr(0, pos + save));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return genSplit(s, sep, 0, -1);
}

}  // namespace record::system::tools
