// Files: an owning descriptor, a bounded whole-file read and an atomic
// replace. Every file the server reads or writes whole goes through here.
#pragma once

#include <utility>

namespace platform::file {

// Owns one descriptor and closes it when it goes; move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and holds fd.
  void Reset(int fd = -1);
  // Closes now and says whether close failed (0 or the errno): a write is
  // only known to have reached the file once close has succeeded.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace platform::file
