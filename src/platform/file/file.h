// Files: an owning descriptor, a bounded whole-file read and an atomic
// replace. Every file the server reads or writes whole goes through here.
//
// Errors read as the host tools word them and name the file the caller
// asked for: "open /etc/quarn/config.yaml: permission denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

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
  // Closes now and gives close's errno (0 on success): a write is only
  // known to have reached the file once close has succeeded.
  int Close();

 private:
  int fd_ = -1;
};

// Where a file read whole comes from. kOthers: a tree others write (the
// upload tree): a link is not followed and anything but a regular file is
// refused, so a link or a pipe placed there can neither send the read
// elsewhere nor hold it for ever.
enum class Writer { kOurs, kOthers };

// The whole content of path, read to its end (files under /proc say they
// are empty, so a small size is never trusted). A regular file whose size
// is already over limit is refused before anything is read ("read PATH:
// SIZE bytes, larger than LIMIT bytes"); one that turns out longer while it
// is read fails with "read PATH: larger than LIMIT bytes", without being
// kept.
Result<std::string> ReadFile(const std::string& path, size_t limit, Writer from = Writer::kOurs);

// A directory opened for listing and the *at calls; "open DIR: ..." on failure.
Result<Fd> OpenDir(const std::string& dir);

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* as the listing tells it; DT_UNKNOWN when it does not
};
// The entries of the open directory dir_fd (named shown in errors) but "."
// and "..", in name order; dir_fd stays the caller's and may be listed again.
Result<std::vector<DirEntry>> ListDir(int dir_fd, const std::string& shown);

// Removes the entry name of the open directory dir_fd and, when it is a
// directory, everything below it. A link is removed itself and never
// followed, so nothing outside that directory is touched; what is gone
// already is no error. shown is the entry's path in errors ("remove
// /srv/ftp/day/a/x.mp4: permission denied"). A tree of more than
// kMaxRemoveDepth levels of directories (the named one is the first) is not
// removed below that level, and that is the error: each level holds a
// descriptor while it is emptied.
inline constexpr int kMaxRemoveDepth = 256;
Error RemoveTree(int dir_fd, const std::string& name, const std::string& shown);

// An errno that says a path is not there as asked: a name missing, or a
// link or a file where a directory was asked for (ENOENT, ELOOP, ENOTDIR).
bool NotThere(int err);

// The first entry below the open directory dir_fd, at any depth and in name
// order, that is no directory and whose path relative to it ("sub/b.json")
// match takes; "" for none. Links are not followed and a directory gone
// meanwhile is passed over. shown is dir_fd's path in errors: an entry that
// cannot be read ("open /srv/ftp/day/a/sub: permission denied"), and a tree
// deeper than RemoveTree goes, are errors.
Result<std::string> FindBelow(int dir_fd, const std::string& shown,
                              const std::function<bool(const std::string&)>& match);

// Removes the regular file at rel ("a/b/x.mp4", plain names) below the open
// directory dir_fd, never following a link on the way, then each directory
// of rel that this leaves empty, deepest first. Nothing there, no regular
// file there, or a link or a file on the way: nothing is removed and that
// is no error. Errors name shown + "/" + the part of rel they concern.
Error RemoveFileBelow(int dir_fd, const std::string& shown, const std::string& rel);

// Writes all of data to fd, going on after short writes and interruptions;
// the error names path ("write PATH: no space left on device").
Error WriteAll(int fd, std::string_view data, const std::string& path);

// A file that gets its final name only when Commit succeeds: made
// exclusively (mode 0600) under prefix + six random characters, removed
// again when the object goes uncommitted. Errors name shown.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& prefix, std::string shown);
  // Like Create, but with no name at all until Commit where the file system
  // allows it (O_TMPFILE in prefix's directory), so that not even a killed
  // process or a power cut leaves it behind; elsewhere it is named as Create
  // names it, and RemoveLeftovers clears what a killed process left.
  static Result<TempFile> CreateUnnamed(const std::string& prefix, std::string shown);
  // Removes the regular files directly below prefix's directory that are
  // named as prefix + six characters: what a process killed before its
  // Commit left. Only for a prefix that no running process uses; returns
  // how many went.
  static Result<size_t> RemoveLeftovers(const std::string& prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // The file's name; "" while it has none.
  const std::string& path() const { return path_; }
  // A path that opens the file while it is uncommitted, named or not.
  std::string ReadPath() const;
  Error Write(std::string_view data) { return WriteAll(fd_.get(), data, shown_); }
  // Flushes and closes the file, gives it the name target (on its file
  // system) in one step that replaces a file there, and flushes the
  // directory, so after a crash target holds the old content or the new.
  Error Commit(const std::string& target);

 private:
  TempFile(Fd fd, std::string path, std::string prefix, std::string shown)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        prefix_(std::move(prefix)),
        shown_(std::move(shown)) {}
  Error Failed(std::string_view op, int err) const;
  // Gives an unnamed file a name of its own under prefix_.
  Error Link();
  Fd fd_;
  std::string path_;    // empty while unnamed, once committed or moved from
  std::string prefix_;  // empty once committed or moved from
  std::string shown_;
};

// Replaces the file's content as a whole through a TempFile in the same
// directory, so a reader (the configuration watcher among them) sees the
// old content or the new, never a part. An existing file keeps its mode
// and, where allowed, its owner; a new one gets mode_if_new. A symbolic
// link stays and its target is replaced. On failure the file is left as it
// was.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode_if_new);

}  // namespace platform::file
