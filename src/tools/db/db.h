// The SQL database of the server: opened once at start from a configuration
// section, migrated when asked, dumped daily when a backup directory is set.
//
// Engine is the query API of platform::sql (every call takes a pooled
// connection; safe to share between threads) plus the settings it was opened
// with. No error text and no log line of this package holds a password or a
// connection string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/config.h"
#include "platform/error.h"
#include "platform/sql/sql.h"

namespace tools::db {

// "mysql" or "postgres".
using EngineType = std::string;
inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kPostgres = "postgres";

// The most connections an Engine opens when the section names none: the web
// server runs up to 256 requests at once, and the servers' default limits are
// 151 (MariaDB) and 100 (PostgreSQL) for every client together.
inline constexpr int32_t kDefaultPoolSize = 32;

// The database section; keys in any letter case, no defaults but poolSize's.
struct databaseConfig {
  std::string Type{};           // type
  std::string Username{};       // username
  std::string Password{};       // password
  std::string Database{};       // database
  std::string Host{};           // host
  int32_t Port = 0;             // port
  std::string SSLMode{};        // sslMode (PostgreSQL)
  bool ShowSQL = false;         // showSql: read, no effect
  bool Debug = false;           // debug: read, no effect
  bool AutoMigrate = false;     // autoMigrate
  std::string MigrationPath{};  // migrationPath
  std::string BackupPath{};     // backupPath: "" switches the daily dump off
  int32_t PoolSize = 0;         // poolSize: most connections open at once; 0: kDefaultPoolSize

  // The connection settings of the SQL layer for this section and kind.
  platform::sql::Options SQLOptions(platform::sql::Kind kind) const;
};

// Applies the pending migrations of MigrationPath over a connection of its
// own: "migration error: %v" when the runner cannot start, "migration up
// error: %v" when a migration fails.
platform::Error Migrate(const databaseConfig& config);

// Hands a job to the cron scheduler to run "@daily" (each day at 00:00).
using DailyScheduler = std::function<void(std::function<void()> job)>;

class Engine : public platform::sql::Db {
 public:
  Engine() = default;
  Engine(platform::sql::Db db, databaseConfig config, EngineType type)
      : platform::sql::Db(std::move(db)), Config(std::move(config)), Type(std::move(type)) {}

  databaseConfig Config{};
  EngineType Type{};
  // The dump programs, looked up on PATH; tests point them elsewhere.
  std::string MysqldumpProgram = "mysqldump";
  std::string PgDumpProgram = "pg_dump";

  // The greatest name among the entries of BackupPath that are not
  // directories (with date-named dumps: the newest), without the directory;
  // "" when there is none. Fails when the directory cannot be read (also for
  // an empty BackupPath).
  platform::Result<std::string> LatestBackupPath() const;

  // Dumps the database into path: the dump is written beside it under a
  // hidden temporary name and renamed on success, so a failed dump never
  // shows as the newest; the file is readable by its owner only. The
  // password reaches the dump program through a private option file that is
  // removed afterwards, never through its arguments.
  platform::Error backup(const std::string& path) const;

  // The daily job: backup into BackupPath/YYYY-MM-DD.sql (local date); logs
  // "backup database success to %s" or "backup database error: %v".
  void DailyBackup() const;
  // Gives DailyBackup to the scheduler; nothing when BackupPath is empty.
  void StartDailyBackup(const DailyScheduler& schedule) const;
};

// Reads the section named key from the loader, opens, pings and (when
// autoMigrate is set) migrates the database, and starts the daily dump when
// backupPath is set and a scheduler is given. The kind is the section's type,
// else the key itself, else "mysql". Errors: "unmarshal config error: %v",
// "open mysql error: %v", "open postgres error: %v" (also for a poolSize
// below 0), "unsupported engine type: %s", "ping database error: %v",
// "migrate database error: %v".
platform::Result<Engine> NewEngine(
    std::string_view key, const platform::config::Loader& loader = platform::config::Global(),
    const DailyScheduler& schedule = nullptr);

// NewEngine from a section already read.
platform::Result<Engine> NewEngineFromConfig(databaseConfig config, std::string_view key,
                                             const DailyScheduler& schedule = nullptr);

// The paging of the list queries: pages from 0; a page below 0 counts as 0
// and a size below 1 as 20.
platform::sql::Page PaginateWithZero(int64_t page, int64_t page_size);

}  // namespace tools::db
