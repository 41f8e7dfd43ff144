/*
 * Tests the MySQL middleware against a running server reached through its Unix socket. Each
 * fixture test works in a freshly named database, which TearDown drops over a separate admin
 * connection. The tests cover creation and ordered upgrades, rejection of bad names and passwords,
 * death on duplicate or failing steps, and the dump through a fake program. They also check the
 * next backup time in a fixed zone.
 */
#include "record/system/middleware/db/db.h"

#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "record/system/tools/datetime.h"
#include "tests/support/db/db.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/zone.h"

namespace record::system::middleware::db {
namespace {

namespace fs = std::filesystem;
using tests::support::LogCapture;
using tests::support::ReadFile;
using tests::support::TempDir;

// The socket of scripts/test-services' MariaDB; its account exists for
// 'localhost' too.
std::string Socket() {
  // An empty variable counts as unset.
  const char* s = std::getenv("QUARN_MYSQL_SOCKET");
  return s != nullptr && *s != '\0' ? s : "/run/mysqld/mysqld.sock";
}

// An upgrader that keeps its version in memory and records what ran.
struct Steps : Upgrader {
  uint32_t version = 0;
  std::vector<std::pair<uint32_t, std::string>> add;  // registered in this order
  std::vector<uint32_t> ran;
  // A step whose number equals failing returns false; 0 fails nothing, since the cases number
  // their steps from 1.
  uint32_t failing = 0;
  std::function<void(uint32_t)> on_step;

  std::pair<uint32_t, std::string> GetVersion() override { return {version, "v"}; }
  // Each registered pair becomes a step that records its number and runs on_step before reporting
  // its result.
  void InitUpgradeScript(const UpgradeAddHandler& fn) override {
    for (const auto& [number, name] : add) {
      fn(
          [this](uint32_t n, const std::string&) {
            ran.push_back(n);
            if (on_step) on_step(n);
            return n != failing;
          },
          number, name);
    }
  }
  // This always succeeds, so only failing steps and duplicates can end Upgrade.
  bool SetVersion(uint32_t number, const std::string&) override {
    version = number;
    return true;
  }
};

// A database name no other test uses; the database is dropped at the end.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char bytes[4];
    // Four random bytes plus the pid make the name unique across parallel runs, and the name stays
    // within ValidDatabaseName's alphabet.
    ASSERT_EQ(getrandom(bytes, sizeof bytes, 0), 4);
    name_ = fmt::format("quarn_fw{}_{:02x}{:02x}{:02x}{:02x}", ::getpid(), bytes[0], bytes[1],
                        bytes[2], bytes[3]);
    server_ = tests::support::db::ServerFor("mysql");
    platform::sql::Options o;
    o.host = server_.host;
    o.port = server_.port;
    o.user = server_.user;
    o.password = server_.password;
    o.pool_size = 1;
    auto admin = platform::sql::Db::Open(o);
    ASSERT_TRUE(admin.has_value()) << admin.error().Message() << " (run scripts/test-services)";
    admin_ = std::move(*admin);
  }
  void TearDown() override {
    // If SetUp failed before the admin connection opened, there is nothing to drop.
    if (!admin_.IsOpen()) return;
    EXPECT_TRUE(admin_.Exec(fmt::format("DROP DATABASE IF EXISTS {}", name_)).has_value());
    (void)admin_.Close();  // the database is dropped already
  }

  MySQL Make(Options o = {}) {
    o.socket = Socket();
    return MySQL(std::move(o));
  }

  std::vector<std::string> Tables(platform::sql::Db& db) {
    std::vector<std::string> out;
    std::string t;
    // Each row's first column is bound into t and the callback runs once per row; an empty error
    // is false.
    EXPECT_FALSE(db.Query("SHOW TABLES", {}, {&t}, [&] { out.push_back(t); }));
    return out;
  }

  std::string name_;
  tests::support::db::Server server_;
  platform::sql::Db admin_;
};

TEST_F(MySQLTest, AFreshDatabaseIsCreatedAndUpgradedInOrder) {
  LogCapture log;
  MySQL m = Make();
  auto steps = std::make_shared<Steps>();
  // Starting at version 1 skips step 1, and the registration order 3, 1, 2 is sorted so that 2
  // runs before 3.
  steps->version = 1;
  steps->add = {{3, "three"}, {1, "one"}, {2, "two"}};
  // Each step works in the new database through the framework connection.
  steps->on_step = [&](uint32_t n) {
    // Conn() already points at the new database here, because mysqlInit stores it before
    // upgrading.
    ASSERT_TRUE(m.Conn()->Exec(fmt::format("CREATE TABLE step{} (id INT)", n)).has_value());
  };
  ASSERT_FALSE(m.mysqlInit(server_.user, server_.password, name_, false, steps));
  EXPECT_EQ(steps->ran, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(steps->version, 3u);
  EXPECT_EQ(Tables(*m.Conn()), (std::vector<std::string>{"step2", "step3"}));
  EXPECT_TRUE(log.Contains("[MIDDLEWARE-DB] connect to mysql db success"));
  EXPECT_TRUE(log.Contains("[MIDDLEWARE-DB] upgrade version two(2) success"));
  EXPECT_TRUE(log.Contains("[MIDDLEWARE-DB] upgrade version three(3) success"));

  std::string charset;
  ASSERT_TRUE(admin_
                  .QueryRow("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                            "WHERE SCHEMA_NAME = ?",
                            {name_}, {&charset})
                  .value());
  // starts_with accepts any name beginning with utf8, such as utf8mb3.
  EXPECT_TRUE(charset.starts_with("utf8")) << charset;

  // Set up again on the existing database: nothing left to run.
  MySQL again = Make();
  steps->ran.clear();
  // The second set-up finds version 3 recorded and the database present, so no step runs.
  ASSERT_FALSE(again.mysqlInit(server_.user, server_.password, name_, false, steps));
  EXPECT_TRUE(steps->ran.empty());
}

TEST(UpgradeTest, DuplicateOrFailingStepsEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::pair<uint32_t, std::string>> add;
    uint32_t failing;
    std::string line;
  };
  // Each expected line is a regex matched against the child's stderr, which is why the parentheses
  // are escaped.
  const Case cases[] = {
      {{{2, "a"}, {2, "b"}}, 0, "upgrade version number 2 is exist, version name b <record"},
      {{{1, "a"}, {2, "a"}}, 0, "upgrade version name a is exist, version number 2 <record"},
      {{{1, "a"}, {2, "b"}}, 1, "upgrade version a\\(1\\) failed <record"},
  };
  for (const auto& c : cases) {
    Steps steps;
    steps.add = c.add;
    steps.failing = c.failing;
    EXPECT_EXIT(Upgrade(steps), testing::ExitedWithCode(1), c.line);
    // The steps ran in a child process, so the parent's version stays 0 whatever the child
    // recorded.
    EXPECT_EQ(steps.version, 0u);
  }
}

TEST_F(MySQLTest, BadSettingsAreErrors) {
  LogCapture log;
  MySQL m = Make();
  for (const std::string& bad :
       {std::string(""), std::string(65, 'a'), std::string("a`; DROP"), std::string("../etc")}) {
    EXPECT_EQ(m.mysqlInit(server_.user, server_.password, bad, false, nullptr).Message(),
              "invalid database name " + fmt::format("\"{}\"", bad));
  }
  EXPECT_EQ(m.Conn(), nullptr);
  const platform::Error err = m.mysqlInit(server_.user, "wrong password", name_, false, nullptr);
  EXPECT_TRUE(err);
  // The returned error must not echo the password.
  EXPECT_EQ(err.Message().find("wrong password"), std::string::npos);
  EXPECT_TRUE(log.Contains("[MIDDLEWARE-DB] connect to mysql db failed, err:"));
  EXPECT_EQ(m.Conn(), nullptr);
}

// Stands in for mysqldump: records its arguments, the credentials it was
// handed (and their mode) and what the backup directory held meanwhile.
constexpr const char* kFakeDump = R"(#!/bin/sh
out="$FAKE_DUMP_OUT"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/argv"
creds="${1#--defaults-extra-file=}"
cat "$creds" > "$out/creds"
stat -c %a "$creds" > "$out/creds_mode"
ls -A "$FAKE_DUMP_DIR" > "$out/listing"
if [ "${FAKE_DUMP_EXIT:-0}" != 0 ]; then
  echo "fake: cannot reach the server" >&2
  exit "$FAKE_DUMP_EXIT"
fi
echo "-- fake dump"
)";

TEST_F(MySQLTest, TheDumpRemovesTheOlderFileAndHandsThePasswordPrivately) {
  LogCapture log;
  platform::log::SetLevel(platform::log::Level::kDebug);
  TempDir tools("fw_dump_tools_"), backups("fw_dump_backups_"), record("fw_dump_record_");
  const std::string fake = (tools.path() / "mysqldump").string();
  std::ofstream(fake) << kFakeDump;
  // owner_all makes the script executable, so it can be run by its path.
  fs::permissions(fake, fs::perms::owner_all);
  setenv("FAKE_DUMP_OUT", record.path().c_str(), 1);
  setenv("FAKE_DUMP_DIR", backups.path().c_str(), 1);

  // Designated initializers override only the backup directory and the program; Make then sets the
  // socket.
  MySQL m = Make({.backup_dir = backups.path().string(), .dump_program = fake});
  ASSERT_FALSE(m.mysqlInit(server_.user, server_.password, name_, false, nullptr));
  const fs::path target = backups.path() / (name_ + "_backup.sql");
  // A stale file at the target shows whether mysqlDump removes it before the program runs.
  std::ofstream(target) << "yesterday's dump";

  m.mysqlDump(name_);
  std::istringstream argv(ReadFile(record.path() / "argv"));
  std::vector<std::string> args;
  for (std::string a; std::getline(argv, a);) args.push_back(a);
  // The credentials-file option plus the six arguments that mysqlDump passes.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_TRUE(args[0].starts_with("--defaults-extra-file=")) << args[0];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-h", "localhost", "-u", server_.user, "-R", name_}));
  EXPECT_EQ(ReadFile(record.path() / "creds"), "[client]\npassword=\"" + server_.password + "\"\n");
  // The password reaches the program only through a file readable and writable by its owner alone.
  EXPECT_EQ(ReadFile(record.path() / "creds_mode"), "600\n");
  // The older dump was gone before the new one was written.
  std::istringstream listing(ReadFile(record.path() / "listing"));
  for (std::string entry; std::getline(listing, entry);) EXPECT_NE(entry, name_ + "_backup.sql");
  EXPECT_EQ(ReadFile(target), "-- fake dump\n");
  // The dump file itself is created owner read-write only.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(
      log.Contains("[MIDDLEWARE-DB] backup " + name_ + " start, store file is " + target.string()));
  EXPECT_TRUE(log.Contains("[MIDDLEWARE-DB] backup " + name_ + " stored success"));

  // A failed dump is logged with its command line, which holds no password.
  setenv("FAKE_DUMP_EXIT", "2", 1);
  m.mysqlDump(name_);
  unsetenv("FAKE_DUMP_EXIT");
  EXPECT_TRUE(
      log.Contains("[MIDDLEWARE-DB] shell run failed (" + fake + " --defaults-extra-file="));
  EXPECT_TRUE(log.Contains(" -R " + name_ + "), exit status 2: fake: cannot reach the server"));
  EXPECT_FALSE(log.Contains(server_.password));
  // The successful dump's file was unlinked before the failing run, and no file is left in its
  // place.
  EXPECT_FALSE(fs::exists(target));
  unsetenv("FAKE_DUMP_OUT");
  unsetenv("FAKE_DUMP_DIR");
}

TEST(NextBackupTimeTest, TheNextDayEarlyInTheMorning) {
  // A fixed zone makes the local hour in the formatted text predictable.
  tests::support::ScopedZone zone("Asia/Shanghai");
  // 2024-09-29 15:06:50 at UTC+8.
  const auto now = std::chrono::system_clock::from_time_t(1727593610);
  for (int hour : {0, 5, 8}) {
    // Only the hour changes: the next day's minutes and seconds stay those of now.
    EXPECT_EQ(system::tools::GetDatetimeStr(NextBackupTime(now, hour)),
              fmt::format("2024-09-30 0{}:06:50", hour));
  }
}

}  // namespace
}  // namespace record::system::middleware::db
