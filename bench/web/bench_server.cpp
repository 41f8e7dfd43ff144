// The web API on a port of its own, for wrk: the real WebServer and route
// table, with DIR as both the /upload and the /ftp tree.
//
//   web_bench_server PORT DIR               sessions from the test Redis, audit rows dropped
//   web_bench_server PORT DIR MYSQL_DB      the whole web stack: a Dao on the test MariaDB's
//                                           MYSQL_DB (migrated at start) and the test Redis
//
// The test servers' accounts come from QUARN_MYSQL_* and QUARN_REDIS_*, else from
// /run/quarn-test-services.env (scripts/test-services).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "api/stores.h"
#include "api/testing.h"
#include "api/web_server.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "tools/db/db.h"
#include "tools/db/redis_client.h"

namespace {

class DroppingSink : public api::AuditSink {
 public:
  platform::Error SaveLog(const api::AuditRow&) override { return {}; }
};

std::string setting(const std::string& name, const std::string& fallback) {
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
  std::ifstream in("/run/quarn-test-services.env");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return fallback;
}

[[noreturn]] void fail(const std::string& what, const platform::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT DIR [MYSQL_DB]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  api::WebServerOptions options{
      .host = "127.0.0.1", .port = std::atoi(argv[1]), .upload_root = argv[2], .ftp_root = argv[2]};
  std::unique_ptr<api::WebServer> server;
  if (argc == 3) {
    auto pool = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
    server =
        std::make_unique<api::WebServer>(std::make_shared<api::testing::RedisSessionStore>(pool),
                                         std::make_shared<DroppingSink>(), options);
  } else {
    tools::db::databaseConfig db{.Type = "mysql",
                                 .Username = setting("QUARN_MYSQL_USER", "quarn"),
                                 .Password = setting("QUARN_MYSQL_PASSWORD", ""),
                                 .Database = argv[3],
                                 .Host = setting("QUARN_MYSQL_HOST", "127.0.0.1"),
                                 .Port = std::atoi(setting("QUARN_MYSQL_PORT", "3306").c_str()),
                                 .AutoMigrate = true,
                                 .MigrationPath = QUARN_MYSQL_MIGRATIONS};
    auto engine = tools::db::NewEngineFromConfig(db, "mysql");
    if (!engine) fail("database", engine.error());
    auto redis = tools::db::NewRedisClientFromConfig(
        {.Addr = setting("QUARN_REDIS_ADDRESS", "127.0.0.1:6379"),
         .Password = setting("QUARN_REDIS_PASSWORD", "")});
    if (!redis) fail("redis", redis.error());
    auto queue = std::make_shared<platform::taskqueue::Client>(*redis, "bench:web:");
    auto dao = std::make_shared<internal::dao::Dao>(std::move(*engine), *redis, queue, argv[2]);
    server = std::make_unique<api::WebServer>(
        std::make_shared<api::DaoSessionStore>(dao), std::make_shared<api::DaoAuditSink>(dao),
        std::make_shared<internal::helper::Helper>(dao), options);
  }
  server->Init();
  if (platform::Error err = server->Bind()) fail("listen", err);
  std::printf("listening on 127.0.0.1:%d\n", server->Port());
  std::fflush(stdout);
  server->Serve();
  return 0;
}
