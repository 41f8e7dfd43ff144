#include "tools/file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace tools {

namespace {

platform::Error OpError(std::string_view op, const std::string& path, int err) {
  return platform::Error(std::string(op) + " " + path + ": " + platform::ErrnoText(err));
}

// Closes and, unless released, removes the temporary file.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string GetFileExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot + 1));
}

platform::Error WriteFileAtomic(const std::string& path, std::string_view data,
                                mode_t mode_if_new) {
  // Renaming over a link would replace the link; write where it points.
  std::string target = path;
  if (char resolved[PATH_MAX]; ::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
  } else if (errno != ENOENT) {
    return OpError("open", path, errno);
  }

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return OpError("stat", path, errno);

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A hidden name, so nothing that lists the directory mistakes it for the file.
  std::string tmp_name = dir + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) return OpError("open", path, errno);
  TempFile tmp(fd, tmp_name);

  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(tmp.fd(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  const mode_t mode = exists ? (old.st_mode & 07777) : mode_if_new;
  if (::fchmod(tmp.fd(), mode) != 0) return OpError("chmod", path, errno);
  // Only root may give a file away; others keep the file as theirs.
  if (exists && ::fchown(tmp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    return OpError("chown", path, errno);
  }
  if (::fsync(tmp.fd()) != 0) return OpError("sync", path, errno);
  if (tmp.Close() != 0) return OpError("close", path, errno);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return OpError("rename", path, errno);
  tmp.Release();

  // Make the rename itself durable; the new content is in place either way.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tools
