// Databases for tests, on the real servers of scripts/test-services.
//
// Every data-layer suite runs against both engines from one parameterised
// suite:
//
//   class DeviceTest : public tests::support::db::DbTest {};
//   TEST_P(DeviceTest, Upsert) { auto& db = engine(); ... }
//   QUARN_DB_ENGINES(DeviceTest);
//
// Each test gets a database of its own, freshly created (and migrated from
// migrations/<engine> unless the suite says otherwise) and dropped at the
// end, so tests run in parallel. Connection values come from QUARN_PG_* and
// QUARN_MYSQL_* (HOST, PORT, USER, PASSWORD), defaulting to test-services'.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/sql/sql.h"
#include "tools/db/db.h"

namespace tests::support::db {

// The server account of one engine ("mysql" or "postgres").
struct Server {
  platform::sql::Kind kind;
  std::string host;
  int port;
  std::string user;
  std::string password;
};
Server ServerFor(const std::string& engine);

// The migrations of the repository for an engine.
std::filesystem::path MigrationsDir(const std::string& engine);

// A database of its own on one server; dropped by the destructor.
class Database {
 public:
  // Creates it (failing the test on error); migrate runs the migrations of
  // schema (the repository's when empty) into it.
  Database(const std::string& engine, bool migrate, std::filesystem::path schema = {});
  // The same on a server of the caller's (a private one the test may stop).
  Database(Server server, bool migrate, std::filesystem::path schema = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& engine() const { return engine_; }
  const std::string& name() const { return name_; }
  const Server& server() const { return server_; }

  // The section a configuration file would hold for this database.
  tools::db::databaseConfig Config() const;
  platform::sql::Options Options() const;

  // An Engine on it, opened once.
  tools::db::Engine& engine_handle();

  // A pool on the server without a database, for administrative statements.
  platform::sql::Db& admin();

 private:
  std::string engine_;
  Server server_;
  std::string name_;
  platform::sql::Db admin_;
  std::unique_ptr<tools::db::Engine> engine_handle_;
};

// The parameterised fixture: GetParam() is the engine.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Suites that test the migrations themselves start from an empty database.
  virtual bool Migrated() const { return true; }
  // The migrations a migrated database gets: the repository's for the
  // engine when empty. The platform's own suites name a schema of their own.
  virtual std::filesystem::path Schema() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  Database& database() { return *database_; }
  tools::db::Engine& engine() { return database_->engine_handle(); }
  bool mysql() const { return GetParam() == "mysql"; }

 private:
  std::unique_ptr<Database> database_;
};

std::string EngineName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace tests::support::db

#define QUARN_DB_ENGINES(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::Values("mysql", "postgres"), \
                           ::tests::support::db::EngineName)
