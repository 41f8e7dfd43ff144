#include "tools/errno_text.h"

#include <string.h>

#include <cctype>

namespace tools {

// strerrordesc_np gives null for an unknown value, which becomes "errno N"; otherwise only the
// first letter is lowered.
std::string ErrnoText(int err) {
  const char* descr = ::strerrordesc_np(err);
  if (descr == nullptr) return "errno " + std::to_string(err);
  std::string text = descr;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tools
