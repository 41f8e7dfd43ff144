/*
 * Sets up the framework's MySQL connection. mysqlInit checks the name, connects to the server
 * without a database to create it, then reconnects with it and stores that connection under mu_.
 * It then runs the upgrades and, when asked, starts a detached dump loop. The upgrade list rejects
 * duplicate numbers or names and applies the steps past the recorded version in number order.
 */
#include "record/system/middleware/db/db.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/dump/dump.h"
#include "platform/text.h"
#include "record/system/tools/datetime.h"
#include "record/system/tools/random.h"
#include "record/system/utils/log/log.h"

namespace record::system::middleware::db {

namespace log = utils::log;
using platform::Error;

namespace {

constexpr std::string_view kTag = "[MIDDLEWARE-DB]";
constexpr size_t kMaxOpenConns = 64;

// The name is spliced into CREATE DATABASE and into the dump's file name.
bool ValidDatabaseName(std::string_view name) {
  // Only letters, digits and underscore pass, so no backtick, slash or dot reaches the statement
  // or the path; "a`; DROP" and "../etc" are both refused.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The steps in the order added; numbers and names are unique.
class upgradeList {
 public:
  void add(UpgradeHandler step, uint32_t number, const std::string& name) {
    for (const Entry& e : entries_) {
      if (e.number == number) {
        // Fatalf ends the process with status 1, as the tests expect, so a duplicate is never
        // stored.
        log::Fatalf("{} upgrade version number {} is exist, version name {}", kTag, number, name);
      }
      if (e.name == name) {
        log::Fatalf("{} upgrade version name {} is exist, version number {}", kTag, name, number);
      }
    }
    entries_.push_back({std::move(step), number, name});
  }

  // Runs the steps past the database's version, lowest number first; a
  // failed step ends the process before the version is recorded.
  void run(Upgrader& upgrader) {
    const uint32_t current = upgrader.GetVersion().first;
    // Sorting here lets steps be registered in any order. For example, steps registered as 3, 1, 2
    // at version 1 run as 2 then 3.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.number < b.number; });
    for (const Entry& e : entries_) {
      if (e.number <= current) continue;
      if (!e.step(e.number, e.name)) {
        log::Fatalf("{} upgrade version {}({}) failed", kTag, e.name, e.number);
      }
      // The version is recorded after each step, so after a later failure a restart resumes past
      // the steps already done.
      if (!upgrader.SetVersion(e.number, e.name)) {
        log::Fatalf("{} update version {}({}) failed", kTag, e.name, e.number);
      }
      log::Infof("{} upgrade version {}({}) success", kTag, e.name, e.number);
    }
  }

 private:
  struct Entry {
    UpgradeHandler step;
    uint32_t number;
    std::string name;
  };
  std::vector<Entry> entries_;
};

}  // namespace

platform::sql::Db* MySQL::Conn() {
  std::lock_guard lock(mu_);
  return conn_.get();
}

platform::Error MySQL::mysqlInit(const std::string& user, const std::string& password,
                                 const std::string& database, bool backup,
                                 const std::shared_ptr<Upgrader>& upgrader) {
  {
    std::lock_guard lock(mu_);
    user_ = user;
    password_ = password;
  }
  const std::string prefix = fmt::format("{} connect to mysql db failed", kTag);
  if (!ValidDatabaseName(database)) {
    Error err(fmt::format("invalid database name {}", platform::Quote(database)));
    log::Errorf("{} init failed, err:{}", kTag, err);
    return err;
  }
  platform::sql::Options o;
  o.kind = platform::sql::Kind::kMySQL;
  o.unix_socket = options_.socket;
  o.user = user;
  o.password = password;
  o.pool_size = kMaxOpenConns;

  // Each open sets o.database and pings, so a bad password or socket shows up here rather than at
  // the first query.
  auto open = [&](const std::string& name) -> platform::Result<platform::sql::Db> {
    o.database = name;
    auto db = platform::sql::Db::Open(o);
    if (!db) return db;
    if (Error err = db->Ping()) return platform::Fail(err);
    return db;
  };

  // The empty name connects to the server alone, because the target database may not exist yet.
  auto server = open("");
  if (!server) {
    log::Errorf("{}, err:{}", prefix, server.error());
    return server.error();
  }
  log::Infof("{} connect to mysql db success", kTag);
  if (auto done = server->Exec(fmt::format("CREATE DATABASE IF NOT EXISTS `{}` DEFAULT CHARACTER "
                                           "SET `utf8` COLLATE `utf8_general_ci`",
                                           database));
      !done) {
    // A failed CREATE is only logged; if the database really is missing, the open below fails and
    // returns its error.
    log::Warnf("{} init create database {} with user {} failed, {}", kTag, database, user,
               done.error());
  }
  if (Error err = server->Close()) {
    log::Errorf("{} init close mysql failed, err:{}", kTag, err);
    return err;
  }
  auto db = open(database);
  if (!db) {
    log::Errorf("{}, err:{}", prefix, db.error());
    return db.error();
  }
  {
    std::lock_guard lock(mu_);
    // The connection is stored before the upgrades run, so steps can reach the new database
    // through Conn().
    conn_ = std::make_unique<platform::sql::Db>(std::move(*db));
  }
  if (upgrader) Upgrade(*upgrader);
  // The thread captures this and loops for ever, so the MySQL object must outlive it, as Default's
  // never-freed instance does.
  if (backup) std::thread([this, database] { mysqlBackup(database); }).detach();
  return {};
}

std::chrono::system_clock::time_point NextBackupTime(std::chrono::system_clock::time_point now,
                                                     int hour) {
  // The text for now plus 24 hours has its hour characters at offsets 11 and 12 replaced by '0'
  // and the digit. For hour 5, " 15:06:50" becomes " 05:06:50". Because the hour is written as one
  // digit, this holds only for 0 to 9.
  std::string text = tools::GetDatetimeStr(now + std::chrono::hours(24));
  text[11] = '0';
  text[12] = static_cast<char>('0' + hour);
  auto next = tools::FormatDateTimeStr(text);
  // The text is one that GetDatetimeStr wrote: it always reads back.
  return next.value_or(now + std::chrono::hours(24));
}

void MySQL::mysqlBackup(const std::string& database) {
  for (;;) {
    // Each day draws a fresh hour unless the options fix one.
    const int hour = options_.backup_hour ? options_.backup_hour() : tools::RandInt(9);
    const auto next = NextBackupTime(std::chrono::system_clock::now(), hour);
    log::Infof("{} next backup will be done at {}", kTag, tools::GetDatetimeStr(next));
    std::this_thread::sleep_until(next);
    // Two days' dumps are 24 hours apart: this one is over long before the next.
    mysqlDump(database);
  }
}

void MySQL::mysqlDump(const std::string& database) {
  const std::string target = fmt::format("{}/{}_backup.sql", options_.backup_dir, database);
  log::Debugf("{} backup {} start, store file is {}", kTag, database, target);
  // Only a missing file is not an error; other failures are logged and the dump still runs.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    log::Errorf("{} shell run failed ({}), {}", kTag, "rm -f " + target, std::strerror(errno));
  }
  std::string user, password;
  {
    // The credentials are copied under the lock so that a concurrent mysqlInit cannot change them
    // mid-dump.
    std::lock_guard lock(mu_);
    user = user_;
    password = password_;
  }
  std::string command;
  if (Error err = platform::dump::MysqlDump(options_.dump_program, password,
                                            {"-h", "localhost", "-u", user, "-R", database}, target,
                                            &command)) {
    log::Errorf("{} shell run failed ({}), {}", kTag, command, err);
    return;
  }
  log::Infof("{} backup {} stored success", kTag, database);
}

void Upgrade(Upgrader& upgrader) {
  upgradeList list;
  upgrader.InitUpgradeScript(
      [&list](UpgradeHandler step, uint32_t number, const std::string& name) {
        list.add(std::move(step), number, name);
      });
  list.run(upgrader);
}

MySQL& Default() {
  static auto* m = new MySQL();
  return *m;
}

platform::Error Init(const Conf& conf) {
  MySQL& m = Default();
  // A stored connection means set-up has already succeeded; a failed attempt leaves it null, so
  // Init tries again.
  if (m.Conn() != nullptr) return {};
  return m.mysqlInit(conf.Username, conf.Password, conf.Database, conf.Backup, conf.Upgrade);
}

}  // namespace record::system::middleware::db
