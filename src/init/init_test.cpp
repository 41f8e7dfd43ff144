/*
 * Tests loadConfig and Init: finding config.yaml in the first directory that holds it, environment
 * overrides, live reload after a rewrite, logging of a read error, and Init's panic exit. The
 * first test uses the process-wide loader, so it skips if something already loaded it. The death
 * test runs Init in a child process so that the global loader stays unused.
 */
#include "init/init.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"

#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace init {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace log = platform::log;

// A temporary directory prefixed "init_", with helpers for its path as text and for the
// config.yaml inside it.
struct TempDir : tests::support::TempDir {
  TempDir() : tests::support::TempDir("init_") {}
  std::string str() const { return path().string(); }
  fs::path File() const { return path() / "config.yaml"; }
};

using tests::support::LogCapture;

// The entry without its time stamp: `level=... msg="..."`.
std::string Entry(log::Level level, std::string_view message) {
  std::string line = log::FormatLine("", level, message);
  return line.substr(line.find("level="));
}

// Cuts off whatever comes before "level=", so the time stamp of a captured line takes no part in
// comparisons.
std::string WithoutTime(const std::string& line) { return line.substr(line.find("level=")); }

TEST(InitTest, LoadConfigReadsWatchesAndTurnsOnTheEnvironment) {
  auto& config = platform::config::Global();
  if (!config.ConfigFile().empty()) GTEST_SKIP() << "the global loader was used in this process";
  TempDir empty, dir;
  std::ofstream(dir.File()) << "mqtt:\n  broker: file-broker\n  port: 1883\n";
  // The empty directory comes first, so finding the file in dir shows that later directories are
  // searched too.
  ASSERT_FALSE(loadConfig({empty.str(), dir.str()}));
  EXPECT_EQ(config.ConfigFile(), dir.File());
  EXPECT_EQ(config.GetString("mqtt.broker"), "file-broker");
  ::setenv("MQTT.BROKER", "env-broker", 1);
  EXPECT_EQ(config.GetString("mqtt.broker"), "env-broker");
  ::unsetenv("MQTT.BROKER");

  std::ofstream(dir.File()) << "mqtt:\n  port: 1884\n";
  // The watch picks up the rewrite asynchronously, so this polls for up to ten seconds.
  tests::support::WaitUntil([&] { return config.GetInt("mqtt.port") == 1884; }, 10s);
  EXPECT_EQ(config.GetInt("mqtt.port"), 1884);
}

TEST(InitTest, LoadConfigLogsAndReturnsTheReadError) {
  TempDir a, b;
  LogCapture logs;
  platform::config::Loader loader;
  platform::Error err = loadConfig(loader, {a.str(), b.str()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            fmt::format("Config File \"config\" Not Found in \"[{} {}]\"", a.str(), b.str()));
  auto lines = logs.Lines();
  // Exactly one entry is logged, at error level, carrying the same message as the returned error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), Entry(log::Level::kError, err.Message()));
}

// Runs in a fresh process: the global loader keeps the first file it finds.
TEST(InitDeathTest, InitPanicsWithoutAConfigFile) {
  for (const char* p : {"/etc/quarn/config.yaml", "/etc/quarn/tolvane/config.yaml"}) {
    if (fs::exists(p)) GTEST_SKIP() << p << " exists on this machine";
  }
  // The threadsafe style re-executes the test binary for the child, which suits a parent that has
  // other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The escaped quotes of a log entry; "." stands for the brackets.
  const std::string not_found =
      R"(Config File \\"config\\" Not Found in \\"./etc/quarn /etc/quarn/tolvane.\\")";
  EXPECT_EXIT(
      {
        log::InstallCrashHandler();
        // gtest would catch it on this thread.
        std::thread([] { Init(); }).join();
      },
      testing::ExitedWithCode(2),
      "level=error msg=\"" + not_found + "\"\n.*level=panic msg=\"load config error: " + not_found);
}

}  // namespace
}  // namespace init
