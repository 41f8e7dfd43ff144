/*
 * Checks how ShellRun maps exits, signals and start failures to error messages. It also checks
 * that the child's standard streams lead to /dev/null, that nothing is logged, and that the
 * command reaches the given runner as /bin/sh -c.
 */
#include "record/system/tools/shell.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log/log.h"
#include "tests/fakes/recording_runner.h"

namespace record::system::tools {
namespace {

TEST(ToolsShellTest, ExitAndSignalBecomeErrors) {
  struct Case {
    std::string_view command;
    std::string want;  // "" for success
  };
  // An empty command line succeeds, and 127 is the shell's status for an unknown command. kill on
  // $$ signals the shell itself. The 16-byte view keeps its embedded NUL, which stops the shell
  // from starting.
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

TEST(ToolsShellTest, ChildHasNullStdio) {
  // The shell reads its own descriptors 0, 1 and 2 through /proc and exits 1 if any of them is not
  // /dev/null.
  EXPECT_TRUE(ShellRun("for n in 0 1 2; do [ \"$(readlink /proc/$$/fd/$n)\" = /dev/null ] || "
                       "exit 1; done")
                  .ok());

  // The test's own streams are captured to show that nothing written by the child reaches them.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ShellRun("echo leaked; echo leaked >&2").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ToolsShellTest, WritesNothingToTheLog) {
  std::vector<std::string> lines;
  // Trace level, so no level filter could hide a line that ShellRun wrote.
  platform::log::SetLevel(platform::log::Level::kTrace);
  platform::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  (void)ShellRun("true");
  (void)ShellRun("exit 2");
  (void)ShellRun("kill -9 $$");
  platform::log::SetSink(nullptr);
  platform::log::SetLevel(platform::log::Level::kInfo);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(ToolsShellTest, RunsThroughTheGivenRunner) {
  tests::fakes::RecordingRunner runner;
  // The fake answers the next call with exit status 2, and no real shell runs.
  runner.Once("", tests::fakes::RecordingRunner::Exited(2));
  EXPECT_EQ(ShellRun("mysqldump x > y", runner).Message(), "exit status 2");
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "mysqldump x > y"}));
}

}  // namespace
}  // namespace record::system::tools
