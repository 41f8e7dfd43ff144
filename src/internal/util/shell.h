// Running host programs and taking their output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process/process.h"

namespace internal::util {

// Runs program with args directly through runner, no shell in between, so
// no argument can change what runs; a program name without "/" is looked up
// on PATH. Gives the whole standard output; on a failure to start or a
// non-zero exit, the error "Cmd get output err: %v, err msg: %s, path = %s,
// args = %v" with the run error, the captured standard error, the program
// and the arguments. Past timeout (zero: none) the program is killed and
// the run error is "timed out".
platform::Result<std::string> ShellExecWithResult(
    std::string_view program, const std::vector<std::string>& args,
    platform::process::Runner& runner = platform::process::System(),
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace internal::util
