/*
 * Tests Engine::backup and the daily job with both dump program names set to fake_ from the
 * FakeDumpTest fixture. Each test reads back through Recorded the arguments, environment and
 * credential file the program received. It checks that the password appears only in that file,
 * that the file has mode 600 and that it is gone afterwards. A final suite runs the real dump
 * tools against each engine of QUARN_DB_ENGINES and looks for the schema in the output.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/dump/testing.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tools/db/db.h"

namespace tools::db {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using tests::support::ReadFile;
using tests::support::TempDir;

using platform::dump::testing::kPassword;
using platform::dump::testing::Lines;

class DumpTest : public platform::dump::testing::FakeDumpTest {
 protected:
  // Fixes the connection fields, puts BackupPath in the fixture's backup directory and sets both
  // program names to fake_, so either branch of backup records the same way. The port is 3306 for
  // mysql and 5432 otherwise.
  Engine Make(const std::string& type) {
    Engine e;
    e.Type = type;
    e.Config.Type = type;
    e.Config.Host = "127.0.0.1";
    e.Config.Port = type == "mysql" ? 3306 : 5432;
    e.Config.Username = "quarn";
    e.Config.Password = kPassword;
    e.Config.Database = "quarn_db";
    e.Config.BackupPath = backups_.path().string();
    e.MysqldumpProgram = fake_;
    e.PgDumpProgram = fake_;
    return e;
  }
};

TEST_F(DumpTest, MysqldumpGetsThePasswordOnlyThroughItsOptionFile) {
  Engine e = Make("mysql");
  ASSERT_FALSE(e.backup(Backup("2024-09-29.sql").string()));

  auto argv = Lines(Recorded("argv"));
  ASSERT_FALSE(argv.empty());
  const std::string creds = Lines(Recorded("creds_path")).at(0);
  // The option file must come first, as mysqldump accepts --defaults-extra-file only as the first
  // option.
  EXPECT_EQ(argv[0], "--defaults-extra-file=" + creds);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u",
                                      "quarn", "quarn_db"}));
  for (const auto& a : argv) EXPECT_EQ(a.find("p@ss"), std::string::npos) << a;
  EXPECT_EQ(Recorded("env").find("p@ss"), std::string::npos);

  // The exact text pins how the password is quoted and escaped in the [client] section.
  EXPECT_EQ(Recorded("creds"), "[client]\npassword=\" p@ss w'o\\\"rd=\\\\x:y \"\n");
  EXPECT_EQ(Recorded("creds_mode"), "600\n");
  EXPECT_FALSE(fs::exists(creds)) << "the option file outlived the dump";

  EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "-- fake dump\n");
  // Masking with perms::all drops the file type bits, so only owner read and write may remain.
  EXPECT_EQ(fs::status(Backup("2024-09-29.sql")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(BackupDir(), std::vector<std::string>{"2024-09-29.sql"});
}

TEST_F(DumpTest, PgDumpGetsThePasswordOnlyThroughAPassFile) {
  // An inherited PGPASSWORD must not reach pg_dump. It is unset right after backup, before the
  // assertion, so later tests never see it.
  setenv("PGPASSWORD", "inherited-secret", 1);
  Engine e = Make("postgres");
  e.Config.SSLMode = "disable";
  Error err = e.backup(Backup("2024-09-29.sql").string());
  unsetenv("PGPASSWORD");
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(Lines(Recorded("argv")),
            (std::vector<std::string>{"-h", "127.0.0.1", "-p", "5432", "-U", "quarn",
                                      "--no-password", "quarn_db"}));
  auto env = Lines(Recorded("env"));
  const std::string creds = Lines(Recorded("creds_path")).at(0);
  // The pass file reaches pg_dump through PGPASSFILE, matched against the path the program
  // recorded.
  EXPECT_NE(std::find(env.begin(), env.end(), "PGPASSFILE=" + creds), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PGSSLMODE=disable"), env.end());
  for (const auto& v : env) {
    EXPECT_EQ(v.find("p@ss"), std::string::npos) << v;
    EXPECT_FALSE(v.starts_with("PGPASSWORD=")) << v;
  }
  // Pass file lines are host:port:database:user:password, here with wildcards for the first four
  // and with the password's colon and backslashes escaped.
  EXPECT_EQ(Recorded("creds"), "*:*:*:*: p@ss w'o\"rd=\\\\x\\:y \n");
  EXPECT_EQ(Recorded("creds_mode"), "600\n");
  EXPECT_FALSE(fs::exists(creds));
  EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "-- fake dump\n");
}

// An empty BackupPath must queue nothing. With a directory set, the one queued job writes a dump
// named for today's local date, which LatestBackupPath then reports.
TEST_F(DumpTest, DailyJobIsScheduledOnlyWithABackupDirectory) {
  std::vector<std::function<void()>> jobs;
  auto schedule = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };

  Engine off = Make("mysql");
  off.Config.BackupPath = "";
  off.StartDailyBackup(schedule);
  EXPECT_TRUE(jobs.empty());

  Make("mysql").StartDailyBackup(schedule);
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string today =
      fmt::format("{:04d}-{:02d}-{:02d}.sql", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  EXPECT_EQ(BackupDir(), std::vector<std::string>{today});
  auto latest = Make("mysql").LatestBackupPath();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, today);
}

// The real tools against a real database: what the daily job produces.
class RealDumpTest : public tests::support::db::DbTest {};

// engine() comes from DbTest for the current parameter. The copy gets its own BackupPath, and the
// dump must hold a CREATE TABLE and both named tables.
TEST_P(RealDumpTest, DumpHoldsTheSchema) {
  TempDir dir("dump_real_");
  Engine e = engine();
  e.Config.BackupPath = dir.path().string();
  const fs::path file = dir.path() / "2024-09-29.sql";
  Error err = e.backup(file.string());
  ASSERT_FALSE(err) << err.Message();
  std::string dump = ReadFile(file);
  EXPECT_NE(dump.find("CREATE TABLE"), std::string::npos);
  EXPECT_NE(dump.find("devices"), std::string::npos);
  EXPECT_NE(dump.find("audit_logs"), std::string::npos);
}

QUARN_DB_ENGINES(RealDumpTest);

}  // namespace
}  // namespace tools::db
