// Running a shell command line from the server.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/process/process.h"

namespace record::system::tools {

// Runs `/bin/sh -c command_line` through runner and waits for it, its
// output thrown away (the child starts as every child of the server does:
// see platform/process). Returns an error when the shell cannot start
// ("fork/exec /bin/sh: ...", also for a command line holding a NUL byte),
// exits non-zero ("exit status 1") or is killed ("signal: killed"). Logs
// nothing: callers decide what a failure means.
platform::Error ShellRun(std::string_view command_line,
                         platform::process::Runner& runner = platform::process::System());

}  // namespace record::system::tools
