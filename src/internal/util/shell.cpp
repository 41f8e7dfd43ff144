/*
 * Builds an argv from program and args, runs it through the given Runner with the timeout, and
 * returns standard output or one formatted error naming the cause, captured standard error,
 * program and arguments.
 */
#include "internal/util/shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace internal::util {

platform::Result<std::string> ShellExecWithResult(std::string_view program,
                                                  const std::vector<std::string>& args,
                                                  platform::process::Runner& runner,
                                                  std::chrono::milliseconds timeout) {
  platform::process::Command command;
  command.timeout = timeout;
  command.argv.emplace_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto exit = runner.Run(command);
  std::string why, err;
  if (!exit) {
    why = exit.error().Message();
  } else if (platform::Error status = exit->Status()) {
    why = status.Message();
    err = std::move(exit->err);
  } else {
    return std::move(exit->out);
  }
  return platform::Fail(fmt::format("Cmd get output err: {}, err msg: {}, path = {}, args = [{}]",
                                    why, err, program, fmt::join(args, " ")));
}

}  // namespace internal::util
