// The web API's HTTP layer on its own, for wrk: the real WebServer and route
// table, sessions read from the test Redis, audit rows dropped. It serves
// what the route table serves, with DIR as both the /upload and the /ftp
// tree (the download benchmark uses it too).
//
//   web_bench_server PORT DIR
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
    std::fprintf(stderr, "usage: %s PORT DIR\n", argv[0]);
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
