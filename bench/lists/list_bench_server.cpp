// The web server with its Helper and Dao on a MariaDB database of its own,
// for bench/lists/run: the real WebServer and route table, sessions in the
// test Redis, the list routes served from the database the script fills.
// Prints "database NAME" and then "listening on 127.0.0.1:PORT"; drops the
// database on SIGINT or SIGTERM.
//
//   list_bench_server PORT
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/stores.h"
#include "api/web_server.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/log/log.h"
#include "platform/redis/testing.h"
#include "platform/taskqueue/taskqueue.h"
#include "platform/workerpool/pool.h"
#include "tests/support/db/db.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The signals go to the waiting thread below, which stops the server so
  // that the database is dropped on the way out.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  platform::log::SetLevel(platform::log::Level::kWarning);

  tests::support::db::Database database("mysql", true);
  std::printf("database %s\n", database.name().c_str());
  std::fflush(stdout);

  namespace rt = platform::redis::testing;
  auto redis = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
  const std::string ns = rt::UniquePrefix("list_bench");
  auto dao = std::make_shared<internal::dao::Dao>(
      database.engine_handle(), redis, std::make_shared<platform::taskqueue::Client>(redis, ns),
      "/var/tmp/list-bench-ftp");
  auto helper = std::make_shared<internal::helper::Helper>(
      dao, internal::helper::HelperOptions{
               .pool = std::make_shared<platform::workerpool::Pool>(
                   internal::helper::kFanOutThreads, "fan-out"),
               .ftp = internal::util::FTPPath("/var/tmp/list-bench-ftp", "/ftp")});
  api::WebServer server(std::make_shared<api::DaoSessionStore>(dao),
                        std::make_shared<api::DaoAuditSink>(dao), helper,
                        api::WebServerOptions{.host = "127.0.0.1",
                                              .port = std::atoi(argv[1]),
                                              .upload_root = "/var/tmp/list-bench-ftp",
                                              .ftp_root = "/var/tmp/list-bench-ftp"});
  server.Init();
  if (platform::Error err = server.Bind()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
  });
  server.Serve();
  stopper.join();
  rt::DeleteKeys(*redis, ns);
  return 0;
}
