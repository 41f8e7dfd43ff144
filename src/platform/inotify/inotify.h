// A thin layer over Linux inotify: watches, and events parsed from the
// kernel's variable-length records.
//
// Add and Remove may run while another thread is blocked in Read; Close may
// be called from any thread and wakes that Read. Only one thread reads.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file/file.h"

namespace platform::inotify {

struct Event {
  int wd = -1;
  uint32_t mask = 0;
  // Pairs IN_MOVED_FROM with its IN_MOVED_TO.
  uint32_t cookie = 0;
  // Entry name inside the watched directory; empty for the directory itself.
  std::string name;

  bool IsDir() const { return mask & IN_ISDIR; }
  bool IsCreate() const { return mask & IN_CREATE; }
  bool IsDelete() const { return mask & IN_DELETE; }
  bool IsMovedFrom() const { return mask & IN_MOVED_FROM; }
  bool IsMovedTo() const { return mask & IN_MOVED_TO; }
  bool IsModify() const { return mask & IN_MODIFY; }
  bool IsCloseWrite() const { return mask & IN_CLOSE_WRITE; }
  // The watch is gone (removed, or its directory was deleted).
  bool IsIgnored() const { return mask & IN_IGNORED; }
  // The kernel queue overflowed and events were lost.
  bool IsOverflow() const { return mask & IN_Q_OVERFLOW; }
};

// What Read, Add and Remove return once Close was called.
const Error& ErrClosed();
// The cause of an Add refused for the watch limit of the user
// (fs.inotify.max_user_watches, or its user namespace's).
const Error& ErrLimit();

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // mask is a set of IN_* flags; returns the watch descriptor.
  Result<int> Add(const std::string& path, uint32_t mask);
  Error Remove(int wd);
  // Blocks until at least one event arrives, or Close is called.
  Result<std::vector<Event>> Read();
  // Wakes a blocked Read; later calls fail with ErrClosed. The descriptors
  // are released by the destructor, so a concurrent Read never sees a
  // reused one.
  void Close();

 private:
  Watcher(file::Fd fd, file::Fd wake_fd);

  const file::Fd fd_;
  const file::Fd wake_fd_;
  std::atomic<bool> closed_{false};
  std::vector<char> buf_;
};

}  // namespace platform::inotify
