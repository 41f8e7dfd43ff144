/*
 * Finds the numbered up-files of a directory and applies those newer than the version recorded in
 * the database. Up takes a server lock on one connection through Locked, then Apply creates the
 * bookkeeping table if needed, reads the row with Current and runs each pending file between a
 * dirty and a clean SetVersion. Force takes the same lock and overwrites the row without running
 * anything.
 */
#include "platform/migrate/migrate.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "platform/file/file.h"

namespace platform::migrate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".up.sql";
// A schema script is small; a runaway file is refused unread.
constexpr size_t kMaxScriptSize = 64 << 20;

// "000012_add_index.up.sql" -> 12.
std::optional<int64_t> VersionOf(std::string_view name) {
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  auto underscore = name.find('_');
  if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
  int64_t version = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + underscore, version);
  // The number must end exactly at the first underscore: "x_bad" fails to parse, "12x_a" stops
  // early, and a number too big for int64_t sets ec; from_chars accepts a leading minus, hence the
  // version < 0 check.
  if (ec != std::errc() || end != name.data() + underscore || version < 0) return std::nullopt;
  return version;
}

Error EnsureTable(sql::Executor& db) {
  auto done = db.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations "
      "(version BIGINT NOT NULL PRIMARY KEY, dirty BOOLEAN NOT NULL)");
  return done ? Error() : done.error();
}

// One statement either way, so a crash never leaves the table without its row.
Error SetVersion(sql::Executor& db, bool had_row, int64_t version, bool dirty) {
  auto done = had_row
                  ? db.Exec("UPDATE schema_migrations SET version = ?, dirty = ?", {version, dirty})
                  : db.Exec("INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)",
                            {version, dirty});
  return done ? Error() : done.error();
}

// A server-side lock held by this connection for the run.
Error Lock(sql::Conn& conn) {
  // The lock name carries the database name, so runs against different databases on one server do
  // not wait for each other; GET_LOCK gives 1 only when it got the lock within 60 seconds.
  if (conn.dialect().kind() == sql::Kind::kMySQL) {
    int64_t got = 0;
    auto found =
        conn.QueryRow("SELECT GET_LOCK(CONCAT('schema_migrations.', DATABASE()), 60)", {}, {&got});
    if (!found) return found.error();
    if (got != 1) return Error("timeout waiting for the migration lock");
    return {};
  }
  // Unlock builds the same name expression, so it releases the key taken here.
  auto done =
      conn.Exec("SELECT pg_advisory_lock(hashtext('schema_migrations.' || current_database()))");
  return done ? Error() : done.error();
}

void Unlock(sql::Conn& conn) {
  if (conn.dialect().kind() == sql::Kind::kMySQL) {
    (void)conn.Exec("SELECT RELEASE_LOCK(CONCAT('schema_migrations.', DATABASE()))");
  } else {
    (void)conn.Exec(
        "SELECT pg_advisory_unlock(hashtext('schema_migrations.' || current_database()))");
  }
}

// Runs fn on one connection while it holds the migration lock.
Error Locked(sql::Db& db, const std::function<Error(sql::Conn&)>& fn) {
  return db.WithConn([&](sql::Conn& conn) -> Error {
    // Lock, work and unlock share one connection because these server locks belong to the session
    // that took them.
    if (auto err = Lock(conn)) return err;
    Error err = fn(conn);
    Unlock(conn);
    return err;
  });
}

Error Apply(sql::Conn& conn, const std::vector<Migration>& files) {
  if (auto err = EnsureTable(conn)) return err;
  auto current = Current(conn);
  if (!current) return current.error();
  bool had_row = current->has_value();
  // -1 when there is no row, so a file numbered 0 is still pending.
  int64_t at = had_row ? (*current)->version : -1;
  if (had_row && (*current)->dirty) {
    return Error(fmt::format("Dirty database version {}. Fix and force version.", at));
  }
  for (const Migration& m : files) {
    // Files at or below the recorded version are skipped, so a rerun with no new files applies
    // nothing.
    if (m.version <= at) continue;
    // The script is read before the row is marked, so an unreadable file leaves the version clean.
    auto script = file::ReadFile(m.path.string(), kMaxScriptSize);
    if (!script) return script.error();
    if (auto err = SetVersion(conn, had_row, m.version, true)) return err;
    // The row now exists, so each later SetVersion of this run is an UPDATE.
    had_row = true;
    // Returning here leaves the row dirty at m.version, and every later Apply refuses until Force.
    if (auto err = conn.ExecScript(*script)) {
      return Error(fmt::format("migration {} failed: {}", m.name, err.Message()), err);
    }
    if (auto err = SetVersion(conn, had_row, m.version, false)) return err;
  }
  return {};
}

}  // namespace

Result<std::vector<Migration>> List(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  std::vector<Migration> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    auto version = VersionOf(name);
    if (!version) continue;
    out.push_back({*version, name, it->path()});
  }
  if (ec) return Fail(fmt::format("read {}: {}", dir.string(), ec.message()));
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, equal versions are neighbours, so one pass finds any duplicate.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Fail(fmt::format("duplicate migration version {}: {} and {}", out[i].version,
                              out[i - 1].name, out[i].name));
    }
  }
  return out;
}

Result<std::optional<Version>> Current(sql::Executor& db) {
  Version v;
  auto found =
      db.QueryRow("SELECT version, dirty FROM schema_migrations", {}, {&v.version, &v.dirty});
  if (!found) return Fail(found.error());
  // No row means no file has been applied and nothing forced yet.
  if (!*found) return std::optional<Version>();
  return std::optional<Version>(v);
}

Error Up(sql::Db& db, const fs::path& dir) {
  auto files = List(dir);
  // A bad directory or a duplicate version fails before any connection is locked.
  if (!files) return files.error();
  return Up(db, *files);
}

Error Force(sql::Db& db, int64_t version) {
  return Locked(db, [&](sql::Conn& conn) -> Error {
    // The table is created here too, so Force works on a database no run has touched.
    if (auto err = EnsureTable(conn)) return err;
    auto current = Current(conn);
    if (!current) return current.error();
    return SetVersion(conn, current->has_value(), version, false);
  });
}

Error Up(sql::Db& db, const std::vector<Migration>& files) {
  return Locked(db, [&](sql::Conn& conn) { return Apply(conn, files); });
}

}  // namespace platform::migrate
