/*
 * Tests NewRedisClient against the Redis test server from platform::redis::testing, with each
 * config written to a temporary config.yaml. The tests check that db reaches the pool and that the
 * PONG reply is the only log line, and that an empty address reaches port 6379 locally. A wrong
 * password or a closed port must fail with one error line and no password in the log or the error.
 */
#include "tools/db/redis_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/redis/testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace tools::db {
namespace {

// Each call reads a fresh directory, so no section of another test mixes in. The directory lives
// until NewRedisClient has returned.
platform::Result<std::shared_ptr<RedisClient>> FromYaml(const std::string& yaml) {
  tests::support::TempDir dir("redis_config_");
  std::ofstream(dir.path() / "config.yaml") << yaml;
  platform::config::Loader loader;
  loader.AddConfigPath(dir.path().string());
  if (auto err = loader.Read()) throw std::runtime_error(err.Message());
  return NewRedisClient("redis", loader);
}

std::string Section(const std::string& address, const std::string& password, int db = 0) {
  return fmt::format("redis:\n  address: \"{}\"\n  password: \"{}\"\n  db: {}\n", address, password,
                     db);
}

TEST(NewRedisClientTest, ConnectsWithTheSectionAndLogsThePong) {
  const auto server = platform::redis::testing::ServerOptions();
  tests::support::LogCapture log;
  auto client = FromYaml(Section(server.address, server.password, 3));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->options().db, 3);
  EXPECT_TRUE((*client)->Ping());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("level=info msg=\"PONG\""), std::string::npos) << log.Lines()[0];
}

TEST(NewRedisClientTest, EmptyAddressIsTheLocalDefaultPort) {
  const auto server = platform::redis::testing::ServerOptions();
  if (server.address != "127.0.0.1:6379" && server.address != "localhost:6379") {
    GTEST_SKIP() << "the test server is not on port 6379";
  }
  auto client = FromYaml(Section("", server.password));
  EXPECT_TRUE(client) << client.error().Message();
}

TEST(NewRedisClientTest, FailuresAreLoggedAndNeverShowThePassword) {
  const auto server = platform::redis::testing::ServerOptions();
  const std::string wrong = "Wrong-Redis-Pass-31";
  // Port 1 on the local host is one where no server is expected, so the first ping fails on
  // connecting rather than on login.
  for (const auto& yaml : {Section(server.address, wrong), Section("127.0.0.1:1", wrong)}) {
    tests::support::LogCapture log;
    auto client = FromYaml(yaml);
    ASSERT_FALSE(client) << yaml;
    const std::string& text = client.error().Message();
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    // The first ping's error, logged and returned as it stands.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("level=error"), std::string::npos);
    EXPECT_EQ(log.Lines()[0].find(wrong), std::string::npos);
    // The message must not start with the second ping's wrapper, which shows the first failure was
    // returned as it stands.
    EXPECT_EQ(text.rfind("ping redis error", 0), std::string::npos) << text;
  }

  // A db that is not a number fails while decoding, before any ping.
  auto bad = FromYaml("redis:\n  db: first\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("unmarshal config error: ", 0), 0u)
      << bad.error().Message();
}

}  // namespace
}  // namespace tools::db
