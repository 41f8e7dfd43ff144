#include <gtest/gtest.h>

#include <signal.h>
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

#include "tests/support/db/db.h"
#include "tests/support/process.h"
#include "tools/db/db.h"

namespace tools::db {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using tests::support::ReadFile;
using tests::support::TempDir;

constexpr const char* kPassword = R"( p@ss w'o"rd=\x:y )";

// Stands in for mysqldump and pg_dump: records its arguments, its
// environment, the credentials file it was pointed at (and that file's
// mode), what its directory held meanwhile and the signals it ignores, then
// "dumps" or fails as FAKE_DUMP_EXIT says.
constexpr const char* kFakeDump = R"(#!/bin/sh
out="$FAKE_DUMP_OUT"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/argv"
env > "$out/env"
creds="${PGPASSFILE:-${1#--defaults-extra-file=}}"
cat "$creds" > "$out/creds"
stat -c %a "$creds" > "$out/creds_mode"
printf '%s\n' "$creds" > "$out/creds_path"
ls -A "$FAKE_DUMP_DIR" > "$out/listing"
grep SigIgn /proc/$$/status > "$out/sigign"
if [ "${FAKE_DUMP_EXIT:-0}" != 0 ]; then
  echo "fake: cannot reach the server" >&2
  echo "second line" >&2
  echo "-- half a dump"
  exit "$FAKE_DUMP_EXIT"
fi
echo "-- fake dump"
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DumpTest : public ::testing::Test {
 protected:
  DumpTest() : tools_("dump_tools_"), backups_("dump_backups_"), record_("dump_record_") {
    fake_ = (tools_.path() / "fake-dump").string();
    std::ofstream(fake_) << kFakeDump;
    fs::permissions(fake_, fs::perms::owner_all);
    setenv("FAKE_DUMP_OUT", record_.path().c_str(), 1);
    setenv("FAKE_DUMP_DIR", backups_.path().c_str(), 1);
    unsetenv("FAKE_DUMP_EXIT");
  }
  ~DumpTest() override {
    unsetenv("FAKE_DUMP_OUT");
    unsetenv("FAKE_DUMP_DIR");
    unsetenv("FAKE_DUMP_EXIT");
  }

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

  std::string Recorded(const char* name) { return ReadFile(record_.path() / name); }
  fs::path Backup(const std::string& name) { return backups_.path() / name; }
  std::vector<std::string> BackupDir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(backups_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tools_, backups_, record_;
  std::string fake_;
};

TEST_F(DumpTest, MysqldumpGetsThePasswordOnlyThroughItsOptionFile) {
  Engine e = Make("mysql");
  ASSERT_FALSE(e.backup(Backup("2024-09-29.sql").string()));

  auto argv = Lines(Recorded("argv"));
  ASSERT_FALSE(argv.empty());
  const std::string creds = Lines(Recorded("creds_path")).at(0);
  EXPECT_EQ(argv[0], "--defaults-extra-file=" + creds);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u",
                                      "quarn", "quarn_db"}));
  for (const auto& a : argv) EXPECT_EQ(a.find("p@ss"), std::string::npos) << a;
  EXPECT_EQ(Recorded("env").find("p@ss"), std::string::npos);

  EXPECT_EQ(Recorded("creds"), "[client]\npassword=\" p@ss w'o\\\"rd=\\\\x:y \"\n");
  EXPECT_EQ(Recorded("creds_mode"), "600\n");
  EXPECT_FALSE(fs::exists(creds)) << "the option file outlived the dump";

  EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "-- fake dump\n");
  EXPECT_EQ(fs::status(Backup("2024-09-29.sql")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(BackupDir(), std::vector<std::string>{"2024-09-29.sql"});
}

TEST_F(DumpTest, PgDumpGetsThePasswordOnlyThroughAPassFile) {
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
  EXPECT_NE(std::find(env.begin(), env.end(), "PGPASSFILE=" + creds), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "PGSSLMODE=disable"), env.end());
  for (const auto& v : env) {
    EXPECT_EQ(v.find("p@ss"), std::string::npos) << v;
    EXPECT_FALSE(v.starts_with("PGPASSWORD=")) << v;
  }
  EXPECT_EQ(Recorded("creds"), "*:*:*:*: p@ss w'o\"rd=\\\\x\\:y \n");
  EXPECT_EQ(Recorded("creds_mode"), "600\n");
  EXPECT_FALSE(fs::exists(creds));
  EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "-- fake dump\n");
}

TEST_F(DumpTest, DumpRunsUnderAHiddenNameAndWithDefaultSignals) {
  // The server ignores SIGPIPE; the dump must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Engine e = Make("mysql");
  Error err = e.backup(Backup("2024-09-29.sql").string());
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
  for (std::string type : {"mysql", "postgres"}) {
    Engine e = Make(type);
    Error err = e.backup(Backup("2024-09-29.sql").string());
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Message(), "exit status 3: fake: cannot reach the server") << type;
    EXPECT_EQ(err.Message().find("p@ss"), std::string::npos);
    // The earlier file of that name is untouched and nothing half-written
    // stays behind.
    EXPECT_EQ(ReadFile(Backup("2024-09-29.sql")), "earlier today") << type;
    EXPECT_EQ(BackupDir(), (std::vector<std::string>{"2024-09-28.sql", "2024-09-29.sql"}));
    EXPECT_FALSE(fs::exists(Lines(Recorded("creds_path")).at(0)));
  }

  Engine missing = Make("mysql");
  missing.MysqldumpProgram = (tools_.path() / "no-such-dump").string();
  Error err = missing.backup(Backup("2024-09-30.sql").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("fork/exec ", 0), 0u) << err.Message();
  EXPECT_EQ(BackupDir(), (std::vector<std::string>{"2024-09-28.sql", "2024-09-29.sql"}));
}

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
