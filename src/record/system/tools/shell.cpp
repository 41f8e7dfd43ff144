/*
 * Wraps the command line in a shell command with both output streams discarded and runs it on the
 * given runner. A failed start, or the shell's exit status, becomes the returned error.
 */
#include "record/system/tools/shell.h"

#include <string>

namespace record::system::tools {

platform::Error ShellRun(std::string_view command_line, platform::process::Runner& runner) {
  platform::process::Command command = platform::process::Shell(std::string(command_line));
  command.out = platform::process::Sink::Discard();
  command.err = platform::process::Sink::Discard();
  auto exit = runner.Run(command);
  if (!exit) return exit.error();
  return exit->Status();
}

}  // namespace record::system::tools
