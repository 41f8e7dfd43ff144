#include "platform/dump/dump.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/dump/testing.h"

namespace platform::dump {
namespace {

namespace fs = std::filesystem;
using testing::kPassword;
using testing::Lines;
using tests::support::ReadFile;

using DumpTest = testing::FakeDumpTest;

// The password's way in and the modes are pinned through the engine's
// backup (tools/db); here, what a log line may show of the run.
TEST_F(DumpTest, MysqlDumpNamesItsCommandLineWithoutThePassword) {
  std::string command;
  ASSERT_FALSE(MysqlDump(fake_, kPassword, {"-u", "quarn", "quarn_db"},
                         Backup("2024-09-29.sql").string(), &command));
  const std::string creds = Lines(Recorded("creds_path")).at(0);
  EXPECT_EQ(Lines(Recorded("argv")), (std::vector<std::string>{"--defaults-extra-file=" + creds,
                                                               "-u", "quarn", "quarn_db"}));
  EXPECT_EQ(command, fake_ + " --defaults-extra-file=" + creds + " -u quarn quarn_db");
  EXPECT_FALSE(fs::exists(creds));
  EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "-- fake dump\n");
}

TEST_F(DumpTest, DumpRunsUnderAHiddenNameAndWithDefaultSignals) {
  // The server ignores SIGPIPE; the dump must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Error err = MysqlDump(fake_, kPassword, {}, Backup("2024-09-29.sql").string());
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(err) << err.Message();

  // None of the standard signals stays ignored (glibc's spawn leaves its own
  // two internal real-time signals ignored; programs on glibc take them back).
  std::string sigign = Recorded("sigign");
  ASSERT_TRUE(sigign.starts_with("SigIgn:\t")) << sigign;
  uint64_t ignored = std::stoull(sigign.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & ((uint64_t{1} << 31) - 1), 0u) << sigign;
  // While it ran, only the partial file was there, and it is hidden.
  auto listing = Lines(Recorded("listing"));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing[0].starts_with(".2024-09-29.sql.partial-")) << listing[0];
}

TEST_F(DumpTest, FailedDumpLeavesNoNewFile) {
  std::ofstream(Backup("2024-09-28.sql")) << "yesterday";
  std::ofstream(Backup("2024-09-29.sql")) << "earlier today";
  setenv("FAKE_DUMP_EXIT", "3", 1);
  const std::pair<std::string, std::function<Error(const std::string&)>> dumps[] = {
      {"mysql", [&](const std::string& path) { return MysqlDump(fake_, kPassword, {}, path); }},
      {"postgres", [&](const std::string& path) { return PgDump(fake_, kPassword, {}, {}, path); }},
  };
  for (const auto& [type, dump] : dumps) {
    Error err = dump(Backup("2024-09-29.sql").string());
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Message(), "exit status 3: fake: cannot reach the server") << type;
    EXPECT_EQ(err.Message().find("p@ss"), std::string::npos);
    // The earlier file of that name is untouched and nothing half-written
    // stays behind.
    EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "earlier today") << type;
    EXPECT_EQ(BackupDir(), (std::vector<std::string>{"2024-09-28.sql", "2024-09-29.sql"}));
    EXPECT_FALSE(fs::exists(Lines(Recorded("creds_path")).at(0)));
  }

  Error err = MysqlDump((tools_.path() / "no-such-dump").string(), kPassword, {},
                        Backup("2024-09-30.sql").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("fork/exec ", 0), 0u) << err.Message();
  EXPECT_EQ(BackupDir(), (std::vector<std::string>{"2024-09-28.sql", "2024-09-29.sql"}));
}

}  // namespace
}  // namespace platform::dump
