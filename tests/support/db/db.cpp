/*
 * Gives each test a throwaway database on a real MySQL or PostgreSQL server. ServerFor reads
 * connection values from the environment. The Database constructor opens an admin pool, creates a
 * uniquely named database and can migrate it. The destructor closes any Engine it opened and then
 * drops the database. Config feeds both the sql options and the Engine, so they all target the
 * same name, and DbTest builds a fresh Database in SetUp and destroys it in TearDown.
 */
#include "tests/support/db/db.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/random/random.h"

namespace tests::support::db {

namespace sql = platform::sql;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both fall back, so exporting an empty value never gives an
  // empty host, port or account.
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Only [a-z0-9_]: the name is spliced into CREATE/DROP DATABASE.
std::string FreshName() {
  // The pid keeps parallel test processes apart, and the random hex suffix keeps one process's
  // databases apart.
  return fmt::format("quarn_t{}_{}", ::getpid(), platform::random::Hex(6).value());
}

}  // namespace

Server ServerFor(const std::string& engine) {
  if (engine == "mysql") {
    return {sql::Kind::kMySQL, Env("QUARN_MYSQL_HOST", "127.0.0.1"),
            std::atoi(Env("QUARN_MYSQL_PORT", "3306").c_str()), Env("QUARN_MYSQL_USER", "quarn"),
            Env("QUARN_MYSQL_PASSWORD", "quarn_test")};
  }
  if (engine == "postgres") {
    return {sql::Kind::kPostgres, Env("QUARN_PG_HOST", "127.0.0.1"),
            std::atoi(Env("QUARN_PG_PORT", "5432").c_str()), Env("QUARN_PG_USER", "quarn"),
            Env("QUARN_PG_PASSWORD", "quarn_test")};
  }
  // Only the exact names "mysql" and "postgres" are known; anything else, including other letter
  // case, throws.
  throw std::invalid_argument("no such engine: " + engine);
}

std::filesystem::path MigrationsDir(const std::string& engine) {
  return std::filesystem::path(QUARN_MIGRATIONS_DIR) / engine;
}

Database::Database(const std::string& engine, bool migrate, std::filesystem::path schema)
    : Database(ServerFor(engine), migrate, std::move(schema)) {}

Database::Database(Server server, bool migrate, std::filesystem::path schema)
    : engine_(server.kind == sql::Kind::kMySQL ? "mysql" : "postgres"),
      server_(std::move(server)),
      name_(FreshName()) {
  const std::string& engine = engine_;
  sql::Options admin = Options();
  // PostgreSQL always connects to some database; every role may use this one.
  admin.database = server_.kind == sql::Kind::kPostgres ? "postgres" : "";
  admin.pool_size = 2;
  auto db = sql::Db::Open(admin);
  if (!db) {
    throw std::runtime_error(fmt::format("{} at {}:{} (run scripts/test-services): {}", engine,
                                         server_.host, server_.port, db.error()));
  }
  admin_ = std::move(*db);
  // MySQL is given utf8mb4 explicitly, while PostgreSQL takes the server's default encoding.
  std::string create = server_.kind == sql::Kind::kMySQL
                           ? fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", name_)
                           : fmt::format("CREATE DATABASE {}", name_);
  if (auto done = admin_.Exec(create); !done) {
    throw std::runtime_error(fmt::format("create database {}: {}", name_, done.error()));
  }
  if (migrate) {
    auto config = Config();
    // A custom schema directory holds one subdirectory per engine: schema "x" on postgres migrates
    // from x/postgres.
    config.MigrationPath = (schema.empty() ? MigrationsDir(engine) : schema / engine).string();
    if (auto err = tools::db::Migrate(config)) {
      throw std::runtime_error(fmt::format("migrate {}: {}", name_, err));
    }
  }
}

Database::~Database() {
  // The database is dropped next: a failed close leaves nothing behind.
  if (engine_handle_) (void)engine_handle_->Close();
  if (!admin_.IsOpen()) return;
  std::string drop = server_.kind == sql::Kind::kMySQL
                         ? fmt::format("DROP DATABASE IF EXISTS {}", name_)
                         : fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_);
  if (auto done = admin_.Exec(drop); !done) {
    // A destructor must not throw, so a failed drop is recorded as a test failure instead.
    ADD_FAILURE() << "drop database " << name_ << ": " << done.error().Message();
  }
  (void)admin_.Close();  // likewise
}

tools::db::databaseConfig Database::Config() const {
  tools::db::databaseConfig c;
  c.Type = engine_;
  c.Username = server_.user;
  c.Password = server_.password;
  c.Database = name_;
  c.Host = server_.host;
  c.Port = server_.port;
  return c;
}

sql::Options Database::Options() const { return Config().SQLOptions(server_.kind); }

tools::db::Engine& Database::engine_handle() {
  // The Engine is opened on first use and kept, so every call returns the same one; if opening
  // fails it throws and the next call tries again.
  if (!engine_handle_) {
    auto engine = tools::db::NewEngineFromConfig(Config(), engine_);
    if (!engine) throw std::runtime_error(fmt::format("open {}: {}", name_, engine.error()));
    engine_handle_ = std::make_unique<tools::db::Engine>(std::move(*engine));
  }
  return *engine_handle_;
}

sql::Db& Database::admin() { return admin_; }

void DbTest::SetUp() { database_ = std::make_unique<Database>(GetParam(), Migrated(), Schema()); }

void DbTest::TearDown() { database_.reset(); }

std::string EngineName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace tests::support::db
