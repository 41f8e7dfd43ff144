#include "internal/util/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tools/errno_text.h"

extern char** environ;

namespace internal::util {

namespace {

using tools::ErrnoText;

// Closes on scope exit.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec: the child gets its ends through dup2 only.
int MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path, searched on PATH when the name has no "/"; nullopt
// when it is nowhere.
std::optional<std::string> LookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    const std::string_view dir = path.substr(start, colon - start);
    // An empty entry would mean the working directory: never run from there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// The outcome of one run, worded as the host tools word it.
struct Run {
  std::string error;  // "" on success
  std::string out, err;
};

std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string name = descr != nullptr ? descr : "signal " + std::to_string(WTERMSIG(status));
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "wait: unexpected status " + std::to_string(status);
}

// Reads both pipes until both are closed; reading one only could block the
// child on the other once its buffer is full.
int Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  return 0;
}

Run Execute(std::string_view program, const std::vector<std::string>& args) {
  Run run;
  const std::optional<std::string> path = LookPath(program);
  if (!path) {
    run.error = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
    return run;
  }
  // exec would cut every string at a NUL and run something else.
  bool has_nul = program.find('\0') != std::string_view::npos;
  for (const auto& a : args) has_nul = has_nul || a.find('\0') != std::string::npos;
  if (has_nul) {
    run.error = "fork/exec " + *path + ": invalid argument";
    return run;
  }

  Pipe out, err;
  if (int e = MakePipe(out); e != 0) return {"pipe: " + ErrnoText(e), "", ""};
  if (int e = MakePipe(err); e != 0) return {"pipe: " + ErrnoText(e), "", ""};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigdelset(&all, SIGKILL);
  ::sigdelset(&all, SIGSTOP);
  ::sigemptyset(&none);
  // The server ignores SIGPIPE and may block signals; the program must see
  // neither. Its descriptors: stdin empty, the two pipes, nothing else.
  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  check(::posix_spawnattr_setsigdefault(&attr, &all));
  check(::posix_spawnattr_setsigmask(&attr, &none));
  check(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  check(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  check(::posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1));
  check(::posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2));
  check(::posix_spawn_file_actions_addclosefrom_np(&actions, 3));

  std::vector<char*> argv;
  std::string arg0(program);
  std::vector<std::string> copies(args);
  argv.push_back(arg0.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends go, so the reads end when the child exits.
  out.write.Reset();
  err.write.Reset();
  if (rc != 0) {
    run.error = "fork/exec " + *path + ": " + ErrnoText(rc);
    return run;
  }

  const int drain_err = Drain(out.read.get(), err.read.get(), run.out, run.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = "wait: " + ErrnoText(errno);
      return run;
    }
  }
  run.error = StatusText(status);
  if (run.error.empty() && drain_err != 0) run.error = "read: " + ErrnoText(drain_err);
  return run;
}

}  // namespace

platform::Result<std::string> ShellExecWithResult(std::string_view program,
                                                  const std::vector<std::string>& args) {
  Run run = Execute(program, args);
  if (run.error.empty()) return std::move(run.out);
  return platform::Fail(fmt::format("Cmd get output err: {}, err msg: {}, path = {}, args = [{}]",
                                    run.error, run.err, program, fmt::join(args, " ")));
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace internal::util
