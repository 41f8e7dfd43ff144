// The web server's /ftp tree on its own, for the download benchmark: the
// real WebServer and route table, sessions from the test Redis, audit rows
// dropped, no database (a user who sees every course needs none).
//
//   download_bench_server PORT FTP_DIR
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/testing.h"
#include "api/web_server.h"
#include "platform/redis/testing.h"

namespace {

class DroppingSink : public api::AuditSink {
 public:
  platform::Error SaveLog(const api::AuditRow&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT FTP_DIR\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto pool = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
  api::WebServer server(std::make_shared<api::testing::RedisSessionStore>(pool),
                        std::make_shared<DroppingSink>(),
                        api::WebServerOptions{.host = "127.0.0.1",
                                              .port = std::atoi(argv[1]),
                                              .upload_root = argv[2],
                                              .ftp_root = argv[2]});
  server.Init();
  if (platform::Error err = server.Bind()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);
  server.Serve();
  return 0;
}
