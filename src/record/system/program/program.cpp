/*
 * Parses the command line once per process, then either sets the log level or prints the version
 * line and exits. FlagInit forwards to one heap Program whose mutex and done flag make later calls
 * return without parsing. A run that exits never sets done. VersionLine builds the printed text
 * and turns a numeric build stamp into local date and time.
 */
#include "record/system/program/program.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "platform/flag/flag.h"
#include "platform/log/log.h"
#include "record/system/tools/tools.h"

namespace record::system::program {

namespace {

struct Program {
  std::mutex mu;  // guards done
  bool done = false;

  // The flag set is named after argv[0], or "tolvane" when argv is empty, so usage text names the
  // program; only argv[1..] is parsed. Help exits 0 and a parse error exits 2, both while the lock
  // is held.
  void intFlag(const std::string& name, const std::string& build, const std::string& version,
               const std::string& support, const std::vector<std::string>& argv) {
    std::lock_guard lock(mu);
    if (done) return;
    platform::flag::FlagSet flags(argv.empty() ? "tolvane" : argv[0]);
    std::string* level_name = flags.String(
        "log", "info", "set log level, fatal, error, warn, debug, trace, default info");
    bool* print_version = flags.Bool("version", false, "print " + name + " version information");
    std::vector<std::string> args;
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    switch (flags.Parse(args)) {
      case platform::flag::ParseResult::kOk:
        break;
      case platform::flag::ParseResult::kHelp:
        platform::log::Exit(0);
      case platform::flag::ParseResult::kError:
        platform::log::Exit(2);
    }
    if (*print_version) {
      std::string line = VersionLine(name, build, version, support);
      std::fwrite(line.data(), 1, line.size(), stdout);
      platform::log::Exit(0);
    }
    // An unrecognised name such as "verbose" falls back to info instead of failing.
    auto level = platform::log::ParseLevel(*level_name).value_or(platform::log::Level::kInfo);
    platform::log::SetLevel(level);
    platform::log::Infof("{} program set loglevel {}", "[COMM-PROGRAM]",
                         platform::log::LevelName(level));
    done = true;
  }
};

Program& program() {
  // Made on first use and never destroyed.
  static auto* p = new Program();
  return *p;
}

}  // namespace

std::string VersionLine(const std::string& name, const std::string& build,
                        const std::string& version, const std::string& support) {
  // The zero text stays unless the whole of build parses as one decimal int64, so "" and "12ab"
  // keep it.
  std::string when = "0000-00-00 00:00:00";
  int64_t stamp = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), stamp);
  if (!build.empty() && ec == std::errc() && end == build.data() + build.size()) {
    when = tools::GetDatetimeStrFromTimestamp(static_cast<uint64_t>(stamp));
  }
  // An empty version prints as 0.0.0; the support clause appears only when support is non-empty.
  std::string line =
      name + " version is " + (version.empty() ? "0.0.0" : version) + ", build at " + when;
  if (!support.empty()) line += ", support number is " + support;
  return line + "\n";
}

void FlagInit(const std::string& name, const std::string& build, const std::string& version,
              const std::string& support, const std::vector<std::string>& argv) {
  program().intFlag(name, build, version, support, argv);
}

}  // namespace record::system::program
