/*
 * Spawns child processes for tests with stdout and stderr redirected to numbered files, and
 * provides temporary directories that remove themselves. Process rereads those files, so Stdout,
 * Stderr and WaitForStderr see whatever the child has written so far. Wait folds the exit code and
 * the signal into one int, and StatusKiB reads one field of a status file under /proc.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <stdexcept>
#include <thread>

#include "platform/file/file.h"
#include "tests/support/wait.h"

namespace tests::support {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // Reads at most 1 GiB; a missing or unreadable file reads as empty.
  return platform::file::ReadFile(path, size_t{1} << 30).value_or("");
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why it is given templ's own buffer.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code absorbs failures, so the destructor never throws.
  fs::remove_all(path_, ec);
}

namespace {

platform::file::Fd Create(const fs::path& path) {
  platform::file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

platform::process::Child Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                               const fs::path& out, const fs::path& err) {
  platform::file::Fd out_fd = Create(out), err_fd = Create(err);
  platform::process::Command command;
  command.argv = std::move(argv);
  command.env = std::move(env);
  command.out = platform::process::Sink::Descriptor(out_fd.get());
  command.err = platform::process::Sink::Descriptor(err_fd.get());
  auto child = platform::process::Start(command);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().Message());
  return std::move(*child);
}

std::string NextStem() {
  // The counter is per process, so Processes sharing an out_dir get separate files: proc1.out,
  // then proc2.out.
  static std::atomic<int> counter = 0;
  return "proc" + std::to_string(++counter);
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> extra_env,
                 const fs::path& out_dir)
    : out_(out_dir / (NextStem() + ".out")),
      err_(fs::path(out_).replace_extension(".err")),
      child_(Spawn(std::move(argv), std::move(extra_env), out_, err_)) {}

int64_t StatusKiB(std::string_view key, pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The key must be followed directly by a colon, so a longer field name starting with the key
    // is skipped. stoll skips the value's leading spaces and stops at " kB"; pid 0 reads this
    // process, and -1 means the field is absent.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// The child's destructor kills and reaps one still running.
Process::~Process() = default;

void Process::Signal(int sig) const { child_.Signal(sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds deadline) {
  auto exit = child_.Wait(deadline);
  if (!exit) return std::nullopt;
  // A child killed by a signal gives its negated number (SIGTERM, 15, yields -15); nullopt means
  // it was still running at the deadline.
  return exit->signal != 0 ? -exit->signal : exit->code;
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds deadline) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, deadline);
}

}  // namespace tests::support
