/*
 * Checks the whole binary's start-up and shutdown from outside, each test in its own Sandbox:
 * version output, command-line exit statuses, the configuration search order, panics when the
 * configuration or the data layer fails, the pid-file lock, the loopback profiling listener and
 * its port conflict, and the handling of SIGTERM, SIGINT and SIGTSTP. Results come from exit
 * statuses, stdout and stderr text, the pid file and /proc.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/sandbox.h"
#include "tests/support/db/db.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/wait.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using support::ReadFile;

// A plain HTTP/1.0 GET; the status line and body.
std::string HttpGet(int port, const std::string& path) {
  // HTTP/1.0 makes the server close after its reply, so the read loop ends at EOF; a refused
  // connection returns an empty string, which the caller treats as not yet listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // A short write is not retried.
    [[maybe_unused]] auto n = ::write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

TEST(StartupTest, VersionLineInUtcPlus8) {
  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  // TZ is passed so the build time is printed in UTC+8, and -version exits before any pid file is
  // written.
  auto p = box.Start({"-version"}, {"TZ=Asia/Shanghai"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), "QuarnRecord version is R08.06.00, build at 2024-09-29 15:06:50\n");
  EXPECT_FALSE(std::filesystem::exists(box.PidFile()));
}

TEST(StartupTest, CommandLineExitStatuses) {
  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  };
  // Help flags exit 0, while an unknown flag or an unparsable boolean value exits 2 with its
  // message on stderr.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "-log string"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
  };
  for (const auto& c : cases) {
    auto p = box.Start(c.args);
    EXPECT_EQ(p->Wait(), c.status) << c.args[0];
    EXPECT_NE(p->Stderr().find(c.in_stderr), std::string::npos) << p->Stderr();
  }
}

TEST(StartupTest, MissingConfigurationPanics) {
  Sandbox box;
  // With no config.yaml written, the run must log an error, a panic log line and the runtime's
  // panic line, and exit 2.
  auto p = box.Start();
  EXPECT_EQ(p->Wait(), 2);
  std::string err = p->Stderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("level=error msg=\".*config.*Not Found"))) << err;
  EXPECT_NE(err.find("level=panic msg=\"load config error: "), std::string::npos) << err;
  EXPECT_NE(err.find("\npanic: load config error: "), std::string::npos) << err;
}

TEST(StartupTest, DataLayerFailurePanicsBeforeTheCommandLine) {
  const std::string data = DataConfig();
  const std::string base = "project:\n  env: test\n";
  // Splitting DataConfig at "redis:\n" yields its mysql and redis halves, so each case breaks just
  // one of them.
  const std::string redis = data.substr(data.find("redis:\n"));
  struct Case {
    std::string config;
    std::string panic;
  };
  // The first case points mysql at port 1 and the second points redis at port 1, each with the
  // marker password that must never appear on stderr.
  const Case cases[] = {
      {base +
           "mysql:\n  host: 127.0.0.1\n  port: 1\n  username: quarn\n  password: "
           "Secret-E2E-77\n" +
           redis,
       "level=panic msg=\"new db client error: open mysql error: "},
      {base + data.substr(0, data.find("redis:\n")) +
           "redis:\n  address: 127.0.0.1:1\n  password: Secret-E2E-77\n",
       "level=panic msg=\"new redis client error: "},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.WriteConfig("config.yaml", c.config);
    auto p = box.Start({"-version"});
    EXPECT_EQ(p->Wait(), 2);
    // The data layer is opened before flags are parsed, so the failure happens before -version can
    // print.
    EXPECT_EQ(p->Stdout(), "");  // the version flag was never read
    EXPECT_NE(p->Stderr().find(c.panic), std::string::npos) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("Secret-E2E-77"), std::string::npos) << p->Stderr();
  }
}

TEST(StartupTest, SearchOrderPrefersEtcQuarn) {
  struct Case {
    bool top_valid, nested_present;
    int status;
  };
  // A broken file in /etc/quarn/tolvane is never read while /etc/quarn has one.
  const Case cases[] = {{true, true, 0}, {false, true, 2}};
  for (const auto& c : cases) {
    Sandbox box;
    box.WriteConfig("config.yaml", c.top_valid ? MinimalConfig() : "a: [unclosed\n");
    if (c.nested_present) box.WriteConfig("tolvane/config.yaml", "b: [broken\n");
    auto p = box.Start({"-version"});
    EXPECT_EQ(p->Wait(), c.status) << p->Stderr();
  }
  // With only the nested file present it is read and the run succeeds, so it serves as the
  // fallback location.
  Sandbox nested_only;
  nested_only.WriteConfig("tolvane/config.yaml", MinimalConfig());
  auto p = nested_only.Start({"-version"});
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST(StartupTest, RunsLocksPidFileAndShutsDownOnSigterm) {
  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  auto first = box.Start();
  ASSERT_TRUE(first->WaitForStderr("program pprof debug listen on 127.0.0.1:28889"))
      << first->Stderr();
  EXPECT_NE(first->Stderr().find("[COMM-PROGRAM] program set loglevel info"), std::string::npos);
  const std::string pid = std::to_string(first->pid());
  EXPECT_EQ(ReadFile(box.PidFile()), pid);

  // The profiling listener answers on loopback.
  std::string page;
  // Up to 30 s: a loaded machine starts the binary slowly.
  for (int i = 0; i < 1500 && page.find("200 OK") == std::string::npos; ++i) {
    page = HttpGet(28889, "/debug/pprof/cmdline");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("tolvane"), std::string::npos);

  // A second instance cannot take the lock and leaves the file alone.
  auto second = box.Start();
  // Failing to take the lock still exits 0 after the normal shutdown line, and the pid file keeps
  // the first pid.
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_NE(second->Stderr().find("level=error msg=\"[COMM-APP] init pid file failed, Resource "
                                  "temporarily unavailable <record app.APP.CreatePid"),
            std::string::npos)
      << second->Stderr();
  EXPECT_NE(second->Stderr().find("[COMM-APP] application QuarnRecord is shutdown"),
            std::string::npos);
  EXPECT_EQ(ReadFile(box.PidFile()), pid);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(first->Stderr().find("level=info msg=\"[COMM-APP] application QuarnRecord is "
                                 "shutdown\""),
            std::string::npos);
  // Shutdown does not remove the pid file.
  EXPECT_EQ(ReadFile(box.PidFile()), pid);  // left on disk
}

TEST(StartupTest, SigintAlsoShutsDown) {
  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  auto p = box.Start({"-log", "error"});
  // Up to 30 s: a loaded machine starts the binary slowly.
  tests::support::WaitUntil([&] { return std::filesystem::exists(box.PidFile()); }, 30s);
  std::this_thread::sleep_for(100ms);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0);
  // At level error the info lines, the level line among them, are filtered; only the data
  // layer's Redis ping answers before the command line is read.
  EXPECT_TRUE(
      std::regex_match(p->Stderr(), std::regex("time=\"[^\"]+\" level=info msg=\"PONG\"\n")))
      << p->Stderr();
}

// SIGTSTP stops the task server taking tasks and nothing else: the process keeps running
// and serving, and SIGTERM still ends it.
TEST(StartupTest, SigtstpOnlyStopsTakingTasks) {
  Sandbox box;
  box.WriteConfig("config.yaml", WebConfig(box) + BusConfig());
  auto p = box.Start();
  ASSERT_EQ(WaitForWeb("/site/login").status, 204) << p->Stderr();
  p->Signal(SIGTSTP);
  ASSERT_TRUE(p->WaitForStderr("level=info msg=\"task watcher takes no new tasks\""))
      << p->Stderr();
  EXPECT_EQ(WaitForWeb("/site/login").status, 204);
  // In /proc/<pid>/stat the state follows ") "; "T" would mean the default SIGTSTP action had
  // stopped the process.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(p->pid()) + "/stat").find(") T "), std::string::npos)
      << "suspended";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

// SIGTSTP is the server's own from its first moments: one that comes while the database still
// opens neither suspends the process nor is lost, and the task server, once there, takes no
// tasks.
TEST(StartupTest, SigtstpWhileTheDatabaseOpensIsKeptForTheTaskServer) {
  const auto db = support::db::ServerFor("mysql");
  // The proxy holds the MySQL connection, so start-up stays blocked opening the database until
  // Release.
  support::TcpProxy proxy(db.host, db.port);
  ASSERT_GT(proxy.port(), 0);
  proxy.Hold();
  Sandbox box;
  std::string config = WebConfig(box) + BusConfig();
  // The only "  port:" line in this configuration is the mysql one, because redis uses an address;
  // the assertion makes sure the replacement finds it.
  const std::string port = fmt::format("\n  port: {}\n", db.port);
  ASSERT_NE(config.find(port), std::string::npos) << config;
  config.replace(config.find(port), port.size(), fmt::format("\n  port: {}\n", proxy.port()));
  box.WriteConfig("config.yaml", config);
  auto p = box.Start();
  ASSERT_TRUE(support::WaitUntil([&] { return proxy.Waiting() > 0; }, 30s)) << p->Stderr();

  p->Signal(SIGTSTP);
  // Gives a default stop action time to take effect if the server had not yet taken over the
  // signal.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(p->pid()) + "/stat").find(") T "), std::string::npos)
      << "suspended";
  proxy.Release();
  ASSERT_EQ(WaitForWeb("/site/login").status, 204) << p->Stderr();
  EXPECT_TRUE(p->WaitForStderr("level=info msg=\"task watcher takes no new tasks\""))
      << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
}

TEST(StartupTest, DebugPortInUseEndsWithStatusOne) {
  // Holding 28889 makes the profiling listener's bind fail, which must end the run with status 1.
  PortHolder hold(28889);
  ASSERT_TRUE(hold.ok());
  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  auto p = box.Start();
  EXPECT_EQ(p->Wait(), 1);
  std::string err = p->Stderr();
  auto listen = err.find("program pprof debug listen on 127.0.0.1:28889");
  auto fatal =
      err.find("level=fatal msg=\"listen tcp 127.0.0.1:28889: bind: address already in use");
  ASSERT_NE(listen, std::string::npos) << err;
  ASSERT_NE(fatal, std::string::npos) << err;
  // The listen line must be logged before the fatal bind error.
  EXPECT_LT(listen, fatal);
}

}  // namespace
}  // namespace tests::e2e
