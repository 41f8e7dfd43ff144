#include "internal/util/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ShellExecWithResultTest, ChildStartsClean) {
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
  auto pipe = ShellExecWithResult("sh", {"-c", "kill -PIPE $$"});
  auto term = ShellExecWithResult("sh", {"-c", "kill -TERM $$"});
  auto fds =
      ShellExecWithResult("sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(fd) +
                                           " ] && echo leaked; readlink /proc/self/fd/0; cat"});
  ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(),
            "Cmd get output err: signal: broken pipe, err msg: , path = sh, args = [-c kill -PIPE "
            "$$]");
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().Message(),
            "Cmd get output err: signal: terminated, err msg: , path = sh, args = [-c kill -TERM "
            "$$]");
  ASSERT_TRUE(fds) << fds.error().Message();
  EXPECT_EQ(*fds, "/dev/null\n");
}

TEST(ShellQuoteTest, ValueStaysOneArgument) {
  const std::string values[] = {"",    "plain", "a b",  "it's", "''", "$(id)", "`id`",
                                "a;b", "\"q\"", "x\ny", "\\",   "-n", "*"};
  for (const auto& v : values) {
    // printf prints its one argument between brackets; a second word would
    // repeat the format.
    auto got = ShellExecWithResult("sh", {"-c", "printf '[%s]' " + ShellQuote(v)});
    ASSERT_TRUE(got) << v << ": " << got.error().Message();
    EXPECT_EQ(*got, "[" + v + "]") << v;
  }
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace internal::util
