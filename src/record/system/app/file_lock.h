// FileLock: an exclusive, non-blocking lock on one file (the pid file).
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/file/file.h"

namespace record::system::app {

class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating with mode 0644), locks without waiting and only then
  // empties the file, so a second instance never touches the holder's pid.
  platform::Error Lock();
  // Releases the lock and closes the file; the file stays on disk.
  platform::Error Unlock();

  // The open descriptor, or -1.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::file::Fd fd_;
};

}  // namespace record::system::app
