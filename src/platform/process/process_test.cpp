#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command Argv(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

Exit MustRun(const Command& c) {
  auto got = System().Run(c);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : Exit{};
}

// A member of the process group that is still running (a zombie waiting
// for init to reap it does not count).
bool GroupAlive(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = tests::support::ReadFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z') {
      return true;
    }
  }
  return false;
}

TEST(ProcessTest, HowTheChildEndedAndWhyItCouldNotStart) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string start_error;  // when the child cannot start
    std::string status;       // Exit::Status() otherwise
  };
  const Case cases[] = {
      {"success", {"true"}, "", ""},
      {"exit status", {"sh", "-c", "exit 3"}, "", "exit status 3"},
      {"shell cannot find it", {"sh", "-c", "no_such_command_here"}, "", "exit status 127"},
      {"signal", {"sh", "-c", "kill -9 $$"}, "", "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"not on PATH",
       {"no-such-program-here", "a"},
       "exec: \"no-such-program-here\": executable file not found in $PATH",
       ""},
      {"missing path",
       {"/no/such/program"},
       "fork/exec /no/such/program: no such file or directory",
       ""},
      // exec would cut the argument at the NUL and run something else.
      {"NUL in an argument",
       {"/bin/echo", std::string("a\0b", 3)},
       "fork/exec /bin/echo: invalid argument",
       ""},
      {"NUL in the shell line", Shell(std::string("exit 0\0; exit 1", 16)).argv,
       "fork/exec /bin/sh: invalid argument", ""},
      {"no program", {}, "exec: no command", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = System().Run(Argv(c.argv));
    if (!c.start_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.start_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Status().Message(), c.status);
    EXPECT_EQ(got->ok(), c.status.empty());
  }
}

TEST(ProcessTest, StreamsInputAndEnvironment) {
  Exit apart = MustRun(Shell("echo out; echo err >&2"));
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");

  // Far beyond a pipe's buffer on every stream at once: feeding or reading
  // one stream to its end before the others would hang the child.
  Command big = Shell("head -c 1000000 /dev/zero >&2; cat; exit 1");
  big.input = std::string(3000000, 'x');
  Exit both = MustRun(big);
  EXPECT_EQ(both.Status().Message(), "exit status 1");
  EXPECT_EQ(both.err.size(), 1000000u);
  EXPECT_EQ(both.out, big.input);

  // A child that stops reading its input ends normally; we get no SIGPIPE.
  Command early = Shell("head -c 3");
  early.input = std::string(2000000, 'y');
  EXPECT_EQ(MustRun(early).out, "yyy");

  // Past the limit bytes are dropped but still read: the child finishes.
  Command limited = Shell("head -c 500000 /dev/zero >&2; echo done");
  limited.err = Sink::Capture(10);
  Exit cut = MustRun(limited);
  EXPECT_EQ(cut.err.size(), 10u);
  EXPECT_EQ(cut.out, "done\n");

  ::setenv("QUARN_PROCESS_KEPT", "kept", 1);
  ::setenv("QUARN_PROCESS_GONE", "secret", 1);
  Command env =
      Shell("echo \"$QUARN_PROCESS_KEPT|${QUARN_PROCESS_GONE-unset}|$QUARN_PROCESS_NEW\"");
  env.env = {"QUARN_PROCESS_GONE", "QUARN_PROCESS_NEW=a=b", "QUARN_PROCESS_KEPT=again"};
  EXPECT_EQ(MustRun(env).out, "again|unset|a=b\n");
  ::unsetenv("QUARN_PROCESS_KEPT");
  ::unsetenv("QUARN_PROCESS_GONE");

  tests::support::TempDir dir("process_test_");
  const fs::path file = dir.path() / "out";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command into = Shell("echo to-file; echo discarded >&2");
  into.out = Sink::Descriptor(fd);
  into.err = Sink::Discard();
  Exit filed = MustRun(into);
  ::close(fd);
  EXPECT_EQ(filed.out, "");
  EXPECT_EQ(filed.err, "");
  EXPECT_EQ(tests::support::ReadFile(file), "to-file\n");
}

TEST(ProcessTest, ChildStartsClean) {
  // The server's own state: SIGPIPE ignored, SIGTERM blocked, a descriptor
  // without close-on-exec.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t blocked, old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);

  // Inherited, either signal would leave the shell alive and exiting 0.
  Exit pipe = MustRun(Shell("kill -PIPE $$"));
  Exit term = MustRun(Shell("kill -TERM $$"));
  Exit fds =
      MustRun(Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; readlink /proc/self/fd/0; "
                    "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo own-group"));
  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  EXPECT_EQ(pipe.Status().Message(), "signal: broken pipe");
  EXPECT_EQ(term.Status().Message(), "signal: terminated");
  // ls itself opens one more (its directory).
  EXPECT_EQ(fds.out, "0 1 2 3 /dev/null\nown-group\n");
}

void OnAlarm(int) {}

TEST(ProcessTest, WaitSurvivesInterruptingSignals) {
  struct sigaction alarm {
  }, old_alarm{};
  alarm.sa_handler = OnAlarm;  // no SA_RESTART: poll and waitpid see EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &alarm, &old_alarm), 0);
  itimerval every_20ms{{0, 20'000}, {0, 20'000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);

  Command c = Shell("sleep 0.3; echo slept");
  c.input = "ignored";
  auto got = System().Run(c);

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old_alarm, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->out, "slept\n");
}

TEST(ProcessTest, TimeOutKillsTheWholeGroup) {
  Command c = Shell("echo $$; sleep 30 & sleep 30");
  c.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  Exit e = MustRun(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(e.timed_out);
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_EQ(e.Status().Message(), "timed out");
  // The shell's own group: its background sleep went with it.
  const pid_t group = std::stoi(e.out);
  EXPECT_TRUE(tests::support::WaitUntil([&] { return !GroupAlive(group); }, 5s));
}

TEST(ProcessTest, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  // A daemon started by a service script keeps the script's stdout open.
  auto child = Start(Shell("sleep 30 & echo parent-done"));
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t group = child->pid();
  auto e = child->Wait(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "parent-done\n");
  EXPECT_TRUE(e->ok());
  ASSERT_TRUE(GroupAlive(group));
  ::kill(-group, SIGKILL);
}

TEST(ProcessTest, StartedChildIsWaitedForSignalledAndKilledWhenDropped) {
  tests::support::TempDir dir("process_test_");
  const fs::path ready = dir.path() / "ready";
  auto child = Start(Shell(
      ShellFormat("trap 'exit 7' TERM; : > {}; while :; do sleep 0.01; done", {ready.string()})));
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE(child->Wait(50ms));
  // The trap is set before the file appears.
  while (!fs::exists(ready)) ASSERT_FALSE(child->Wait(10ms));
  child->Signal(SIGTERM);
  auto e = child->Wait(10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status().Message(), "exit status 7");
  ASSERT_TRUE(child->Wait(0ms));

  pid_t group = -1;
  {
    auto dropped = Start(Shell("sleep 30 & sleep 30"));
    ASSERT_TRUE(dropped);
    group = dropped->pid();
    ASSERT_TRUE(GroupAlive(group));
  }
  // The shell is reaped at once; its sleeping child follows the SIGKILL.
  EXPECT_TRUE(tests::support::WaitUntil([&] { return !GroupAlive(group); }, 5s));
}

TEST(ShellFormatTest, ValuesFromOutsideStayOneWord) {
  tests::support::TempDir dir("shell_format_");
  const std::string marker = (dir.path() / "ran").string();
  // Each would run a second command, or split into words, if spliced raw.
  const std::string values[] = {"",
                                "plain",
                                "a b",
                                "it's",
                                "''",
                                "$(touch " + marker + ")",
                                "`touch " + marker + "`",
                                "x; touch " + marker,
                                "x && touch " + marker,
                                "x | touch " + marker,
                                "\"q\"",
                                "x\ny",
                                "\\",
                                "-n",
                                "*",
                                "$HOME"};
  for (const auto& v : values) {
    // printf prints each argument between brackets; a second word would
    // repeat the format.
    Exit e = MustRun(Shell(ShellFormat("printf '[%s]' {}", {v})));
    EXPECT_EQ(e.out, "[" + v + "]") << v;
    EXPECT_TRUE(e.ok()) << v;
  }
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellFormat("ip route add {} via {} dev {}", {"10.0.0.0/8", "1.2.3.4"}),
            "ip route add '10.0.0.0/8' via '1.2.3.4' dev {}");
}

}  // namespace
}  // namespace platform::process
