/*
 * Wraps POSIX descriptor calls for bounded whole-file reads, directory listing and walking,
 * removals and atomic replaces. The walks hold one descriptor per directory level and use *at
 * calls with no-follow flags, so a link swapped in is removed or refused rather than followed.
 * Errors come from OpError as operation, the caller's shown path and ErrnoText. TempFile keeps a
 * descriptor, an optional name and its prefix; once Commit succeeds both strings are empty and the
 * destructor unlinks nothing. WriteAtomic resolves links, copies mode and owner onto a TempFile
 * and commits it over the target.
 */
#include "platform/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/random/random.h"
#include "platform/text.h"

namespace platform::file {

namespace {

Error OpError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Keeps the trailing slash so a name can be appended: "/a/b.txt" gives "/a/", while a bare "b.txt"
// gives "." with no slash.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

// Closing only when the new descriptor differs stops Reset(get()) from closing the descriptor it
// then keeps.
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

Result<std::string> ReadFile(const std::string& path, size_t limit, Writer from) {
  int flags = O_RDONLY | O_CLOEXEC;
  // For others' files, O_NONBLOCK stops open from waiting on a FIFO with no writer, O_NOFOLLOW
  // fails on a final link, and O_NOCTTY keeps a terminal from becoming the controlling one.
  if (from == Writer::kOthers) flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(OpError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OpError("read", path, errno));
  if (from == Writer::kOthers && !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("read {}: not a regular file", path));
  }
  // The early size check only applies to regular files; a non-regular file of our own has no
  // usable size and is bounded by the loop instead.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return Fail(fmt::format("read {}: {} bytes, larger than {} bytes", path, st.st_size, limit));
  }
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OpError("read", path, errno));
    }
    if (n == 0) return data;
    // Written as a subtraction so it cannot overflow, since data.size() never exceeds limit here.
    // With limit 10 and 8 bytes held, a 3-byte read fails.
    if (static_cast<size_t>(n) > limit - data.size()) {
      return Fail(fmt::format("read {}: larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<Fd> OpenDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(OpError("open", dir, errno));
  return fd;
}

Result<std::vector<DirEntry>> ListDir(int dir_fd, const std::string& shown) {
  // The stream owns a duplicate, read from the start even when dir_fd was
  // listed before.
  Fd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dup || ::lseek(dup.get(), 0, SEEK_SET) < 0) return Fail(OpError("open", shown, errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Fail(OpError("open", shown, errno));
  dup.Release();  // closedir closes it now
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; resetting errno before each call tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OpError("readdirent", shown, err));
  // Sorted so that walks such as findIn visit entries in a fixed name order.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Tries unlink first, which removes a file or a link without following it; only EISDIR leads to
// recursion. ENOENT at any step counts as done, since the entry is gone either way. depth counts
// the directory descriptors held open down the chain, starting at 0 for the named one.
Error removeEntry(int dir_fd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return OpError("remove", shown, errno);
  if (depth >= kMaxRemoveDepth) {
    return Error(
        fmt::format("remove {}: nested deeper than {} directories", shown, kMaxRemoveDepth));
  }
  // Opened by name again: a link swapped in meanwhile fails here, unfollowed.
  Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return errno == ENOENT ? Error() : OpError("open", shown, errno);
  auto entries = ListDir(sub.get(), shown);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (Error err = removeEntry(sub.get(), e.name, shown + "/" + e.name, depth + 1)) return err;
  }
  // Runs only after the entries are gone; anything added meanwhile makes it fail with ENOTEMPTY,
  // which is reported.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return OpError("remove", shown, errno);
}

}  // namespace

Error RemoveTree(int dir_fd, const std::string& name, const std::string& shown) {
  return removeEntry(dir_fd, name, shown, 0);
}

namespace {

// What an entry is, not following a link; false when it has gone.
Result<bool> isDirAt(int dir_fd, const DirEntry& e, const std::string& shown) {
  // The listing's d_type saves a stat; when it is DT_UNKNOWN, fstatat decides without following a
  // link.
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st {};
  if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT) return false;
  return Fail(OpError("stat", shown, errno));
}

// Depth-first in name order. found is set at most once, and a non-empty value is how a recursive
// call tells its caller to stop, because the returned Error carries only failures. rel is the path
// relative to the root, and shown is the path used in messages.
Error findIn(int dir_fd, const std::string& shown, const std::string& rel, int depth,
             const std::function<bool(const std::string&)>& match, std::string& found) {
  auto entries = ListDir(dir_fd, shown);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    const std::string sub_rel = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string sub_shown = shown + "/" + e.name;
    auto dir = isDirAt(dir_fd, e, sub_shown);
    if (!dir) return dir.error();
    if (!*dir) {
      // A link or other non-directory is offered to match by its relative path; the first one it
      // takes ends the search.
      if (!match(sub_rel)) continue;
      found = sub_rel;
      return {};
    }
    // The bound RemoveTree has: what it can remove, this can search.
    if (depth + 1 >= kMaxRemoveDepth) {
      return Error(
          fmt::format("read {}: nested deeper than {} directories", sub_shown, kMaxRemoveDepth));
    }
    Fd sub(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (NotThere(errno)) continue;  // gone or swapped
      return OpError("open", sub_shown, errno);
    }
    if (Error err = findIn(sub.get(), sub_shown, sub_rel, depth + 1, match, found)) return err;
    if (!found.empty()) return {};
  }
  return {};
}

}  // namespace

bool NotThere(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

Result<std::string> FindBelow(int dir_fd, const std::string& shown,
                              const std::function<bool(const std::string&)>& match) {
  std::string found;
  if (Error err = findIn(dir_fd, shown, "", 0, match, found)) return Fail(err);
  return found;
}

Error RemoveFileBelow(int dir_fd, const std::string& shown, const std::string& rel) {
  std::vector<std::string> names;
  // Splits rel on '/': "a/b/x.mp4" gives a, b and x.mp4, while "a//b" gives an empty part, which
  // the next check treats as naming nothing.
  for (size_t at = 0;;) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    names.push_back(rel.substr(at, end - at));
    if (end == rel.size()) break;
    at = end + 1;
  }
  for (const auto& n : names) {
    if (n.empty() || n == "." || n == "..") return {};  // names nothing below dir_fd
  }
  // dirs[i] is names[i] opened; shown_of[i] its path.
  std::vector<Fd> dirs;
  std::vector<std::string> shown_of;
  int at = dir_fd;
  std::string at_shown = shown;
  // Opens every name but the last as a directory without following links. The descriptors are kept
  // so the cleanup can remove each directory from its parent by name.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at_shown += "/" + names[i];
    Fd next(::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return NotThere(errno) ? Error() : OpError("open", at_shown, errno);
    at = next.get();
    dirs.push_back(std::move(next));
    shown_of.push_back(at_shown);
  }
  const std::string file_shown = at_shown + "/" + names.back();
  struct stat st {};
  if (::fstatat(at, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return NotThere(errno) ? Error() : OpError("stat", file_shown, errno);
  }
  if (!S_ISREG(st.st_mode)) return {};
  if (::unlinkat(at, names.back().c_str(), 0) != 0) {
    return errno == ENOENT ? Error() : OpError("remove", file_shown, errno);
  }
  // Walks back up: for "a/b/x.mp4" it tries b inside a, then a inside dir_fd, and stops at the
  // first that still holds entries.
  for (size_t i = dirs.size(); i-- > 0;) {
    const int parent = i == 0 ? dir_fd : dirs[i - 1].get();
    if (::unlinkat(parent, names[i].c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    if (errno == ENOTEMPTY || errno == EEXIST)
      break;  // it holds more: it stays, and so do those above
    return OpError("remove", shown_of[i], errno);
  }
  return {};
}

// After a short write only the written prefix is dropped and the rest is written again; EINTR
// retries with nothing lost.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

constexpr size_t kRandomChars = 6;  // as mkostemp's XXXXXX

// The part of a path after its last "/".
std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// mkostemp replaces the trailing X's in place, so name holds the real path afterwards; creation is
// exclusive, with mode 0600.
Result<TempFile> TempFile::Create(const std::string& prefix, std::string shown) {
  std::string name = prefix + std::string(kRandomChars, 'X');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Fail(OpError("open", shown, errno));
  return TempFile(std::move(fd), std::move(name), prefix, std::move(shown));
}

Result<TempFile> TempFile::CreateUnnamed(const std::string& prefix, std::string shown) {
  // O_TMPFILE takes the directory, not a name: the file starts with no link at all.
  Fd fd(::open(DirOf(prefix).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return TempFile(std::move(fd), "", prefix, std::move(shown));
  // File systems without unnamed files (and kernels before 3.11) refuse it so.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(OpError("open", shown, errno));
  }
  return Create(prefix, std::move(shown));
}

// Matches by exact length and prefix, so only prefix plus six characters qualify and a longer name
// sharing the prefix stays. Links and non-regular entries are skipped, and an entry already gone
// is not counted.
Result<size_t> TempFile::RemoveLeftovers(const std::string& prefix) {
  const std::string dir = DirOf(prefix);
  const std::string base = BaseOf(prefix);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    // A missing directory holds no leftovers, so zero were removed.
    if (errno == ENOENT) return size_t{0};
    return Fail(OpError("open", dir, errno));
  }
  auto entries = ListDir(dir_fd.get(), dir);
  if (!entries) return Fail(entries.error());
  size_t removed = 0;
  for (const DirEntry& e : *entries) {
    if (e.name.size() != base.size() + kRandomChars || !e.name.starts_with(base)) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), e.name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Fail(OpError("remove", dir + e.name, errno));
    }
    ++removed;
  }
  return removed;
}

// Moving empties path_ and prefix_ in the source so its destructor unlinks nothing, and the Fd
// move leaves the source holding -1.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      prefix_(std::exchange(other.prefix_, {})),
      shown_(std::move(other.shown_)) {}

// An uncommitted named file is unlinked; an unnamed one disappears once its descriptor closes.
TempFile::~TempFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

// An unnamed file can be reached only through its descriptor's /proc entry.
std::string TempFile::ReadPath() const {
  return path_.empty() ? fmt::format("/proc/self/fd/{}", fd_.get()) : path_;
}

Error TempFile::Failed(std::string_view op, int err) const { return OpError(op, shown_, err); }

// Tries random names under prefix_; EEXIST means the name is taken and another is tried, up to 100
// times, after which EEXIST is the error. With /proc, linkat follows the descriptor's link;
// without it, AT_EMPTY_PATH links the descriptor directly.
Error TempFile::Link() {
  const std::string proc = ReadPath();
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix_;
    for (size_t i = 0; i < kRandomChars; ++i) {
      name += kChars[platform::random::Generator()() % kChars.size()];
    }
    int rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc only the privileged may link a descriptor.
    if (rc != 0 && errno == ENOENT)
      rc = ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      path_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return Failed("link", errno);
  }
  return Failed("link", EEXIST);
}

// fsync comes first, so the content is on disk before any name shows it. An unnamed file is linked
// straight at target, which fails when target exists; it then gets a temporary name through Link
// and is renamed over target.
Error TempFile::Commit(const std::string& target) {
  if (::fsync(fd_.get()) != 0) return Failed("sync", errno);
  bool linked = false;
  if (path_.empty()) {
    // Linked straight to a free target, the file is never seen under another name.
    const std::string proc = ReadPath();
    linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked) {
      if (Error err = Link()) return err;
    }
  }
  if (const int err = fd_.Close(); err != 0) return Failed("close", err);
  if (!linked && ::rename(path_.c_str(), target.c_str()) != 0) return Failed("rename", errno);
  // Cleared so the destructor leaves the committed file alone.
  path_.clear();
  prefix_.clear();
  // Make the rename itself durable; the new content is in place either way.
  if (Fd dir(::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
  return {};
}

Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode_if_new) {
  // Renaming over a link would replace the link; write where it points.
  std::string target = path;
  // realpath fails with ENOENT for a file not there yet, and then path itself is the target.
  if (char resolved[PATH_MAX]; ::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
  } else if (errno != ENOENT) {
    return OpError("open", path, errno);
  }

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  // Any stat failure other than a missing file stops the call before anything is written.
  if (!exists && errno != ENOENT) return OpError("stat", path, errno);

  const std::string dir = DirOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  // A hidden name, so nothing that lists the directory mistakes it for the file.
  auto tmp = TempFile::Create(dir + "." + base + ".", path);
  if (!tmp) return tmp.error();
  if (Error err = tmp->Write(data)) return err;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits but not the file type.
  const mode_t mode = exists ? (old.st_mode & 07777) : mode_if_new;
  if (::fchmod(tmp->fd(), mode) != 0) return OpError("chmod", path, errno);
  // Only root may give a file away; others keep the file as theirs.
  if (exists && ::fchown(tmp->fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    return OpError("chown", path, errno);
  }
  return tmp->Commit(target);
}

}  // namespace platform::file
