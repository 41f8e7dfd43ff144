/*
 * Tests APP and StopWithin. Most cases run the runner inside a death test's child process, because
 * Init installs process-wide signal handlers, Fatalf exits, and the pid-file and profiler guards
 * fire once per process. The parent then matches the child's exit code and the log lines on its
 * stderr. Inside a child, Check turns a failed condition into exit status 3. FakeService records
 * whether Init and Run were called and can run a hook in either. Each test gets its own temporary
 * directory for the pid file.
 */
#include "record/system/app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "record/system/middleware/auth/auth.h"
#include "record/system/middleware/mqtt/mqtt.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace record::system::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hooks run inside Init and Run, so a test can signal or stop the runner from those points.
// The flags are atomic because Run is called on a detached thread.
struct FakeService : Service {
  FakeService(std::string name, bool init_ok = true) : name(std::move(name)), init_ok(init_ok) {}
  bool Init() override {
    inited = true;
    if (on_init) on_init();
    return init_ok;
  }
  std::string Name() override { return name; }
  void Run() override {
    ran = true;
    if (on_run) on_run();
  }
  std::string name;
  bool init_ok;
  std::atomic<bool> inited{false}, ran{false};
  std::function<void()> on_init, on_run;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name, so separate test processes and tests never share a pid
    // file. Any leftovers are removed first.
    dir =
        fs::temp_directory_path() / ("app_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    pid_file = dir / "tolvane.pid";
    conf = config::New("QuarnRecord", "Quarn\n录播", pid_file.string(), "./config/config.yaml");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the runner to its end in the child of a death test; a failed
  // expectation in there shows as exit status 3.
  static void Check(bool ok) {
    // _exit skips destructors and gtest's own reporting in the child, so the exit code is the only
    // result the parent sees.
    if (!ok) ::_exit(3);
  }

  fs::path dir, pid_file;
  config::Conf conf;
};

TEST_F(AppTest, InitAndRunFollowRegistrationOrderNotIdOrder) {
  // The pattern needs every init line before any running line, both in registration order 4, 1, 0,
  // 6, then the zero-port warning and then the shutdown line.
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "R08.06.00", "1727593610", "", &conf);
        for (int id : {4, 1, 0, 6}) {
          app.RegSrv(id, std::make_shared<FakeService>("svc" + std::to_string(id)));
        }
        auto last = std::dynamic_pointer_cast<FakeService>(app.GetSrv(6));
        std::thread([&] {
          // Stops the runner once the last service has run. Every init and running line is logged
          // before Run's wait, so stopping here cannot cut any of them off.
          tests::support::WaitUntil([&] { return last->ran.load(); }, std::chrono::hours(1));
          app.PostStop();
        }).detach();
        app.Run();
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      "model 4 - svc4 init success(.|\n)*model 1 - svc1 init success(.|\n)*"
      "model 0 - svc0 init success(.|\n)*model 6 - svc6 init success(.|\n)*"
      "model 4 - svc4 is running now(.|\n)*model 1 - svc1 is running now(.|\n)*"
      "model 0 - svc0 is running now(.|\n)*model 6 - svc6 is running now(.|\n)*"
      "\\[COMM-APP\\] init pprof failed, pprof debug port is zero <record app\\.APP\\.debug "
      "[0-9]+>(.|\n)*\\[COMM-APP\\] application QuarnRecord is shutdown");
}

TEST_F(AppTest, ServiceIdRange) {
  APP app;
  app.Init("QuarnRecord", "", "", "", &conf);
  // 127 is the highest id accepted.
  app.RegSrv(127, std::make_shared<FakeService>("top"));
  EXPECT_NE(app.GetSrv(127), nullptr);
  // The doubled space comes from the format string's own trailing space, which comes before the
  // log's location tag.
  EXPECT_EXIT(app.RegSrv(128, std::make_shared<FakeService>("x")), testing::ExitedWithCode(1),
              "register service failed, max service id 128, but now id is 128  <record "
              "app\\.APP\\.RegSrv [0-9]+>");
  EXPECT_EXIT(app.RegSrv(127, std::make_shared<FakeService>("y")), testing::ExitedWithCode(1),
              "register service failed, service id 127 is exist");
}

TEST_F(AppTest, LoginTokensAndTheFrameworkClientStartOnlyWhenAsked) {
  // A process of its own: the token table and the client registry are process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the child as a fresh run of the test binary. The first runner, with
  // auth and MQTT off, must leave both unset. Enabling them on the shared conf makes only the
  // second runner's Init create the token table and the client named default.
  EXPECT_EXIT(
      {
        APP off;
        off.Init("QuarnRecord", "", "", "", &conf);
        Check(middleware::auth::Users() == nullptr && middleware::mqtt::DefaultClient() == nullptr);
        middleware::mqtt::Config mqtt;
        mqtt.SetOpts = [](middleware::mqtt::ClientOptions o) {
          // Nothing listens on this loopback port, so the client is created but never connects.
          o.Brokers = {"tcp://127.0.0.1:1"};  // nothing listens: it only keeps trying
          return o;
        };
        conf.UseAuth().UseMQTT(mqtt);
        APP on;
        on.Init("QuarnRecord", "", "", "", &conf);
        Check(middleware::auth::Users() != nullptr && middleware::auth::Users()->cleaners() == 1);
        Check(middleware::mqtt::DefaultClient() != nullptr &&
              middleware::mqtt::DefaultClient()->Name() == "default");
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(AppTest, AFrameworkDatabaseThatCannotBeSetUpIsFatal) {
  // An invalid database name makes db::Init return an error, which Init turns into a fatal exit
  // with code 1. The pattern escapes the quotes around the name.
  conf.UseDB({.Username = "quarn", .Database = "no/such"});
  EXPECT_EXIT(
      APP().Init("QuarnRecord", "", "", "", &conf), testing::ExitedWithCode(1),
      "\\[COMM-APP\\] invalid database name \\\\\"no/such\\\\\" <record app\\.APP\\.Init [0-9]+>");
}

TEST_F(AppTest, RunOrInitWithoutSettingsIsFatal) {
  // Run checks that Init was done before it touches any settings.
  EXPECT_EXIT(APP().Run(), testing::ExitedWithCode(1), "application not initialized");
  EXPECT_EXIT(APP().Init("x", "", "", "", nullptr), testing::ExitedWithCode(1),
              "application config is nil");
}

TEST_F(AppTest, FailingInitStopsStartUpWithoutPidFile) {
  // Registration order 4, 1, 0 puts bad second. So a is initialised, after never is, and nothing
  // runs. The short-circuit in Run skips CreatePid, so no pid file appears. Run still returns
  // because the failure posts its own stop.
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "", "", "", &conf);
        auto a = std::make_shared<FakeService>("a");
        auto bad = std::make_shared<FakeService>("bad", false);
        auto after = std::make_shared<FakeService>("after");
        app.RegSrv(4, a);
        app.RegSrv(1, bad);
        app.RegSrv(0, after);
        app.Run();
        Check(a->inited && !a->ran && !after->inited && !after->ran);
        Check(!fs::exists(pid_file));
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      "model 1 - bad init failed <record app\\.APP\\.servicesInit [0-9]+>(.|\n)*"
      "application QuarnRecord is shutdown");
}

// The entry stops its services after the wait, and a second instance must not start beside
// work still ending: the lock holds through the stop step and goes last.
TEST_F(AppTest, PidFileHoldsThePidIsLockedThroughTheStopStepAndStays) {
  // The service sends SIGTERM to its own process from its Run. The handler's byte ends the wait,
  // and the stop step then finds the pid file still locked.
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "", "", "", &conf);
        auto svc = std::make_shared<FakeService>("svc");
        svc->on_run = [] { ::kill(::getpid(), SIGTERM); };
        app.RegSrv(4, svc);
        bool stopped = false;
        app.Run([&] {
          // A separate FileLock opens the file again, so it competes with the runner's lock and
          // must be refused.
          FileLock other(pid_file.string());
          Check(!other.Lock().ok());
          fprintf(stderr, "services stopped\n");
          stopped = true;
        });
        Check(stopped);
        Check(ReadFile(pid_file) == std::to_string(::getpid()));
        // The lock was released at shutdown.
        FileLock again(pid_file.string());
        Check(again.Lock().ok());
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      "program write pid number \\([0-9]+\\) into file \\( .*tolvane"
      "\\.pid \\) success(.|\n)*services stopped\n(.|\n)*application QuarnRecord is shutdown");
}

TEST_F(AppTest, SecondInstanceLeavesTheHoldersPidFile) {
  { std::ofstream(pid_file) << "999"; }
  // The parent holds an exclusive flock, as a running instance would. The child's CreatePid
  // therefore fails with EAGAIN, its service is initialised but never run, and the child still
  // shuts down.
  int fd = ::open(pid_file.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "", "", "", &conf);
        auto svc = std::make_shared<FakeService>("svc");
        app.RegSrv(4, svc);
        app.Run();
        Check(svc->inited && !svc->ran);
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      "level=error msg=\"\\[COMM-APP\\] init pid file failed, Resource temporarily unavailable "
      "<record app\\.APP\\.CreatePid [0-9]+>\"(.|\n)*application QuarnRecord is shutdown");
  // The holder's content survives because the failed lock comes before the pwrite.
  EXPECT_EQ(ReadFile(pid_file), "999");
  ::close(fd);
}

TEST_F(AppTest, EmptyPidFileSettingOnlyWarns) {
  // With an empty path, the pid file is skipped with a warning and start-up goes on.
  conf.SetPidFile("");
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "", "", "", &conf);
        auto svc = std::make_shared<FakeService>("svc");
        svc->on_run = [&] { app.PostStop(); };
        app.RegSrv(4, svc);
        app.Run();
        ::_exit(svc->ran ? 0 : 3);
      },
      testing::ExitedWithCode(0), "pid file config value is empty <record app\\.APP\\.CreatePid");
}

TEST_F(AppTest, SignalDuringStartUpStillStartsThenShutsDown) {
  struct Case {
    bool init_ok;
  };
  // With init_ok, the signal's byte waits in the pipe until start-up finishes, so the service
  // still runs and Run returns at once. With a failed Init, the service never runs and Run shuts
  // down the same way.
  for (Case c : {Case{true}, Case{false}}) {
    EXPECT_EXIT(
        {
          APP app;
          app.Init("QuarnRecord", "", "", "", &conf);
          auto svc = std::make_shared<FakeService>("svc", c.init_ok);
          svc->on_init = [] { ::kill(::getpid(), SIGTERM); };
          app.RegSrv(4, svc);
          app.Run();
          // Run does not wait for the services' threads.
          if (c.init_ok)
            tests::support::WaitUntil([&] { return svc->ran.load(); }, std::chrono::seconds(5));
          ::_exit(svc->ran == c.init_ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "application QuarnRecord is shutdown");
  }
}

TEST_F(AppTest, DebugPortInUseIsFatalAfterTheListenLine) {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // The port stays taken while the test holds this socket.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  conf.SetDebugPort(port);
  // The listen line is logged before the bind, so the pattern expects it ahead of the fatal line,
  // and the fatal log exits with code 1.
  EXPECT_EXIT(
      {
        APP app;
        app.Init("QuarnRecord", "", "", "", &conf);
        app.RegSrv(4, std::make_shared<FakeService>("svc"));
        app.Run();
        ::_exit(0);
      },
      testing::ExitedWithCode(1),
      fmt::format("program pprof debug listen on 127\\.0\\.0\\.1:{}(.|\n)*level=fatal "
                  "msg=\".*address already in use <record app\\.APP\\.debug",
                  port));
  ::close(s);
}

// The stop steps run at the same time; one held up past the bound is logged and left.
TEST(StopWithinTest, StepsRunAtOnceAndOneHeldUpIsLeftAtTheBound) {
  // Captures the log so the warning for the held-up step can be checked.
  tests::support::LogCapture logs;
  // Each waits for the other to have started: one after the other, they would not end.
  std::latch both(2);
  // Each step waits on the latch until both have arrived, so this returns true only if the two
  // steps run at the same time.
  EXPECT_TRUE(StopWithin(20s, {{"web server", [&] { both.arrive_and_wait(); }},
                               {"task watcher", [&] { both.arrive_and_wait(); }}}));

  auto gate = std::make_shared<tests::support::Gate>();
  const auto began = std::chrono::steady_clock::now();
  // The gated step cannot finish within the 1 s bound. StopWithin therefore returns false no
  // sooner than 1 s and names only that step in its warning.
  EXPECT_FALSE(StopWithin(1s, {{"web server", [] {}}, {"file watcher", [gate] { gate->Pass(); }}}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(logs.Contains(
      "file watcher still stopping after 1000 ms; the process ends without it <record app."));
  // Lets the detached step end. It holds the gate by shared_ptr, so the gate outlives this test's
  // locals.
  gate->Open();
}

}  // namespace
}  // namespace record::system::app
