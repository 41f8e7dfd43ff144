#include "record/system/tools/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

extern char** environ;

namespace record::system::tools {

namespace {

// The C library's descriptions with a lower-case start read the way Go
// words them: "killed", "broken pipe", "no such file or directory".
std::string Lowered(const char* descr) {
  std::string text = descr;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SignalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  return descr != nullptr ? Lowered(descr) : "signal " + std::to_string(sig);
}

std::string ErrnoText(int err) {
  const char* descr = ::strerrordesc_np(err);
  return descr != nullptr ? Lowered(descr) : "errno " + std::to_string(err);
}

// Owns the spawn attributes so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;

  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // The server ignores SIGPIPE and may block signals in its threads; a
    // command must see neither.
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ::sigemptyset(&none);
    Check(::posix_spawnattr_setsigdefault(&attr, &all));
    Check(::posix_spawnattr_setsigmask(&attr, &none));
    Check(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    Check(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    Check(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    Check(::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    // Sockets and files the server forgot to mark close-on-exec stay ours.
    Check(::posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  void Check(int rc) {
    if (err == 0) err = rc;
  }
};

}  // namespace

platform::Error ShellRun(std::string_view command_line) {
  SpawnSetup setup;
  if (setup.err != 0) return platform::Error("fork/exec /bin/sh: " + ErrnoText(setup.err));

  // exec would silently cut the command at a NUL; refuse it as Go does.
  if (command_line.find('\0') != std::string_view::npos) {
    return platform::Error("fork/exec /bin/sh: invalid argument");
  }
  std::string command(command_line);
  char arg0[] = "/bin/sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a failed exec too, so one check covers both.
  if (int rc = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, environ);
      rc != 0) {
    return platform::Error("fork/exec /bin/sh: " + ErrnoText(rc));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::Error("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return platform::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return platform::Error(text);
  }
  return platform::Error("wait: unexpected status " + std::to_string(status));
}

}  // namespace record::system::tools
