/*
 * Wraps POSIX calls for reading an upload tree. Fd owns a descriptor and closes it on destruction
 * or reassignment. OpenDir yields a descriptor for a directory. List reads a directory through a
 * duplicate of that descriptor. ReadFile reads a regular file whole under a byte bound. Failed
 * system calls are reported as OpError texts.
 */
#include "internal/watcher/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text.h"

namespace internal::watcher::files {

using platform::Fail;
using platform::Result;

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self-move guard keeps fd_ open when an Fd is moved onto itself; otherwise the old descriptor
// is closed before the new one is taken.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::string OpError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, platform::ErrnoText(err));
}

Result<Fd> OpenDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(OpError("open", dir, errno));
  return fd;
}

Result<std::vector<Entry>> List(int dir_fd, const std::string& dir) {
  // The stream owns the duplicate; dir_fd stays the caller's.
  Fd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Fail(OpError("open", dir, errno));
  // Read from the start even when dir_fd was listed before.
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return Fail(OpError("open", dir, errno));
  // On success the stream takes the duplicate over; on failure dup still owns it and closes it on
  // return.
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Fail(OpError("open", dir, errno));
  dup.release();  // closedir closes it now
  std::vector<Entry> out;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read once, before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OpError("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t max) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(OpError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OpError("read", path, errno));
  auto too_large = [&](uint64_t size) {
    return Fail(fmt::format("read {}: {} bytes, more than {}", path, size, max));
  };
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > max) return too_large(static_cast<uint64_t>(st.st_size));
  std::string data;
  // The extra byte shows growth without another read. With max 10, a 4-byte file fills 4 of 5
  // slots, then read gives 0; if it has grown to 20, the buffer goes 5, 10, 11, fills, and 11 > 10
  // is refused.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // Grew while being read: one byte more tells whether it passed max.
      if (data.size() > max) return too_large(data.size());
      data.resize(std::min(max + 1, data.size() * 2));
    }
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OpError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) return too_large(got);
  data.resize(got);
  return data;
}

}  // namespace internal::watcher::files
