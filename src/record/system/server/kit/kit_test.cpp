#include "record/system/server/kit/kit.h"

#include <gtest/gtest.h>

namespace record::system::server::kit {
namespace {

TEST(ServTypeTest, ValidOnlyForTheKitsKinds) {
  for (const char* kind : {"net-tcp", "net-udp", "web-api", "simple-tls", "web-socket",
                           "simple-http", "file-watcher"}) {
    EXPECT_TRUE(ServType(kind).Valid()) << kind;
  }
  // The program's own bus and task services name kinds the kit does not know.
  for (const char* kind : {"mqtt-client", "task-watcher", "", "Web-API", "web-api "}) {
    EXPECT_FALSE(ServType(kind).Valid()) << kind;
  }
}

}  // namespace
}  // namespace record::system::server::kit
