// The command line: the flags "log" and "version".
#pragma once

#include <string>
#include <vector>

namespace record::system::program {

// Parses argv (argv[0] is the program's path) once per process. May end the
// process: the version line and "-h" exit 0, a malformed command line exits
// 2. Otherwise sets the logger's level from "log".
void FlagInit(const std::string& name, const std::string& build, const std::string& version,
              const std::string& support, const std::vector<std::string>& argv);

// The version line, newline included.
std::string VersionLine(const std::string& name, const std::string& build,
                        const std::string& version, const std::string& support);

}  // namespace record::system::program
