/*
 * Tests VersionLine's texts in a fixed zone, and FlagInit's exit statuses and log output. Each
 * FlagInit case runs in a forked child because parsing happens only once per process. A child that
 * returns from FlagInit ends itself with status 0, so status 0 covers both a normal return and -h.
 */
#include "record/system/program/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/zone.h"

namespace record::system::program {
namespace {

TEST(VersionLineTest, BuildTextsInUtcPlus8) {
  // Pins the zone so the build stamp formats to the same local time on every host.
  tests::support::ScopedZone zone("Asia/Shanghai");
  struct Case {
    std::string build, version, support, want;
  };
  const Case cases[] = {
      {"1727593610", "R08.06.00", "",
       "QuarnRecord version is R08.06.00, build at 2024-09-29 15:06:50\n"},
      {"1727593610", "", "", "QuarnRecord version is 0.0.0, build at 2024-09-29 15:06:50\n"},
      {"", "R1", "", "QuarnRecord version is R1, build at 0000-00-00 00:00:00\n"},
      {"12ab", "R1", "", "QuarnRecord version is R1, build at 0000-00-00 00:00:00\n"},
      {"1727593610", "R1", "S-42",
       "QuarnRecord version is R1, build at 2024-09-29 15:06:50, support number is S-42\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionLine("QuarnRecord", c.build, c.version, c.support), c.want);
  }
}

// Each case runs in a child: the command line is read once per process.
TEST(FlagInitDeathTest, LevelsAndExitStatuses) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string stderr_pattern;
  };
  const Case cases[] = {
      {{"tolvane"}, 0, "program set loglevel info"},
      {{"tolvane", "-log", "WARN"}, 0, "^$"},  // the level line itself is filtered
      {{"tolvane", "-log=verbose"}, 0, "program set loglevel info"},
      {{"tolvane", "--log=debug"}, 0, "program set loglevel debug"},
      {{"tolvane", "-h"}, 0, "Usage of tolvane"},
      {{"tolvane", "-help"}, 0, "Usage of tolvane"},
      {{"tolvane", "-nope"}, 2, "flag provided but not defined: -nope(.|\n)*Usage of tolvane"},
      {{"tolvane", "-version=maybe"}, 2, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    // The child must exit on its own when FlagInit returns; _exit(0) does that without running the
    // rest of the test in the child.
    EXPECT_EXIT(
        {
          FlagInit("QuarnRecord", "1727593610", "R08.06.00", "", c.argv);
          ::_exit(0);
        },
        testing::ExitedWithCode(c.status), c.stderr_pattern)
        << c.argv.back();
  }
}

// The status reports the parsed level: 3 unless "WARN" set the warning level.
TEST(FlagInitDeathTest, WarnNamesWarning) {
  EXPECT_EXIT(
      {
        FlagInit("QuarnRecord", "", "", "", {"tolvane", "-log", "WARN"});
        ::_exit(platform::log::GetLevel() == platform::log::Level::kWarning ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace record::system::program
