/*
 * Tests ShellExecWithResult against real programs and a recording runner: output returned whole,
 * arguments passed without a shell, the two streams kept apart, exact error texts for exit status,
 * signal, missing program and NUL argument, and no stall when both streams fill a pipe.
 */
#include "internal/util/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/recording_runner.h"

namespace internal::util {
namespace {

TEST(ShellExecWithResultTest, OutputAndErrors) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string want_out;  // when want_err is empty
    std::string want_err;
  };
  const Case cases[] = {
      {"output whole", "printf", {"%s|%s\n", "a b", ""}, "a b|\n", ""},
      {"no arguments", "true", {}, "", ""},
      {"absolute path", "/bin/echo", {"x"}, "x\n", ""},
      // Arguments reach the program as they are: nothing is a shell line.
      {"no shell",
       "printf",
       {"%s", "$(echo hi); `id` | cat > /x && '\"*"},
       "$(echo hi); `id` | cat > /x && '\"*",
       ""},
      {"stderr is kept apart", "sh", {"-c", "echo out; echo err >&2"}, "out\n", ""},
      {"exit status",
       "sh",
       {"-c", "echo partial; echo oops >&2; exit 3"},
       "",
       "Cmd get output err: exit status 3, err msg: oops\n, path = sh, args = [-c echo partial; "
       "echo oops >&2; exit 3]"},
      {"signal",
       "sh",
       {"-c", "kill -9 $$"},
       "",
       "Cmd get output err: signal: killed, err msg: , path = sh, args = [-c kill -9 $$]"},
      {"not on PATH",
       "no-such-program-here",
       {"a", "b"},
       "",
       "Cmd get output err: exec: \"no-such-program-here\": executable file not found in $PATH, "
       "err msg: , path = no-such-program-here, args = [a b]"},
      {"missing path",
       "/no/such/program",
       {},
       "",
       "Cmd get output err: fork/exec /no/such/program: no such file or directory, err msg: , "
       "path = /no/such/program, args = []"},
      // exec would cut the argument at the NUL and run something else.
      {"NUL in an argument",
       "/bin/echo",
       {std::string("a\0b", 3)},
       "",
       "Cmd get output err: fork/exec /bin/echo: invalid argument, err msg: , path = "
       "/bin/echo, args = [" +
           std::string("a\0b", 3) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ShellExecWithResult(c.program, c.args);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_out);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
}

TEST(ShellExecWithResultTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Far beyond a pipe's buffer on each stream at once: reading one stream
  // to its end before the other would hang the child.
  auto got = ShellExecWithResult(
      "sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; exit 1"});
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  // The expected length is the fixed text plus exactly 1000000 bytes of captured standard error,
  // so the whole stream was read.
  EXPECT_EQ(msg.size(), std::string("Cmd get output err: exit status 1, err msg: ").size() +
                            1000000 +
                            std::string(", path = sh, args = [-c head -c 1000000 /dev/zero >&2; "
                                        "head -c 1000000 /dev/zero; exit 1]")
                                .size());

  got =
      ShellExecWithResult("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"});
  ASSERT_TRUE(got) << got.error().Message().substr(0, 80);
  EXPECT_EQ(got->size(), 700000u);
}

TEST(ShellExecWithResultTest, RunsThroughTheGivenRunner) {
  tests::fakes::RecordingRunner runner;
  // The first call, "netplan get all", is expected to get the exit-0 result, and "netplan set x=1"
  // the exit-78 one with standard error "bad key\n".
  runner.Once("netplan get", tests::fakes::RecordingRunner::Exited(0, "network: {}\n"));
  runner.Once("netplan", tests::fakes::RecordingRunner::Exited(78, "", "bad key\n"));
  auto got = ShellExecWithResult("netplan", {"get", "all"}, runner);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "network: {}\n");
  got = ShellExecWithResult("netplan", {"set", "x=1"}, runner);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Message(),
      "Cmd get output err: exit status 78, err msg: bad key\n, path = netplan, args = [set x=1]");
  // Each recorded line is the program and its arguments joined by spaces, in call order.
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{"netplan get all", "netplan set x=1"}));
}

}  // namespace
}  // namespace internal::util
