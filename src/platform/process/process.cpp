/*
 * Starts host programs with posix_spawn and follows them until they end. Start checks the command
 * and builds a SpawnSetup of file actions and attributes. It wires each standard stream to
 * /dev/null, a caller's descriptor, a socket (input) or a pipe (captured output), then hands the
 * spawned pid to a Child whose State holds every descriptor and the collected output. State::Wait
 * loops over waitpid, poll, Feed and Stream::Read, so input is written and output drained
 * together, and Finish turns the wait status into the Exit once. SystemRunner is Start plus Wait,
 * then Kill when the time-out passes.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/text.h"

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;
using file::Fd;

// A regular file with execute permission for this process; a directory that happens to carry the
// program's name is skipped.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path, searched on PATH when the name has no "/".
std::optional<std::string> LookPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  // Walks PATH one entry at a time. When no colon is left, colon is npos and substr takes the
  // rest, so "/usr/bin:/bin" tries "/usr/bin" then "/bin" and returns nullopt after the last. An
  // unset PATH yields one empty entry and so no match.
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    const std::string_view dir = path.substr(start, colon - start);
    // An empty entry would mean the working directory: never run from there.
    if (!dir.empty() && !program.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// The name part of "NAME=VALUE", or the whole entry when it has no "=".
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The server's environment with the command's changes applied.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string_view name = NameOf(change);
    // Every earlier entry with the same name is removed first, so a set replaces rather than
    // duplicates, and a bare "NAME" only removes: {"A", "B=1"} drops A and sets B.
    std::erase_if(env, [&](const std::string& entry) { return NameOf(entry) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Only our read ends of the output pipes get this, so Read can drain them without blocking while
// the child's ends stay blocking.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One captured stream: our read end and what came through it.
struct Stream {
  Fd fd;
  // The most bytes kept in data, taken from the Sink.
  size_t limit = 0;
  std::string data;

  // Reads what is there; false once the stream is at its end or broken.
  bool Read() {
    char buf[16384];
    for (;;) {
      // Reads until the pipe is empty. EAGAIN means drained but still open (true). Zero means
      // every write end is closed; that, or any other error, ends the stream by closing fd.
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Bytes past limit are still read, so the child never blocks on a full pipe: with limit
        // 10, 8 kept and 100 read, room is 2 and only 2 are appended.
        const size_t room = limit - std::min(limit, data.size());
        data.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.Reset();
      return false;
    }
  }
};

// Owns the spawn attributes; remembers the first failing step.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // The first nonzero return code of any setup step; zero while all have succeeded.
  int err = 0;

  SpawnSetup() {
    Check(::posix_spawn_file_actions_init(&actions));
    Check(::posix_spawnattr_init(&attr));
    // Every signal but SIGKILL and SIGSTOP, which cannot be changed, goes back to its default
    // action, and the mask is emptied, so ignored or blocked signals of the server do not reach
    // the child.
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    ::sigemptyset(&none);
    Check(::posix_spawnattr_setsigdefault(&attr, &all));
    Check(::posix_spawnattr_setsigmask(&attr, &none));
    // Group 0 puts the child in a new process group whose id is its own pid, which Kill uses to
    // reach the child's descendants.
    Check(::posix_spawnattr_setpgroup(&attr, 0));
    Check(::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Keeps the first failure only, so later steps can run unchecked and Start reports the step that
  // went wrong.
  void Check(int rc) {
    if (err == 0) err = rc;
  }
  // Opens /dev/null on target inside the child, before exec.
  void Null(int target, int flags) {
    Check(::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0));
  }
  // dup2 in the child clears close-on-exec on target, so our O_CLOEXEC ends still land on 0, 1 or
  // 2.
  void Dup(int fd, int target) { Check(::posix_spawn_file_actions_adddup2(&actions, fd, target)); }
};

// "exit 3" gives code 3; SIGKILL gives code -1 and signal 9; any other status gives only code -1.
Exit FromStatus(int status) {
  Exit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  } else {
    exit.code = -1;
  }
  return exit;
}

// A description such as "Killed" has its first letter lowered to give Status's "signal: killed". A
// signal without a description reads "signal " followed by its number.
std::string SignalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text = descr;
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;  // -1 on kernels without pidfd_open: Wait then polls
  Fd in;
  std::string input;
  // Bytes of input already sent; Feed resumes from here.
  size_t input_done = 0;
  Stream out, err;
  std::chrono::milliseconds timeout{0};
  // Set once, by Finish; once set, the child is reaped and every descriptor closed.
  std::optional<Exit> exit;

  // A State dropped while the child runs kills and reaps it, so a dropped Child never leaves an
  // unreaped child behind.
  ~State() {
    if (pid > 0 && !exit) (void)Kill();
  }

  // Drains each open pipe once, then closes all descriptors. The output moves into the Exit,
  // leaving out.data and err.data empty.
  void Finish(int status) {
    exit = FromStatus(status);
    // What the child wrote before it ended is in the pipes; a grandchild
    // that keeps them open is not waited for.
    if (out.fd) out.Read();
    if (err.fd) err.Read();
    out.fd.Reset();
    err.fd.Reset();
    in.Reset();
    pidfd.Reset();
    exit->out = std::move(out.data);
    exit->err = std::move(err.data);
  }

  // With WNOHANG, waitpid returns 0 while the child runs and Reap returns false; with flags 0 it
  // blocks until the child ends.
  bool Reap(int flags) {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        Finish(status);
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Someone else reaped it (SIGCHLD ignored): nothing more to learn.
        Finish(W_EXITCODE(255, 0));
        return true;
      }
      return false;
    }
  }

  // Writes as much input as the socket takes without blocking. On EAGAIN it returns and keeps in
  // open for the next Wait round.
  void Feed() {
    while (input_done < input.size()) {
      const ssize_t n = ::send(in.get(), input.data() + input_done, input.size() - input_done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input_done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // the child stopped reading: the rest is dropped
    }
    // Reached when all input is sent or send failed; MSG_NOSIGNAL turns a closed peer into an
    // error rather than SIGPIPE. Closing our end gives the child end of file.
    in.Reset();  // end of input
  }

  // Each round reaps first, so a finished child is reported even while a grandchild holds its
  // output open. It then polls whichever descriptors are still open and services all of them after
  // poll returns, whatever revents say, since none of them blocks.
  std::optional<Exit> Wait(std::chrono::milliseconds limit) {
    if (exit) return exit;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (Reap(WNOHANG)) return exit;
      pollfd fds[4];
      nfds_t n = 0;
      if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
      if (in) fds[n++] = {in.get(), POLLOUT, 0};
      if (out.fd) fds[n++] = {out.fd.get(), POLLIN, 0};
      if (err.fd) fds[n++] = {err.fd.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto wait = left;
      // Without a pidfd nothing wakes poll when the child exits, so the wait is cut to 20 ms and
      // the next round's waitpid notices the exit.
      if (!pidfd) wait = std::min(wait, std::chrono::milliseconds(20));
      // Clamped to 2^30 ms so the count fits poll's int argument.
      const int rc = ::poll(fds, n, static_cast<int>(std::min<int64_t>(wait.count(), 1 << 30)));
      if (rc < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; do not spin.
        ::usleep(10'000);
      }
      if (in) Feed();
      if (out.fd) out.Read();
      if (err.fd) err.Read();
    }
  }

  // kill(-pid) fails when no process has that group id, and then only the pid is signalled. The
  // blocking Reap returns only after Finish, so exit is set afterwards.
  Exit Kill() {
    if (exit) return *exit;
    // The group is the child's own; a child that left it is killed alone.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    Reap(0);
    return *exit;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

// Once the child is reaped its pid may belong to another process, so no signal is sent then.
void Child::Signal(int sig) const {
  if (!state_->exit) ::kill(state_->pid, sig);
}

std::optional<Exit> Child::Wait(std::chrono::milliseconds timeout) { return state_->Wait(timeout); }

Exit Child::Kill() { return state_->Kill(); }

Result<Child> Start(const Command& command) {
  if (command.argv.empty()) return Fail("exec: no command");
  const std::string& program = command.argv[0];
  // A name containing "/" comes back as it is, even if missing; posix_spawn then fails with "no
  // such file or directory".
  const std::optional<std::string> path = LookPath(program);
  if (!path) return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
  // exec would cut every string at a NUL and run something else.
  bool has_nul = false;
  for (const auto& a : command.argv) has_nul = has_nul || a.find('\0') != std::string::npos;
  for (const auto& e : command.env) has_nul = has_nul || e.find('\0') != std::string::npos;
  if (has_nul) return Fail("fork/exec " + *path + ": invalid argument");

  auto state = std::make_unique<Child::State>();
  SpawnSetup setup;

  // The child's ends are dup2'd into place; ours stay close-on-exec.
  Fd child_in;
  // Empty input is /dev/null, so the child sees end of file at once.
  if (command.input.empty()) {
    setup.Null(0, O_RDONLY);
  } else {
    // A socket, not a pipe: send() can refuse to raise SIGPIPE when the
    // child stops reading.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail("socketpair: " + ErrnoText(errno));
    }
    state->in.Reset(sv[0]);
    child_in.Reset(sv[1]);
    ::shutdown(sv[0], SHUT_RD);
    setup.Dup(child_in.get(), 0);
    state->input = command.input;
  }

  // The child's write ends; they and child_in close in the server when Start returns. After that,
  // Read sees end of file once the child and its descendants close their copies.
  Fd child_ends[2];
  Stream* streams[2] = {&state->out, &state->err};
  const Sink* sinks[2] = {&command.out, &command.err};
  for (int i = 0; i < 2; ++i) {
    const int target = i + 1;
    // A captured stream gets a pipe; a Sink with a descriptor is dup2'd as it is and stays the
    // caller's; otherwise the stream goes to /dev/null.
    if (sinks[i]->captured()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
      streams[i]->fd.Reset(p[0]);
      streams[i]->limit = sinks[i]->limit();
      child_ends[i].Reset(p[1]);
      SetNonBlocking(p[0]);
      setup.Dup(p[1], target);
    } else if (sinks[i]->fd() >= 0) {
      setup.Dup(sinks[i]->fd(), target);
    } else {
      setup.Null(target, O_WRONLY);
    }
  }
  // Sockets and files the server forgot to mark close-on-exec stay ours.
  setup.Check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (setup.err != 0) return Fail("fork/exec " + *path + ": " + ErrnoText(setup.err));

  std::vector<std::string> env = ChildEnvironment(command.env);
  std::vector<char*> argv, envp;
  // command is const and posix_spawn takes char* arrays, so the arguments are copied into args,
  // whose buffers live until the call.
  std::vector<std::string> args(command.argv);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn reports a failed exec too, so one check covers both.
  pid_t pid = -1;
  if (int rc =
          ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    return Fail("fork/exec " + *path + ": " + ErrnoText(rc));
  }
  state->pid = pid;
  // Unreaped, the child keeps its pid, so the descriptor names it alone.
  state->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Child(std::move(state));
}

namespace {

class SystemRunner final : public Runner {
 public:
  Result<Exit> Run(const Command& command) override {
    auto child = Start(command);
    if (!child) return std::unexpected(child.error());
    // A zero time-out waits a year, which passes for waiting for ever.
    const auto forever = std::chrono::milliseconds(std::chrono::hours(24 * 365));
    auto exit = child->Wait(command.timeout.count() > 0 ? command.timeout : forever);
    if (exit) return std::move(*exit);
    // Still running at the deadline: Kill reaps it, and what it wrote so far stays in the Exit.
    Exit killed = child->Kill();
    killed.timed_out = true;
    return killed;
  }
};

}  // namespace

Runner& System() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit; the language makes this initialisation thread-safe.
  static auto* runner = new SystemRunner();
  return *runner;
}

Error Exit::Status() const {
  // The time-out is checked first, because the SIGKILL that ended the child would otherwise read
  // "signal: killed".
  if (timed_out) return Error("timed out");
  if (signal != 0) {
    std::string text = "signal: " + SignalText(signal);
    if (core_dumped) text += " (core dumped)";
    return Error(text);
  }
  if (code != 0) return Error("exit status " + std::to_string(code));
  return {};
}

Command Shell(std::string line) {
  Command c;
  c.argv = {"/bin/sh", "-c", std::move(line)};
  return c;
}

// Inside single quotes the shell takes every byte literally. Each quote closes the quoting, is
// written escaped, and reopens it: it's becomes 'it'\''s'.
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

std::string ShellFormat(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size();) {
    // Near the end compare sees fewer than two characters, so a lone trailing "{" never matches. A
    // "{}" after the values run out is copied literally, and extra values are ignored.
    if (next != values.end() && pattern.compare(i, 2, "{}") == 0) {
      out += ShellQuote(*next++);
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace platform::process
