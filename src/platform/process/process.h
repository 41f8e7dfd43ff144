// Running host programs: the one way this server starts a child process.
//
// A Command names the program (argv, or "/bin/sh -c LINE" through Shell),
// the changes to the inherited environment, the standard input, where the
// two output streams go and an optional time-out. Every child starts the
// same way: default signal dispositions and an empty signal mask (the
// server ignores SIGPIPE, which a pipeline must not inherit), no descriptor
// of the server's but its three standard ones, and a process group of its
// own, so a time-out ends the program's own children too.
//
// Code that runs commands takes a Runner& (System() in the server), so
// tests hand in the recording fake of tests/fakes instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::process {

// Where one output stream of the child goes.
class Sink {
 public:
  // Into the Exit record; bytes past limit are read and dropped, so a
  // chatty program never blocks on a full pipe.
  static Sink Capture(size_t limit = kNoLimit) { return Sink(-1, true, limit); }
  static Sink Discard() { return Sink(-1, false, 0); }
  // Into a descriptor the caller keeps owning (a file the caller opened).
  static Sink Descriptor(int fd) { return Sink(fd, false, 0); }

  bool captured() const { return capture_; }
  int fd() const { return fd_; }
  size_t limit() const { return limit_; }

  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

 private:
  Sink(int fd, bool capture, size_t limit) : fd_(fd), capture_(capture), limit_(limit) {}
  int fd_;
  bool capture_;
  size_t limit_;
};

struct Command {
  // argv[0] is the program; one without "/" is looked up on the server's
  // PATH (empty entries skipped: never the working directory).
  std::vector<std::string> argv{};
  // Changes to the server's environment, in order: "NAME=VALUE" sets NAME,
  // a bare "NAME" removes it.
  std::vector<std::string> env{};
  // Standard input; an empty text reads as an empty file.
  std::string input{};
  Sink out = Sink::Capture();
  Sink err = Sink::Capture();
  // Past it the child's process group is killed; zero waits for ever.
  std::chrono::milliseconds timeout{0};
};

// "/bin/sh -c line": for the host commands that are written as shell lines.
// A value from outside never goes into line as it is: build the line with
// ShellFormat.
Command Shell(std::string line);

// text as one word for "/bin/sh -c": single-quoted, each "'" written '\''.
std::string ShellQuote(std::string_view text);

// pattern with each "{}" replaced, in order, by the next value quoted as one
// shell word; a "{}" without a value stays as it is. ShellFormat("ip route
// add {} via {}", {dest, gw}).
std::string ShellFormat(std::string_view pattern, std::initializer_list<std::string_view> values);

// How a child ended and what it wrote.
struct Exit {
  int code = 0;    // exit status; -1 when a signal ended it
  int signal = 0;  // the signal that ended it, else 0
  bool core_dumped = false;
  bool timed_out = false;  // the time-out killed it
  std::string out, err;    // captured streams

  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed", "signal: killed (core dumped)",
  // "timed out"; empty (no error) when the child exited 0.
  Error Status() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end (or its time-out). Fails only when the
  // child cannot start: "exec: \"x\": executable file not found in $PATH",
  // "fork/exec /path: no such file or directory", "fork/exec /path: invalid
  // argument" for a NUL byte; how it ended is in the Exit.
  virtual Result<Exit> Run(const Command& command) = 0;
};

// The runner that starts real processes; one per process, never destroyed.
Runner& System();

// A child left running for its caller (whole-binary tests start the server
// with it). Its input is fed and its captured streams read only while Wait
// runs. Destroying a Child that still runs kills its process group and
// reaps it.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Sends sig to the child itself.
  void Signal(int sig) const;
  // How it ended, once it has (and again on later calls); nullopt when it
  // still runs after timeout. Output that a child of the child keeps
  // writing after the child itself exited is not waited for.
  std::optional<Exit> Wait(std::chrono::milliseconds timeout);
  // Kills the process group, reaps the child and says how it ended.
  Exit Kill();

  struct State;

 private:
  friend Result<Child> Start(const Command& command);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the command and leaves it running; fails as Runner::Run does.
Result<Child> Start(const Command& command);

}  // namespace platform::process
