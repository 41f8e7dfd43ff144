/*
 * Tests the recording runner. They check that Run records argv, environment and input without
 * starting anything. They check that a shell line keeps a value from a request as one quoted word,
 * that scripted replies follow the once-before-always order, and that WaitForCalls sees commands
 * run on another thread.
 */
#include "tests/fakes/recording_runner.h"

#include <gtest/gtest.h>

#include <thread>

namespace tests::fakes {
namespace {

using platform::process::Command;
using platform::process::Shell;
using platform::process::ShellFormat;

TEST(RecordingRunnerTest, RecordsWhatWouldHaveRun) {
  RecordingRunner runner;
  Command c;
  c.argv = {"netplan", "get", "ethernets"};
  // Environment entries are recorded as given, with or without a value.
  c.env = {"LANG=C", "PGPASSWORD"};
  c.input = "body";
  // Nothing is scripted, so this is the default zero exit; true only says a reply came back.
  ASSERT_TRUE(runner.Run(c));
  // A value from a request reaches the recorded shell line as one quoted word.
  ASSERT_TRUE(
      runner.Run(Shell(ShellFormat("ip addr add {} dev {}", {"1.2.3.4/24; reboot", "eth0"}))));

  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, c.argv);
  EXPECT_EQ(calls[0].env, c.env);
  EXPECT_EQ(calls[0].input, "body");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{
                               "/bin/sh", "-c", "ip addr add '1.2.3.4/24; reboot' dev 'eth0'"}));
  EXPECT_EQ(runner.Lines(),
            (std::vector<std::string>{"netplan get ethernets",
                                      "ip addr add '1.2.3.4/24; reboot' dev 'eth0'"}));
}

TEST(RecordingRunnerTest, ScriptedReplies) {
  RecordingRunner runner;
  // The Always reply is added first, yet every Once reply that matches still answers before it.
  runner.Always("netplan get", RecordingRunner::Exited(0, "standing\n"));
  runner.Once("netplan get", RecordingRunner::Exited(0, "first\n"));
  // The prefix "netplan" also matches "netplan get", so this reply answers the second call, once
  // the first Once reply is used.
  runner.Once("netplan", RecordingRunner::Exited(1, "", "second\n"));
  // A failing Result rather than an exit: the runner hands the error back as the reply.
  runner.Once("systemctl",
              platform::Fail("exec: \"systemctl\": executable file not found in $PATH"));

  auto line = [&](std::string text) { return runner.Run(Shell(std::move(text))); };
  EXPECT_EQ(line("netplan get")->out, "first\n");
  EXPECT_EQ(line("netplan get")->err, "second\n");
  EXPECT_EQ(line("netplan get")->out, "standing\n");
  EXPECT_EQ(line("netplan get")->out, "standing\n");
  EXPECT_EQ(line("systemctl restart x").error().Message(),
            "exec: \"systemctl\": executable file not found in $PATH");
  // Unscripted, or a once reply used up: success without output.
  auto rest = line("systemctl restart x");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->ok());
  EXPECT_EQ(rest->out, "");
}

TEST(RecordingRunnerTest, WaitsForCallsFromOtherThreads) {
  RecordingRunner runner;
  // No call has run yet, so the wait gives up after 1 ms and returns false.
  EXPECT_FALSE(runner.WaitForCalls(1, std::chrono::milliseconds(1)));
  std::thread t([&] {
    (void)runner.Run(Shell("reboot"));
    (void)runner.Run(Shell("reboot"));
  });
  // Waits up to the default ten seconds; the predicate counts the calls recorded by the other
  // thread.
  EXPECT_TRUE(runner.WaitForCalls(2));
  t.join();
}

}  // namespace
}  // namespace tests::fakes
