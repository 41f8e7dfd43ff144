/*
 * Opens database engines from configuration. NewEngine decodes a config section into
 * databaseConfig, and NewEngineFromConfig picks MySQL or Postgres, opens the pool, pings it, can
 * run the migrations through Migrate on a separate one-connection pool, and can schedule daily
 * backups. DailyBackup writes a dump file named by the local date into BackupPath, and
 * LatestBackupPath finds the newest file there by name. Each failing step wraps the error it got
 * with a prefix naming that step.
 */
#include "tools/db/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/dump/dump.h"
#include "platform/migrate/migrate.h"
#include "record/system/utils/log/log.h"

namespace tools::db {

namespace fs = std::filesystem;
namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

namespace log = record::system::utils::log;

// Only the exact strings kMySQL and kPostgres are accepted; any other spelling fails.
Result<sql::Kind> KindOf(std::string_view type) {
  if (type == kMySQL) return sql::Kind::kMySQL;
  if (type == kPostgres) return sql::Kind::kPostgres;
  return Fail(fmt::format("unsupported engine type: {}", type));
}

}  // namespace

sql::Options databaseConfig::SQLOptions(sql::Kind kind) const {
  sql::Options o;
  o.kind = kind;
  o.host = Host;
  o.port = Port;
  o.user = Username;
  o.password = Password;
  o.database = Database;
  o.ssl_mode = SSLMode;
  // A PoolSize of zero or below falls back to kDefaultPoolSize; NewEngineFromConfig refuses
  // negatives before this is reached.
  o.pool_size = static_cast<std::size_t>(PoolSize > 0 ? PoolSize : kDefaultPoolSize);
  return o;
}

Error Migrate(const databaseConfig& config) {
  // An empty Type means MySQL here; unlike NewEngineFromConfig, the section key is not consulted.
  std::string_view type = config.Type.empty() ? kMySQL : std::string_view(config.Type);
  auto kind = KindOf(type);
  if (!kind) return Error(fmt::format("migration error: {}", kind.error()), kind.error());
  // Reading the directory and reaching the database make the runner; only
  // what the files do is "up".
  auto files = platform::migrate::List(config.MigrationPath);
  if (!files) return Error(fmt::format("migration error: {}", files.error()), files.error());
  auto options = config.SQLOptions(*kind);
  // The migration gets its own one-connection pool, opened and closed within this call.
  options.pool_size = 1;
  auto db = sql::Db::Open(options);
  if (!db) return Error(fmt::format("migration error: {}", db.error()), db.error());
  Error err = platform::migrate::Up(*db, *files);
  (void)db->Close();  // a pool of its own: what the migration did stands either way
  if (err) return Error(fmt::format("migration up error: {}", err), err);
  return {};
}

Result<Engine> NewEngineFromConfig(databaseConfig config, std::string_view key,
                                   const DailyScheduler& schedule) {
  // Type comes from the section, else the key it was loaded under, else kMySQL; so a key equal to
  // kPostgres selects Postgres without any type field.
  EngineType type = config.Type;
  if (type.empty()) type = std::string(key);
  if (type.empty()) type = std::string(kMySQL);
  auto kind = KindOf(type);
  if (!kind) return Fail(kind.error());
  // PoolSize 0 means the default; only negatives are refused, before any connection is tried.
  if (config.PoolSize < 0) {
    return Fail(fmt::format("open {} error: invalid poolSize: {}", type, config.PoolSize));
  }
  auto db = sql::Db::Open(config.SQLOptions(*kind));
  if (!db) return Fail(Error(fmt::format("open {} error: {}", type, db.error()), db.error()));
  Engine engine(std::move(*db), std::move(config), type);
  // An engine that fails its ping is closed here, not returned.
  if (auto err = engine.Ping()) {
    (void)engine.Close();  // the ping's failure is the one reported
    return Fail(Error(fmt::format("ping database error: {}", err), err));
  }
  if (engine.Config.AutoMigrate) {
    // The migrations run against the kind just opened, whatever the section says.
    databaseConfig migrate = engine.Config;
    migrate.Type = type;
    if (auto err = Migrate(migrate)) {
      (void)engine.Close();  // the migration's failure is the one reported
      return Fail(Error(fmt::format("migrate database error: {}", err), err));
    }
  }
  // Backups are scheduled only after opening, pinging and any migration all succeeded.
  if (schedule) engine.StartDailyBackup(schedule);
  return engine;
}

Result<Engine> NewEngine(std::string_view key, const platform::config::Loader& loader,
                         const DailyScheduler& schedule) {
  databaseConfig c;
  // Maps each key of the section to its field; a decode error stops before anything is opened.
  Error err = loader.Decode(key, {{"type", &c.Type},
                                  {"username", &c.Username},
                                  {"password", &c.Password},
                                  {"database", &c.Database},
                                  {"host", &c.Host},
                                  {"port", &c.Port},
                                  {"sslMode", &c.SSLMode},
                                  {"showSql", &c.ShowSQL},
                                  {"debug", &c.Debug},
                                  {"autoMigrate", &c.AutoMigrate},
                                  {"migrationPath", &c.MigrationPath},
                                  {"backupPath", &c.BackupPath},
                                  {"poolSize", &c.PoolSize}});
  if (err) return Fail(Error(fmt::format("unmarshal config error: {}", err), err));
  return NewEngineFromConfig(std::move(c), key, schedule);
}

Result<std::string> Engine::LatestBackupPath() const {
  std::error_code ec;
  // The error_code forms return filesystem failures as values instead of throwing.
  fs::directory_iterator it(Config.BackupPath, ec);
  if (ec) return Fail(fmt::format("open {}: {}", Config.BackupPath, ec.message()));
  std::string latest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A symbolic link counts by itself, not by what it points to.
    if (it->symlink_status(ec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (platform::dump::IsPartialDump(name)) continue;
    // Names compare as strings, which sorts DailyBackup's YYYY-MM-DD.sql names by date; a
    // directory with no matching files leaves latest as "".
    latest = std::max(latest, name);
  }
  // ec holds the result of the last increment or status check that ran.
  if (ec) return Fail(fmt::format("read {}: {}", Config.BackupPath, ec.message()));
  return latest;
}

void Engine::DailyBackup() const {
  // Local time, not UTC, sets the date: a backup at 00:30 local time on the 5th ends in -05.sql.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string path = fmt::format("{}/{:04d}-{:02d}-{:02d}.sql", Config.BackupPath,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // A failed backup is only logged; nothing reaches the caller.
  if (auto err = backup(path)) log::Errorf("backup database error: {}", err);
}

void Engine::StartDailyBackup(const DailyScheduler& schedule) const {
  // Without a BackupPath or a scheduler no job is registered.
  if (Config.BackupPath.empty() || !schedule) return;
  // The job holds its own copy: the pool handle and the settings.
  schedule([engine = *this] { engine.DailyBackup(); });
}

sql::Page PaginateWithZero(int64_t page, int64_t page_size) {
  return sql::PaginateWithZero(page, page_size);
}

}  // namespace tools::db
