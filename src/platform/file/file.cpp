#include "platform/file/file.h"

#include <unistd.h>

#include <cerrno>

namespace platform::file {

void Fd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails: never retry it.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace platform::file
