// Running a shell command line from the server.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace record::system::tools {

// Runs `/bin/sh -c command_line` and waits for it. The child starts with
// default signal dispositions and an empty signal mask (the server ignores
// SIGPIPE, which a shell pipeline must not inherit), stdin, stdout and stderr
// on /dev/null, and none of the server's other descriptors. Returns an error
// when the shell cannot start ("fork/exec /bin/sh: ...", also for a command
// line holding a NUL byte), exits non-zero ("exit status 1") or is killed
// ("signal: killed"). Logs nothing: callers decide what a failure means.
platform::Error ShellRun(std::string_view command_line);

}  // namespace record::system::tools
