/*
 * Tests the migration runner: List's filtering and ordering in a temporary directory, then, on
 * each database engine the fixture is instantiated for, applying a schema, adding a later file,
 * recovering from a broken file with Force, and an empty directory. Recorded and TableExists read
 * each outcome from the database.
 */
#include "platform/migrate/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/db/db.h"
#include "tests/support/process.h"

namespace platform::migrate {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;

void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(ListTest, TakesUpFilesInVersionOrder) {
  TempDir dir("migrate_");
  // Only 9_earlier and 10_later qualify: the down file and README lack the suffix, "x_bad" has no
  // number, "_none" an empty one, "000011.up.sql" no underscore, and the directory made below is
  // skipped.
  for (const char* name : {"10_later.up.sql", "9_earlier.up.sql", "9_earlier.down.sql", "README.md",
                           "x_bad.up.sql", "_none.up.sql", "000011.up.sql"}) {
    Write(dir.path() / name, "SELECT 1;");
  }
  fs::create_directory(dir.path() / "12_dir.up.sql");
  auto files = List(dir.path());
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].version, 9);
  EXPECT_EQ((*files)[0].name, "9_earlier.up.sql");
  EXPECT_EQ((*files)[1].version, 10);

  // "0010" parses to 10, the version of 10_later.up.sql, so List now fails.
  Write(dir.path() / "0010_again.up.sql", "SELECT 1;");
  auto dup = List(dir.path());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("duplicate migration version 10"), std::string::npos);

  EXPECT_FALSE(List(dir.path() / "missing"));
}

class MigrateTest : public tests::support::db::DbTest {
 protected:
  bool Migrated() const override { return false; }

  std::optional<Version> Recorded() {
    auto v = Current(engine());
    EXPECT_TRUE(v) << v.error().Message();
    // A read error has already failed the test through EXPECT_TRUE; returning nullopt lets the
    // caller go on.
    return v ? *v : std::nullopt;
  }

  bool TableExists(const std::string& table) {
    int64_t n = 0;
    // Counts the table in the connected database only; the PostgreSQL query also limits it to the
    // public schema.
    Error err = engine().First(
        mysql() ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                  "AND table_name = ?"
                : "SELECT COUNT(*) FROM information_schema.tables WHERE table_catalog = "
                  "current_database() AND table_schema = 'public' AND table_name = ?",
        {table}, {&n});
    EXPECT_FALSE(err) << err.Message();
    return n == 1;
  }
};

TEST_P(MigrateTest, SchemaAppliesOnceThenNothingIsPending) {
  // The platform's own test schema: the business one is the data layer's to test.
  const fs::path dir = fs::path(QUARN_PLATFORM_SCHEMA_DIR) / GetParam();
  auto files = List(dir);
  ASSERT_TRUE(files && !files->empty());
  const int64_t latest = files->back().version;
  ASSERT_FALSE(Up(engine(), dir));
  auto v = Recorded();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, latest);
  EXPECT_FALSE(v->dirty);
  for (const char* table : {"events", "items", "names"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
  // A second run finds nothing to do, which is success.
  ASSERT_FALSE(Up(engine(), dir));
  EXPECT_EQ(Recorded()->version, latest);
}

TEST_P(MigrateTest, NewFileIsAppliedAfterTheOldOnes) {
  TempDir dir("migrate_");
  Write(dir.path() / "000001_first.up.sql", "CREATE TABLE first_t (id INT PRIMARY KEY);");
  ASSERT_FALSE(Up(engine(), dir.path()));
  EXPECT_EQ(Recorded()->version, 1);

  // Several statements, with semicolons and colons where they are not ends.
  Write(dir.path() / "000002_second.up.sql",
        "-- adds; the second table: with rows\n"
        "CREATE TABLE second_t (id INT PRIMARY KEY, note VARCHAR(32));\n"
        "INSERT INTO second_t VALUES (1, 'a;b: c');\n"
        "/* ; */ INSERT INTO second_t VALUES (2, 'd');\n");
  // The down file shares version 2 but List ignores it, so it neither runs nor counts as a
  // duplicate.
  Write(dir.path() / "000002_second.down.sql", "DROP TABLE second_t;");
  ASSERT_FALSE(Up(engine(), dir.path()));
  auto v = Recorded();
  EXPECT_EQ(v->version, 2);
  EXPECT_FALSE(v->dirty);
  int64_t rows = 0;
  ASSERT_FALSE(engine().First("SELECT COUNT(*) FROM second_t", {}, {&rows}));
  // Two rows means both inserts ran, so the semicolons inside the comments and the quoted string
  // did not split the script.
  EXPECT_EQ(rows, 2);
  // The first file is not run again (it would fail: the table exists).
  EXPECT_TRUE(TableExists("first_t"));
}

TEST_P(MigrateTest, BrokenFileLeavesTheVersionDirtyAndLaterRunsRefuse) {
  TempDir dir("migrate_");
  Write(dir.path() / "000001_ok.up.sql", "CREATE TABLE ok_t (id INT PRIMARY KEY);");
  // The second statement is a syntax error, so the script fails after its first statement.
  Write(dir.path() / "000002_broken.up.sql",
        "CREATE TABLE half_t (id INT PRIMARY KEY);\nCREATE TABLE oops (;\n");
  Error err = Up(engine(), dir.path());
  ASSERT_TRUE(err);
  // rfind from position 0 checks that the message starts with this prefix.
  EXPECT_EQ(err.Message().rfind("migration 000002_broken.up.sql failed: ", 0), 0u) << err.Message();
  auto v = Recorded();
  EXPECT_EQ(v->version, 2);
  EXPECT_TRUE(v->dirty);

  // Even with the file mended, a dirty version needs a person first.
  Write(dir.path() / "000002_broken.up.sql", "CREATE TABLE fine_t (id INT PRIMARY KEY);");
  Error again = Up(engine(), dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Dirty database version 2. Fix and force version.");
  // The refusal comes before any file is read, so the mended script has not run.
  EXPECT_FALSE(TableExists("fine_t"));

  // Once the version is forced back, the mended file runs.
  ASSERT_FALSE(Force(engine(), 1));
  ASSERT_FALSE(Up(engine(), dir.path()));
  v = Recorded();
  EXPECT_EQ(v->version, 2);
  EXPECT_FALSE(v->dirty);
  EXPECT_TRUE(TableExists("fine_t"));
}

TEST_P(MigrateTest, EmptyDirectoryIsNothingToDo) {
  TempDir dir("migrate_");
  ASSERT_FALSE(Up(engine(), dir.path()));
  // Up created the table but wrote no row, since no file was pending.
  EXPECT_EQ(Recorded(), std::nullopt);
}

QUARN_DB_ENGINES(MigrateTest);

}  // namespace
}  // namespace platform::migrate
