// The shutdown of the whole binary while a server it needs hangs rather than refuses: a
// database stopped with SIGSTOP holds a lesson store, and SIGTERM still ends the process
// within the README's bound; the next start catalogues that lesson once. The database is a
// private MariaDB of this test's own: the shared test servers are never stopped.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/sandbox.h"
#include "tests/support/db/db.h"
#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The README's bound of a shutdown after SIGINT or SIGTERM.
constexpr auto kShutdownBound = 12s;

// A MariaDB server of the test's own in a temporary data directory on a free loopback
// port, without grant tables (any account logs in), that the test may stop and resume.
class PrivateMariaDB {
 public:
  PrivateMariaDB() : dir_("tolvane_mariadb_"), port_(support::FreePort()) {
    const fs::path data = dir_.path() / "data";
    support::Process install(
        {"mariadb-install-db", "--no-defaults", "--datadir=" + data.string(), "--user=root",
         "--auth-root-authentication-method=normal", "--skip-test-db"},
        {}, dir_.path());
    if (install.Wait(120s) != 0) {
      ADD_FAILURE() << "mariadb-install-db: " << install.Stderr();
      return;
    }
    server_ = std::make_unique<support::Process>(
        std::vector<std::string>{
            "/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data.string(),
            "--socket=" + (dir_.path() / "sock").string(), "--port=" + std::to_string(port_),
            "--bind-address=127.0.0.1", "--user=root", "--skip-grant-tables",
            "--pid-file=" + (dir_.path() / "pid").string(), "--innodb-buffer-pool-size=32M"},
        std::vector<std::string>{}, dir_.path());
    ok_ = server_->WaitForStderr("ready for connections", 60s);
    if (!ok_) ADD_FAILURE() << "mariadbd: " << server_->Stderr();
  }
  ~PrivateMariaDB() {
    if (server_) server_->Signal(SIGCONT);  // the child's end kills it then
  }

  bool ok() const { return ok_; }
  support::db::Server Account() const {
    return {platform::sql::Kind::kMySQL, "127.0.0.1", port_, "quarn", "quarn_test"};
  }
  // As a server that hangs: connections stay open, nothing is answered.
  void Freeze() const { server_->Signal(SIGSTOP); }
  void Thaw() const { server_->Signal(SIGCONT); }

 private:
  support::TempDir dir_;
  int port_;
  std::unique_ptr<support::Process> server_;
  bool ok_ = false;
};

std::string Meta(const std::string& live_id) {
  return fmt::format(
      R"({{"liveId":"{}","creationTime":"2024-03-01 08:00:00:250","fileList":[)"
      R"({{"channelName":"ch1","previewImageName":"","subFileList":[)"
      R"({{"name":"a.mp4","size":100,"duration":60,"startTime":"2024-03-01 08:00:01:000"}}]}}]}})",
      live_id);
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mariadb_.ok());
    db_.emplace(mariadb_.Account(), false);
    root_ = box_.root() / "ftp";
    fs::create_directories(root_ / "day");
    box_.WriteConfig("config.yaml", "project:\n  env: test\nftp:\n  path: " + root_.string() +
                                        "\n" + DataConfig(*db_) + BusConfig());
  }

  // A lesson written whole into place, as a recorder's upload ends.
  fs::path Lesson(const std::string& name) const {
    const fs::path dir = root_ / "day" / ("g1_math_wang_T1_" + name);
    fs::create_directories(dir);
    std::ofstream(dir / "a.mp4") << "video";
    std::ofstream(dir / "index.tmp") << Meta(name);
    fs::rename(dir / "index.tmp", dir / "index.json");
    return dir / "index.json";
  }
  int64_t Courses(const fs::path& meta) {
    int64_t n = -1;
    (void)db_->engine_handle().First("SELECT COUNT(*) FROM courses WHERE json_path = ?",
                                     {meta.string()}, {&n});
    return n;
  }

  PrivateMariaDB mariadb_;
  std::optional<support::db::Database> db_;
  Sandbox box_;
  fs::path root_;
};

TEST_F(ShutdownTest, SigtermWhileTheDatabaseHoldsALessonStoreEndsWithinTheBound) {
  // A lesson there before the start: once it is catalogued, the start-up's reads are done.
  const fs::path before = Lesson("before");
  auto server = box_.Start({"-log", "debug"});
  ASSERT_TRUE(support::WaitUntil([&] { return Courses(before) == 1; }, 60s)) << server->Stderr();

  mariadb_.Freeze();
  // Resumed however the test ends: the fixture's teardown drops its database there.
  struct Resume {
    const PrivateMariaDB& db;
    ~Resume() { db.Thaw(); }
  } resume{mariadb_};
  const fs::path held = Lesson("held");
  ASSERT_TRUE(server->WaitForStderr(fmt::format("create file: {}", held.string()), 30s))
      << server->Stderr();
  std::this_thread::sleep_for(
      500ms);  // its look-up on the way to the database, which answers nothing

  const auto signalled = std::chrono::steady_clock::now();
  server->Signal(SIGTERM);
  const auto status = server->Wait(kShutdownBound + 10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::string log = server->Stderr();
  mariadb_.Thaw();
  ASSERT_TRUE(status) << "still running " << (kShutdownBound + 10s).count() << " s after SIGTERM";
  EXPECT_EQ(*status, 0) << log;
  EXPECT_LT(took, kShutdownBound);
  EXPECT_NE(log.find("file watcher: stores still running after 3000 ms are left to the next start"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[COMM-APP] application QuarnRecord is shutdown"), std::string::npos) << log;

  // Back with its database: the lesson cut short is catalogued once.
  server = box_.Start();
  EXPECT_TRUE(support::WaitUntil([&] { return Courses(held) >= 1; }, 60s)) << server->Stderr();
  std::this_thread::sleep_for(3s);  // a second row would show by now
  EXPECT_EQ(Courses(held), 1);
  EXPECT_EQ(Courses(before), 1);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(kShutdownBound), 0);
}

}  // namespace
}  // namespace tests::e2e
