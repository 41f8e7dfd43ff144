// The few file operations of the ingest: an owning descriptor, a directory
// listing and a whole-file read with a size bound. Links are never
// followed: the upload tree is written by others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace internal::watcher::files {

// Closes its descriptor when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over: the caller closes it from now on.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<op> <path>: <errno text>", the form of every error here.
std::string OpError(std::string_view op, std::string_view path, int err);

// A directory opened for the *at calls; "open <dir>: ..." on failure.
platform::Result<Fd> OpenDir(const std::string& dir);

struct Entry {
  std::string name;
  unsigned char type = 0;  // DT_* as the listing tells it; DT_UNKNOWN when it does not
};
// The entries of the open directory dir_fd (named dir in errors) but "." and
// "..", in name order.
platform::Result<std::vector<Entry>> List(int dir_fd, const std::string& dir);

// The whole regular file at path, not following a link there. A file of more
// than max bytes is refused before anything is read ("read <path>: <size>
// bytes, more than <max>"); so is one that grows past max while it is read.
platform::Result<std::string> ReadFile(const std::string& path, size_t max);

}  // namespace internal::watcher::files
