// The framework's MySQL middleware, for programs that let the framework own
// their database: it connects to the local server over its Unix socket,
// creates the database when missing, runs the program's numbered upgrade
// steps once each, and can dump the database every day at a random hour
// between 00 and 08.
//
// The runner sets it up when its settings carry these settings; this server
// gives none (its database is the data layer's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/sql/sql.h"

namespace record::system::middleware::db {

using DateBaseType = std::string;

// One upgrade step; false stops the process.
using UpgradeHandler = std::function<bool(uint32_t number, const std::string& name)>;
using UpgradeAddHandler =
    std::function<void(UpgradeHandler step, uint32_t number, const std::string& name)>;

// The program's side of the upgrades.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // The version the database is at.
  virtual std::pair<uint32_t, std::string> GetVersion() = 0;
  // Registers the steps, calling add once per step.
  virtual void InitUpgradeScript(const UpgradeAddHandler& add) = 0;
  // Records that the database is now at this version.
  virtual bool SetVersion(uint32_t number, const std::string& name) = 0;
};

// The framework database settings of the runner.
struct Conf {
  DateBaseType Type{};  // not used
  std::string Username{};
  std::string Password{};
  std::string Database{};  // [A-Za-z0-9_], 1 to 64 characters
  bool Backup = false;     // the daily dump
  std::shared_ptr<Upgrader> Upgrade{};
};

struct Options {
  std::string socket = "/var/run/mysqld/mysqld.sock";
  // Dumps go to <backup_dir>/<database>_backup.sql.
  std::string backup_dir = "/home";
  std::string dump_program = "mysqldump";
  // The backup hour, 0 to 8.
  std::function<int()> backup_hour = nullptr;
};

class MySQL {
 public:
  explicit MySQL(Options options = {}) : options_(std::move(options)) {}

  // Connects, creates the database when missing, makes the connection with
  // it the framework connection, runs the upgrades and, with backup, starts
  // the daily dump. Connection failures are logged and returned; a
  // duplicate or failed upgrade step ends the process (status 1).
  platform::Error mysqlInit(const std::string& user, const std::string& password,
                            const std::string& database, bool backup,
                            const std::shared_ptr<Upgrader>& upgrader);

  // Dumps database into its file, removing an older one first; failures
  // are logged.
  void mysqlDump(const std::string& database);

  // The framework connection, or null before set-up.
  platform::sql::Db* Conn();

 private:
  void mysqlBackup(const std::string& database);

  Options options_;
  std::mutex mu_;  // guards user_, password_ and conn_
  std::string user_, password_;
  std::unique_ptr<platform::sql::Db> conn_;
};

// Sets up the process's middleware once: when a framework connection exists
// already, returns success at once.
platform::Error Init(const Conf& conf);

// The process's middleware.
MySQL& Default();

// Lets the upgrader register its steps and runs those past the database's
// version, lowest number first, recording each. A duplicate number or name,
// a failed step or a version that cannot be recorded ends the process
// (status 1) before any later step runs.
void Upgrade(Upgrader& upgrader);

// When the next daily dump runs: 24 hours after now, local time, with the
// hour replaced by hour (0 to 8).
std::chrono::system_clock::time_point NextBackupTime(std::chrono::system_clock::time_point now,
                                                     int hour);

}  // namespace record::system::middleware::db
