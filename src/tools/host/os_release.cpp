#include "tools/host/os_release.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "platform/log/log.h"
#include "platform/text.h"

namespace tools::host {

namespace {

// Lines are read through a buffer of this size; of a longer line only the
// piece after the last full buffer is looked at.
constexpr size_t kLineBuffer = 4096;

std::string_view TrimDoubleQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Takes NAME or VERSION_ID from one line; warns when it is not one
// KEY=value pair.
void Examine(std::string_view line, OSReleaseInfo& out) {
  const size_t parts = static_cast<size_t>(std::ranges::count(line, '=')) + 1;
  if (parts != 2) {
    platform::log::Warnf("get split data len:{} err", parts);
    return;
  }
  const size_t eq = line.find('=');
  std::string key(line.substr(0, eq));
  std::ranges::transform(key, key.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string_view value = TrimDoubleQuotes(line.substr(eq + 1));
  if (key == "NAME") {
    out.name = value;
  } else if (key == "VERSION_ID") {
    out.version_id = value;
  }
}

}  // namespace

OSReleaseInfo GetOSReleaseInfo(const std::string& path) {
  OSReleaseInfo out;
  FILE* file = ::fopen(path.c_str(), "re");
  if (file == nullptr) {
    platform::log::Warnf("open file:{} failed, err:{} ", path,
                         "open " + path + ": " + platform::ErrnoText(errno));
    return out;
  }
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, file);
    if (n < 0) {
      if (::ferror(file)) {
        platform::log::Warnf("read err:{}", "read " + path + ": " + platform::ErrnoText(errno));
      }
      break;
    }
    std::string_view line(buf, static_cast<size_t>(n));
    const bool ended = line.ends_with('\n');
    if (ended) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // A last line that fills whole buffers has no piece left to look at.
    if (!ended && !line.empty() && line.size() % kLineBuffer == 0) break;
    line.remove_prefix(line.size() - line.size() % kLineBuffer);
    Examine(line, out);
    if (!out.name.empty() && !out.version_id.empty()) break;
  }
  ::free(buf);
  ::fclose(file);
  return out;
}

}  // namespace tools::host
