#include "record/system/tools/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "platform/log/log.h"

namespace record::system::tools {
namespace {

TEST(ToolsShellTest, ExitAndSignalBecomeErrors) {
  struct Case {
    std::string_view command;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"true", ""},
      {"", ""},
      {"echo out; echo err >&2", ""},
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"no_such_command_here", "exit status 127"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {std::string_view("exit 0\0; exit 1", 16), "fork/exec /bin/sh: invalid argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellRun(c.command).Message(), c.want) << c.command;
  }
}

TEST(ToolsShellTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // The server's own state: SIGPIPE ignored, SIGTERM blocked.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t term, old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);

  // Inherited, both signals would leave the shell alive and exiting 0.
  EXPECT_EQ(ShellRun("kill -PIPE $$").Message(), "signal: broken pipe");
  EXPECT_EQ(ShellRun("kill -TERM $$").Message(), "signal: terminated");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(ToolsShellTest, ChildHasNullStdioAndNoInheritedDescriptors) {
  // Opened without close-on-exec on purpose.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const std::string fd_path = "/proc/$$/fd/" + std::to_string(fd);
  EXPECT_TRUE(ShellRun("for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || "
                       "exit 1; done")
                  .ok());
  EXPECT_TRUE(ShellRun("[ ! -e " + fd_path + " ]").ok());
  ::close(fd);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ShellRun("echo leaked; echo leaked >&2").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

void OnAlarm(int) {}

TEST(ToolsShellTest, WaitSurvivesInterruptingSignals) {
  struct sigaction alarm {
  }, old_alarm{};
  alarm.sa_handler = OnAlarm;  // no SA_RESTART: waitpid sees EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &alarm, &old_alarm), 0);
  itimerval every_20ms{{0, 20'000}, {0, 20'000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);

  const platform::Error err = ShellRun("sleep 0.3");

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old_alarm, nullptr);
  EXPECT_TRUE(err.ok()) << err.Message();
}

TEST(ToolsShellTest, WritesNothingToTheLog) {
  std::vector<std::string> lines;
  platform::log::SetLevel(platform::log::Level::kTrace);
  platform::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  (void)ShellRun("true");
  (void)ShellRun("exit 2");
  (void)ShellRun("kill -9 $$");
  platform::log::SetSink(nullptr);
  platform::log::SetLevel(platform::log::Level::kInfo);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
}  // namespace record::system::tools
