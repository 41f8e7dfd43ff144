#include "record/system/app/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace record::system::app {

namespace {
platform::Error Errno(int err) { return platform::Error(std::strerror(err)); }
}  // namespace

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error FileLock::Lock() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return Errno(errno);
  auto fail = [&](platform::Error err) {
    ::close(fd);
    fd_ = -1;
    return err;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(Errno(errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(platform::Error(fmt::format("lock {} return {}", path_, errno)));
  }
  if (::ftruncate(fd, 0) != 0) return fail(Errno(errno));
  fd_ = fd;
  return {};
}

platform::Error FileLock::Unlock() {
  if (fd_ < 0) return {};
  int rc = ::flock(fd_, LOCK_UN);
  int err = errno;
  ::close(fd_);
  fd_ = -1;
  return rc == 0 ? platform::Error() : Errno(err);
}

}  // namespace record::system::app
