// A child process for whole-binary tests: output captured to files, waited
// for with a deadline, killed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace tests::support {

// KiB of a line of /proc/<pid>/status ("VmRSS", or "VmHWM": the peak since
// clear_refs reset it); pid 0 is this process. -1 when the line is missing.
int64_t StatusKiB(std::string_view key, pid_t pid = 0);

class Process {
 public:
  // Starts argv[0] (searched on PATH) with the environment of this process
  // plus extra "KEY=VALUE" entries.
  Process(std::vector<std::string> argv, std::vector<std::string> extra_env,
          const std::filesystem::path& out_dir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child_.pid(); }
  void Signal(int sig) const;
  // Exit status, or -(signal number); nullopt when still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds text; false at the deadline.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path out_, err_;
  platform::process::Child child_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A fresh directory under the temp dir, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tests::support
