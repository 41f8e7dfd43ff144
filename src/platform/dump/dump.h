// Database dumps by mysqldump and pg_dump, run without a shell.
//
// The password reaches the tool only through a private file (an option file
// for mysqldump, a pass file for pg_dump) that is removed afterwards, never
// through its arguments or the inherited environment. The dump is written
// beside its target under a hidden name marked partial and renamed on
// success, readable by its owner only, so a failed dump never shows as the
// newest. A failure gives the tool's exit status and the first line of what
// it wrote to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::dump {

// Runs program (looked up on PATH) with args and its output into path; the
// option file is its first argument. command, when given, receives the
// command line for log lines (it holds no password).
Error MysqlDump(std::string_view program, std::string_view password,
                const std::vector<std::string>& args, const std::string& path,
                std::string* command = nullptr);

// Runs program with args and its output into path, with PGPASSFILE naming
// the pass file and env ("NAME=VALUE") added to its environment.
Error PgDump(std::string_view program, std::string_view password,
             const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& path);

// A name a dump is written under until it is complete.
bool IsPartialDump(std::string_view name);

}  // namespace platform::dump
