/*
 * Decides existence from stat, which follows links: success means present, ENOENT or ENOTDIR means
 * absent with the stat error, and any other failure counts as present.
 */
#include "internal/util/path.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text.h"

namespace internal::util {

std::pair<bool, platform::Error> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {
    return {false, platform::Error("stat " + path + ": " + platform::ErrnoText(err))};
  }
  return {true, {}};
}

}  // namespace internal::util
