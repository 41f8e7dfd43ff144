/*
 * Tests NewEngine, NewEngineFromConfig, the migrations and LatestBackupPath against MySQL and
 * PostgreSQL test databases from tests::support::db. Most tests write a config.yaml with
 * ConfigFile and Section and then open an engine by its section key through NewEngine. Others take
 * a databaseConfig from Database::Config, change fields and call NewEngineFromConfig directly.
 * Each engine that opens is closed before the next case. Accounts made for a test are dropped
 * again through the admin handle.
 */
#include "tools/db/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/config/config.h"
#include "platform/migrate/migrate.h"
#include "tests/support/db/db.h"
#include "tests/support/process.h"

namespace tools::db {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;
using tests::support::db::Database;

// A config.yaml in a directory of its own, read by a loader of its own.
class ConfigFile {
 public:
  // The temporary ofstream is flushed and closed at the end of its statement, so the file is
  // complete before the loader reads it. A read failure throws, which stops a test with a bad
  // fixture before any engine is opened.
  explicit ConfigFile(const std::string& yaml) : dir_("db_config_") {
    std::ofstream(dir_.path() / "config.yaml") << yaml;
    loader_.AddConfigPath(dir_.path().string());
    if (auto err = loader_.Read()) throw std::runtime_error(err.Message());
  }
  const platform::config::Loader& loader() const { return loader_; }

 private:
  // dir_ is declared before loader_, so it is built first and its path is ready in the constructor
  // body.
  TempDir dir_;
  platform::config::Loader loader_;
};

// The section of one database, under a key of the caller's.
std::string Section(const std::string& key, const Database& db, const std::string& type,
                    const std::string& extra = "") {
  // The result is one top-level YAML key with the fields of db indented two spaces. extra must
  // already be indented and end in a newline to fall inside the section. An empty type writes
  // type: "", so the kind falls back to the key.
  const auto& s = db.server();
  return fmt::format(
      "{}:\n  type: \"{}\"\n  username: \"{}\"\n  password: \"{}\"\n  database: \"{}\"\n"
      "  host: \"{}\"\n  port: {}\n{}",
      key, type, s.user, s.password, db.name(), s.host, s.port, extra);
}

// The sections keyed mysql and postgres leave the type empty, so the key picks the kind. main
// names postgres although its key does not. other names a kind that is neither, so opening must
// fail with the bare type in the message.
TEST(NewEngineTest, KindComesFromTypeThenKey) {
  Database my("mysql", false), pg("postgres", false);
  ConfigFile file(Section("mysql", my, "") + Section("postgres", pg, "") +
                  Section("main", pg, "postgres") + Section("other", my, "xyz") +
                  Section("second", my, "mysql"));
  struct Case {
    std::string key;
    std::string type;  // "" when opening fails
    std::string error;
  };
  const Case cases[] = {
      {"mysql", "mysql", ""},
      {"postgres", "postgres", ""},
      {"main", "postgres", ""},
      {"second", "mysql", ""},
      {"other", "", "unsupported engine type: xyz"},
  };
  for (const auto& c : cases) {
    auto engine = NewEngine(c.key, file.loader());
    if (c.type.empty()) {
      ASSERT_FALSE(engine) << c.key;
      EXPECT_EQ(engine.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(engine) << c.key << ": " << engine.error().Message();
    EXPECT_EQ(engine->Type, c.type) << c.key;
    // The server itself tells which engine answered.
    std::string version;
    // First returns an error value, so ASSERT_FALSE means the query worked. The version text shows
    // which server really answered, not only what Type claims.
    ASSERT_FALSE(engine->First("SELECT VERSION()", {}, {&version}));
    EXPECT_NE(version.find(c.type == "mysql" ? "MariaDB" : "PostgreSQL"), std::string::npos)
        << c.key << ": " << version;
    (void)engine->Close();  // done with it: a failed close checks nothing here
  }
}

// With autoMigrate set, NewEngine must leave the schema at the version of the last migration file.
// The second NewEngine over the same section checks that having nothing pending is not an error.
TEST(NewEngineTest, AutoMigrateRunsTheMigrationsOfThatEngine) {
  for (std::string kind : {"mysql", "postgres"}) {
    Database db(kind, false);
    ConfigFile file(Section("main", db, kind,
                            fmt::format("  autoMigrate: true\n  migrationPath: \"{}\"\n",
                                        tests::support::db::MigrationsDir(kind).string())));
    auto engine = NewEngine("main", file.loader());
    ASSERT_TRUE(engine) << kind << ": " << engine.error().Message();
    auto files = platform::migrate::List(tests::support::db::MigrationsDir(kind));
    ASSERT_TRUE(files && !files->empty()) << kind;
    // Current yields a result holding an optional record, and both must be present before the
    // version is compared with files->back(), which the test takes as the newest.
    auto version = platform::migrate::Current(*engine);
    ASSERT_TRUE(version && *version) << kind;
    EXPECT_EQ((*version)->version, files->back().version);
    // Exec returns a result that is true on success, the opposite sense of First's error return.
    EXPECT_TRUE(engine->Exec("SELECT COUNT(*) FROM devices")) << kind;
    (void)engine->Close();  // done with it: a failed close checks nothing here

    // Started again with nothing new to apply, it opens as before.
    auto again = NewEngine("main", file.loader());
    EXPECT_TRUE(again) << kind << ": " << again.error().Message();
    if (again) (void)again->Close();  // likewise
  }
}

// Runs migrate::Up directly on the handle without NewEngine. It then checks that the version
// equals the last file's, that the dirty flag is clear and that each listed table answers a count.
// A second Up must be an empty success that leaves the version unchanged.
TEST(RepositorySchemaTest, AppliesOnceThenNothingIsPending) {
  for (std::string kind : {"mysql", "postgres"}) {
    Database db(kind, false);
    const fs::path dir = tests::support::db::MigrationsDir(kind);
    auto files = platform::migrate::List(dir);
    ASSERT_TRUE(files && !files->empty()) << kind;
    const int64_t latest = files->back().version;
    ASSERT_FALSE(platform::migrate::Up(db.engine_handle(), dir)) << kind;
    auto v = platform::migrate::Current(db.engine_handle());
    ASSERT_TRUE(v && *v) << kind;
    EXPECT_EQ((*v)->version, latest) << kind;
    EXPECT_FALSE((*v)->dirty) << kind;
    for (const char* table :
         {"courses", "medias", "uploads", "records", "devices", "basics", "audit_logs"}) {
      EXPECT_TRUE(db.engine_handle().Exec(fmt::format("SELECT COUNT(*) FROM {}", table)))
          << kind << " " << table;
    }
    // A second run finds nothing to do, which is success.
    ASSERT_FALSE(platform::migrate::Up(db.engine_handle(), dir)) << kind;
    EXPECT_EQ((*platform::migrate::Current(db.engine_handle()))->version, latest) << kind;
  }
}

// Each case must fail with a message that starts with its step's prefix and holds neither the
// wrong password nor the config's password. The last part shows that a port that is not a number
// fails while decoding, before any connection.
TEST(NewEngineTest, FailuresNameTheStepAndNeverThePassword) {
  Database my("mysql", false), pg("postgres", false);
  // Copies the working config of db and changes only the password, so the open fails at login.
  auto wrong = [](const Database& db, const std::string& password) {
    auto c = db.Config();
    c.Password = password;
    return c;
  };
  auto missing_dir = my.Config();
  missing_dir.AutoMigrate = true;
  missing_dir.MigrationPath = "/nonexistent/migrations";
  // A migration whose SQL cannot parse lets the runner start but fails during Up, giving the
  // "migration up error" prefix rather than "migration error".
  auto broken_dir = TempDir("db_migrations_");
  std::ofstream(broken_dir.path() / "000001_bad.up.sql") << "CREATE TABLE (;";
  auto broken = pg.Config();
  broken.AutoMigrate = true;
  broken.MigrationPath = broken_dir.path().string();

  struct Case {
    databaseConfig config;
    std::string prefix;
  };
  const Case cases[] = {
      {wrong(my, "Wrong-Pass-7788"), "open mysql error: "},
      {wrong(pg, "Wrong-Pass-7788"), "open postgres error: "},
      {missing_dir, "migrate database error: migration error: open /nonexistent/migrations: "},
      {broken, "migrate database error: migration up error: migration 000001_bad.up.sql failed: "},
  };
  for (const auto& c : cases) {
    // The key is empty, so the kind must come from each config's own Type, as the different open
    // prefixes of the first two cases require.
    auto engine = NewEngineFromConfig(c.config, "");
    ASSERT_FALSE(engine) << c.prefix;
    const std::string& text = engine.error().Message();
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("Wrong-Pass"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.config.Password), std::string::npos) << text;
  }

  ConfigFile file("mysql:\n  port: not-a-number\n");
  auto engine = NewEngine("mysql", file.loader());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().Message().rfind("unmarshal config error: ", 0), 0u)
      << engine.error().Message();
}

// poolSize is read in any letter case. An absent or zero value gives kDefaultPoolSize through
// SQLOptions, and a negative one must fail at open with the value in the message.
TEST(NewEngineTest, PoolSizeComesFromTheSection) {
  Database db("mysql", false);
  struct Case {
    std::string extra;
    std::size_t want;  // 0 when opening fails
  };
  const Case cases[] = {
      {"  poolSize: 3\n", 3},
      {"", static_cast<std::size_t>(kDefaultPoolSize)},
      {"  POOLSIZE: 0\n", static_cast<std::size_t>(kDefaultPoolSize)},
      // Below 0 it would wrap to a pool of 2^64 slots.
      {"  poolSize: -1\n", 0},
  };
  for (const auto& c : cases) {
    ConfigFile file(Section("mysql", db, "mysql", c.extra));
    auto engine = NewEngine("mysql", file.loader());
    if (c.want == 0) {
      ASSERT_FALSE(engine) << c.extra;
      EXPECT_EQ(engine.error().Message(), "open mysql error: invalid poolSize: -1");
      continue;
    }
    ASSERT_TRUE(engine) << c.extra << engine.error().Message();
    // pool_size is a size_t, hence the casts in the table.
    EXPECT_EQ(engine->Config.SQLOptions(platform::sql::Kind::kMySQL).pool_size, c.want) << c.extra;
    (void)engine->Close();  // done with it: a failed close checks nothing here
  }
}

// A password with every character that a spliced connection text would
// break on.
constexpr const char* kOddPassword = R"( a b'c"d@e=f\g:h;#%$ )";

// Creates an account whose password holds quotes, spaces, separators and backslashes, and checks
// that NewEngineFromConfig logs in with it on both engines.
TEST(NewEngineTest, OddPasswordConnectsOnBothEngines) {
  for (std::string kind : {"mysql", "postgres"}) {
    Database db(kind, false);
    platform::sql::Db& admin = db.admin();
    const std::string user = db.name() + "_u";
    if (kind == "mysql") {
      // MySQL accounts are per user and host, so the user is created for both host names and
      // either form of the local host matches.
      for (const char* host : {"localhost", "127.0.0.1"}) {
        auto made = admin.Exec("CREATE USER ?@? IDENTIFIED BY ?", {user, host, kOddPassword});
        ASSERT_TRUE(made) << made.error().Message();
      }
    } else {
      // Utility statements take no parameters: the server quotes the name and
      // the password itself.
      std::string create;
      ASSERT_FALSE(
          admin.First("SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', ?::text, ?::text)",
                      {user, kOddPassword}, {&create}));
      auto made = admin.Exec(create);
      ASSERT_TRUE(made) << made.error().Message()
                        << " (the test account needs CREATEROLE; scripts/test-services grants it)";
    }

    auto config = db.Config();
    config.Username = user;
    config.Password = kOddPassword;
    if (kind == "mysql") config.Database = "";  // the new account may see no database
    auto engine = NewEngineFromConfig(config, kind);
    EXPECT_TRUE(engine) << kind << ": " << engine.error().Message();
    if (engine) {
      std::string who;
      EXPECT_FALSE(engine->First("SELECT CURRENT_USER", {}, {&who}));
      // On MySQL, CURRENT_USER returns user@host, so only the part up to the user's length is
      // compared.
      EXPECT_EQ(who.substr(0, user.size()), user);
      (void)engine->Close();  // done with it: a failed close checks nothing here
    }

    // The drops follow the same host list as the creates. They still run when login failed,
    // because EXPECT_TRUE does not end the test.
    if (kind == "mysql") {
      for (const char* host : {"localhost", "127.0.0.1"}) {
        EXPECT_TRUE(admin.Exec("DROP USER ?@?", {user, host}));
      }
    } else {
      std::string drop;
      ASSERT_FALSE(admin.First("SELECT format('DROP ROLE %I', ?::text)", {user}, {&drop}));
      EXPECT_TRUE(admin.Exec(drop));
    }
  }
}

// The greatest name that is not a directory wins. Case a shows a directory named later than every
// file being skipped. Case b shows a hidden partial dump losing, because '.' sorts below the
// digits. An empty or missing BackupPath is an error.
TEST(LatestBackupPathTest, GreatestFileName) {
  TempDir root("db_backups_");
  // Makes one subdirectory per case under the temporary root, with one-byte files and empty
  // subdirectories, and returns its path for use as BackupPath.
  auto make = [&](const std::string& dir, std::initializer_list<const char*> files,
                  std::initializer_list<const char*> dirs = {}) {
    fs::path p = root.path() / dir;
    fs::create_directories(p);
    for (const char* f : files) std::ofstream(p / f) << "x";
    for (const char* d : dirs) fs::create_directory(p / d);
    return p.string();
  };
  struct Case {
    std::string what;
    std::string dir;
    std::string want;  // "-" for an error
  };
  const Case cases[] = {
      {"two days and a later directory",
       make("a", {"2024-09-28.sql", "2024-09-29.sql"}, {"2024-09-30.sql"}), "2024-09-29.sql"},
      {"a dump still being written", make("b", {"2024-09-29.sql", ".2024-09-30.sql.partial-x1"}),
       "2024-09-29.sql"},
      {"nothing but a directory", make("c", {}, {"2024-09-30"}), ""},
      {"empty", make("d", {}), ""},
      {"no backup directory set", "", "-"},
      {"missing", (root.path() / "missing").string(), "-"},
  };
  for (const auto& c : cases) {
    // A default Engine with no database suffices, since the case only sets Config.BackupPath.
    Engine e;
    e.Config.BackupPath = c.dir;
    auto got = e.LatestBackupPath();
    if (c.want == "-") {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace tools::db
