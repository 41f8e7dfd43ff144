/*
 * Returns the text after the last dot of a name, read as plain text.
 */
#include "tools/files/file.h"

namespace tools::files {

std::string GetFileExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot + 1));
}

}  // namespace tools::files
