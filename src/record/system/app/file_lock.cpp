/*
 * Takes an exclusive, non-blocking flock on one file and keeps the lock through the descriptor
 * stored in the object. Unlock drops the lock and the descriptor together. Every failure comes
 * back as an error carrying the system's text for errno.
 */
#include "record/system/app/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace record::system::app {

namespace {
// The message is strerror's text, such as "No such file or directory", which the tests compare
// word for word.
platform::Error Errno(int err) { return platform::Error(std::strerror(err)); }
}  // namespace

// A failed Lock leaves a lock already held as it was.
platform::Error FileLock::Lock() {
  platform::file::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT, 0644));
  if (!fd) return Errno(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Errno(errno);
  // FD_CLOEXEC keeps programs started later by exec from inheriting the descriptor and, with it,
  // the lock.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return platform::Error(fmt::format("lock {} return {}", path_, errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) return Errno(errno);
  fd_ = std::move(fd);
  return {};
}

platform::Error FileLock::Unlock() {
  if (!fd_) return {};
  const int rc = ::flock(fd_.get(), LOCK_UN);
  // errno is saved before Reset, whose own calls could overwrite it.
  const int err = errno;
  fd_.Reset();
  return rc == 0 ? platform::Error() : Errno(err);
}

}  // namespace record::system::app
