// Running host programs and taking their output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace internal::util {

// Runs program with args directly, no shell in between, so no argument can
// change what runs; a program name without "/" is looked up on PATH. The
// child gets default signal dispositions, an empty signal mask, stdin on
// /dev/null and none of the server's other descriptors. Gives the whole
// standard output; on a failure to start or a non-zero exit, the error
// "Cmd get output err: %v, err msg: %s, path = %s, args = %v" with the run
// error, the captured standard error, the program and the arguments.
platform::Result<std::string> ShellExecWithResult(std::string_view program,
                                                  const std::vector<std::string>& args);

// text as one word for "/bin/sh -c": single-quoted, with each "'" written
// as '\''. For the host commands that must go through a shell line, so a
// value from outside stays one argument.
std::string ShellQuote(std::string_view text);

}  // namespace internal::util
