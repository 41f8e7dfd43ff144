// The /system routes and the storage route as served, over the real Helper
// and database, with a host network back end that the test scripts and a
// command runner that starts nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/testing.h"
#include "api/web_server.h"
#include "internal/helper/helper_testing.h"
#include "internal/network/network.h"
#include "internal/network/protocal/json.h"
#include "platform/config/config.h"
#include "platform/redis/testing.h"
#include "platform/workerpool/pool.h"
#include "tests/fakes/recording_runner.h"
#include "tools/api/testing.h"

namespace api {
namespace {

namespace fs = std::filesystem;
namespace protocal = internal::network::protocal;
using internal::helper::testing::HelperDbTest;
using tests::fakes::RecordingRunner;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;
using namespace std::chrono_literals;

// A back end whose outcome the test sets; it keeps the requests it got.
class ScriptedService : public protocal::IService {
 public:
  protocal::IPConfig GetCardInfo(const std::string&) override { return {}; }
  // Returns whatever the test set in intranet, which serverAddress uses to pick among several
  // cards.
  protocal::IntranetCardInfo GetDefaultIntranetCardInfo() override { return intranet; }
  protocal::NetworkConfig GetNetOverview() override { return view; }
  // Each request that reaches the back end is kept, and the preset result is returned unchanged.
  protocal::UpdateResult UpdateNetConfig(const protocal::NetworkConfig& r) override {
    requests.push_back(r);
    return result;
  }

  protocal::UpdateResult result;
  protocal::IntranetCardInfo intranet;
  protocal::NetworkConfig view;
  std::vector<protocal::NetworkConfig> requests;
};

// The backend, frontend and FTP host all name the host old, so a rewrite to a new address shows in
// each of the three keys, and comparing the file with this text proves nothing was written.
constexpr const char* kConfig =
    "project:\n  backend: https://old/api2\n  frontend: https://old/layout/device/recordList\n"
    "ftp_server:\n  host: old\n";

// Serves the real routes over a Helper with its own config file and command runner, and a Network
// whose service factory hands out service_, so each test can check the reply, the written config,
// the audit rows and the runner's calls.
class SystemRoutesTest : public HelperDbTest {
 protected:
  void SetUp() override {
    HelperDbTest::SetUp();
    if (HasFatalFailure()) return;
    config_file_ = scratch() / "etc" / "config.yaml";
    fs::create_directories(config_file_.parent_path());
    std::ofstream(config_file_) << kConfig;
    loader_.AddConfigPath(config_file_.parent_path().string());
    loader_.Set("app.version", "R08.06.00");
    // Read must succeed; app.version is set before it and is what system info later reports as
    // software_version.
    ASSERT_FALSE(loader_.Read());
    // A second Helper shares the fixture's Dao and FTP but takes this loader and runner, so config
    // rewrites and commands land where the tests look.
    helper_ = std::make_shared<internal::helper::Helper>(
        dao(), internal::helper::HelperOptions{
                   .ftp = helper()->ftp(), .config = &loader_, .runner = &runner_});
    // Only eth0 and eth1 exist under the host root's sys/class/net, and the check test's eth9 is
    // refused as no card of this host.
    for (const char* card : {"eth0", "eth1"}) {
      fs::create_directories(scratch() / "host/sys/class/net" / card);
    }
    internal::network::common::Host host{
        .root = (scratch() / "host").string(), .runner = &runner_, .pool = &pool_, .lock = &lock_};
    // Each build increments built_ and fails while broken_ is set; otherwise it shares the one
    // service_, so the test sees every request and sets every outcome.
    network_ = std::make_shared<internal::network::Network>(
        host,
        [this](const internal::network::common::Host&)
            -> platform::Result<std::shared_ptr<protocal::IService>> {
          ++built_;
          if (broken_) return platform::Fail("route config init failed");
          return std::shared_ptr<protocal::IService>(service_);
        });
    sessions_ = std::make_shared<testing::RedisSessionStore>(redis());
    token_ = platform::redis::testing::UniquePrefix("sys") + "admin";
    // The admin session sits in the test Redis under a unique prefix, so concurrent runs do not
    // collide, and TearDown deletes that key.
    ASSERT_FALSE(sessions_->Put(token_, testing::User(15, "管理员", "9008")));
    Serve(network_);
  }
  void TearDown() override {
    // The server goes first, so no request is in flight when the host's pool is closed and the
    // Helper released.
    server_.reset();
    pool_.Close();
    (void)redis()->Del("user:token:" + token_);
    helper_.reset();
    HelperDbTest::TearDown();
  }

  // Replaces any running server; the old one is reset before the new one is built with the given
  // Network.
  void Serve(std::shared_ptr<const internal::network::Network> network) {
    server_.reset();
    server_ = std::make_unique<testing::ServingWebServer>(
        sessions_, audit_, helper_,
        WebServer::Options{.server = {.threads = 16}, .network = std::move(network)});
    ASSERT_TRUE(server_->ok());
  }

  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Call(server_->port(), "POST", path, {{"Token", token_}}, body);
  }
  std::string Config() { return tests::support::ReadFile(config_file_); }

  fs::path config_file_;
  platform::config::Loader loader_;
  RecordingRunner runner_;
  platform::workerpool::Pool pool_{2, "system-test"};
  internal::network::common::NetworkLock lock_;
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<internal::network::Network> network_;
  int built_ = 0;
  bool broken_ = false;
  std::shared_ptr<internal::helper::Helper> helper_;
  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::shared_ptr<testing::MemoryAuditSink> audit_ = std::make_shared<testing::MemoryAuditSink>();
  std::string token_;
  std::unique_ptr<testing::ServingWebServer> server_;
};

// A one-card static request; %s is a slot that staticBody fills or removes.
constexpr const char* kStatic = R"({"ip": {"config": {"eth0": {
    "address": "10.1.2.3", "netmask": "255.255.255.0", "type": "static"}}}%s})";

std::string staticBody(bool reboot) {
  std::string body = kStatic;
  // With reboot the body ends in , "reboot": true}; without it, the slot simply disappears.
  body.replace(body.find("%s"), 2, reboot ? R"(, "reboot": true)" : "");
  return body;
}

TEST_P(SystemRoutesTest, ReplyTableAndTheReboot) {
  const std::string partial = "网络配置部分更新失败，服务器即将重启";
  struct Row {
    bool reboot, applied, restarted;
    int status;
    std::string message;
  };
  // Traced through setNetwork: a reboot with applied is success, a reboot without it is 20214,
  // applied and restarted is success, applied alone is 20503, restarted alone is 20214, and
  // neither is 20502; only 20502 carries the restart-failed text.
  const Row rows[] = {
      {true, true, false, 0, "success"},
      {true, false, true, 20214, ": " + partial},
      {false, true, true, 0, "success"},
      {false, true, false, 20503, ": " + partial},
      {false, false, false, 20502, ": 网络配置部分失败，网络重启失败"},
      {false, false, true, 20214, ": " + partial},
  };
  size_t reboots = 0, audited = 0;
  for (const auto& row : rows) {
    service_->result = {.applied = row.applied, .restarted = row.restarted, .reboot = row.reboot};
    const auto asked = std::chrono::steady_clock::now();
    HttpReply r = Post("/system/set-network", staticBody(row.reboot));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, nlohmann::json({{"message", row.message}, {"status", row.status}}).dump())
        << row.reboot << row.applied << row.restarted;
    ASSERT_FALSE(service_->requests.empty());
    EXPECT_EQ(service_->requests.back().Reboot, row.reboot);
    // An audit row is written only for a successful reply, so the expected count grows by one per
    // status 0 row.
    if (row.status == 0) ++audited;
    EXPECT_EQ(audit_->Rows().size(), audited);
    if (row.reboot) {
      ++reboots;
      // Calls accumulate across rows, so the wait is for the running total of reboots so far.
      ASSERT_TRUE(runner_.WaitForCalls(reboots, 10s));
      // The reboot is not run within the request: the command comes no sooner than 900 ms after it
      // was asked for.
      EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
      EXPECT_EQ(runner_.Calls().back().argv, (std::vector<std::string>{"reboot", "now"}));
    }
  }
  // Once the pool is idle, the call count still equals the reboot count, so no other command ran.
  ASSERT_TRUE(pool_.WaitIdle(10s));
  EXPECT_EQ(runner_.Calls().size(), reboots);
  // The first audited row belongs to the first table row, the first success.
  EXPECT_EQ(audit_->Rows().front().Action, "设置网络");
}

TEST_P(SystemRoutesTest, TheServerIsPointedAtAStaticAddressOfAnAppliedChange) {
  ASSERT_FALSE(dao()->SaveBasic("一中", "https://old/upload/logo.png", ""));
  auto logo = [&] { return dao()->GetBasic()->Logo; };
  // A static address whose change was not applied leaves the config as written.
  service_->result = {.applied = false, .restarted = true};
  ASSERT_EQ(Post("/system/set-network", staticBody(false)).status, 200);
  EXPECT_EQ(Config(), kConfig);

  service_->result = {.applied = true, .restarted = true};
  // Applied changes with a DHCP card, an empty card map or no ip section at all give no address,
  // so neither the config nor the logo changes.
  for (const char* dhcp : {R"({"ip": {"config": {"eth0": {"type": "dhcp"}}}})",
                           R"({"ip": {"config": {}}})", R"({"dns": {"config": []}})"}) {
    ASSERT_EQ(Post("/system/set-network", dhcp).body, R"({"message":"success","status":0})");
    EXPECT_EQ(Config(), kConfig) << dhcp;
  }
  EXPECT_EQ(logo(), "https://old/upload/logo.png");

  ASSERT_EQ(Post("/system/set-network", staticBody(false)).body,
            R"({"message":"success","status":0})");
  const std::string one = Config();
  EXPECT_NE(one.find("backend: https://10.1.2.3/api2\n"), std::string::npos) << one;
  EXPECT_NE(one.find("frontend: https://10.1.2.3/layout/device/recordList\n"), std::string::npos);
  EXPECT_NE(one.find("host: \"10.1.2.3\"\n"), std::string::npos) << one;
  EXPECT_EQ(logo(), "https://10.1.2.3/upload/logo.png");

  // Several cards: the one the server is reached through, when it is named.
  const std::string two = R"({"ip": {"config": {
      "eth0": {"address": "10.1.2.4", "netmask": "255.255.255.0", "type": "static"},
      "eth1": {"address": "192.168.9.9", "netmask": "255.255.255.0", "type": "static"}}}})";
  service_->intranet = {.Name = "eth1", .IP = "192.168.9.1"};
  ASSERT_EQ(Post("/system/set-network", two).status, 200);
  EXPECT_NE(Config().find("host: \"192.168.9.9\"\n"), std::string::npos) << Config();
  EXPECT_EQ(logo(), "https://192.168.9.9/upload/logo.png");
  // wlan0 is not among the request's cards, so the lookup finds none and the config stays as it
  // was.
  service_->intranet = {.Name = "wlan0", .IP = "172.16.0.1"};
  const std::string before = Config();
  ASSERT_EQ(Post("/system/set-network", two).status, 200);
  EXPECT_EQ(Config(), before);
}

TEST_P(SystemRoutesTest, ARequestThatFailsACheckChangesNothing) {
  struct Case {
    std::string body, message;
  };
  // Each case is refused with status 4 and a 参数无效 message, either by CheckRequest or by parsing;
  // shell text in an address or a DNS server fails the IPv4 check.
  const Case cases[] = {
      {R"({"ip": {"config": {"eth9": {"type": "dhcp"}}}})",
       "参数无效: card \"eth9\": \"eth9\" is not a card of this host"},
      {R"({"ip": {"config": {"eth0": {"address": "10.1.2.3; reboot", "netmask": "255.255.255.0",
          "type": "static"}}}})",
       "参数无效: card \"eth0\": address \"10.1.2.3; reboot\" is not an IPv4 address"},
      {R"j({"dns": {"config": ["8.8.8.8", "$(reboot)"]}})j",
       "参数无效: dns: server \"$(reboot)\" is not an IPv4 address"},
      {R"({"route": {"config": [{"type": "net", "host": "10.0.0.0", "netmask": "255.0.255.0",
          "gateway": "10.0.0.1"}]}})",
       "参数无效: route 0: netmask \"255.0.255.0\" is not a contiguous IPv4 mask"},
      {R"({"route": {"config": [{"type": "host", "host": "10.2.0.9", "gateway": "",
          "net": "*"}]}})",
       "参数无效: route 0: invalid card name \"*\""},
      {R"({"ip": {"config": []}})",
       "参数无效: json: cannot unmarshal array into field ip.config of type object"},
  };
  for (const auto& c : cases) {
    nlohmann::json r = nlohmann::json::parse(Post("/system/set-network", c.body).body);
    EXPECT_EQ(r["status"], 4) << c.body;
    EXPECT_EQ(r["message"], c.message) << c.body;
  }
  // built_ stays 0 because the handler returns before NewService, so no back end was built, no
  // command ran and the config file is untouched.
  EXPECT_EQ(built_, 0);
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_EQ(Config(), kConfig);
}

// What only the back end can tell (two gateways that disagree): answered
// as a bad request, and nothing follows, not even an asked-for reboot.
TEST_P(SystemRoutesTest, ARequestTheBackEndRefusesWholeChangesNothing) {
  // Any non-empty refused text makes the handler fail before it looks at applied or reboot.
  service_->result = {.refused =
                          "default gateway: the route default \"10.1.2.254\" and the "
                          "gateway \"10.1.2.9\" of card \"eth0\" differ"};
  nlohmann::json r = nlohmann::json::parse(Post("/system/set-network", staticBody(true)).body);
  EXPECT_EQ(r["status"], 4);
  EXPECT_EQ(r["message"], "参数无效: " + service_->result.refused);
  // The request did reach the back end once; the refusal came from its answer.
  EXPECT_EQ(service_->requests.size(), 1u);
  // Waits past the delay a reboot would have taken, to show that none was scheduled although the
  // body asked for one.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(runner_.Calls().empty()) << "no reboot";
  EXPECT_EQ(Config(), kConfig);
  EXPECT_TRUE(audit_->Rows().empty());
}

TEST_P(SystemRoutesTest, NetworkViewAndAHostWithoutABackEnd) {
  service_->view.IPView.Config = std::map<std::string, protocal::IPConfig>{
      {"eth0", {.Address = "10.1.2.3", .Netmask = "255.255.255.0", .Type = "static"}}};
  nlohmann::json view = nlohmann::json::parse(Post("/system/networks").body);
  ASSERT_EQ(view["status"], 0) << view;
  EXPECT_EQ(view["data"]["ip"]["config"]["eth0"]["address"], "10.1.2.3");
  // The view sets only the ip section, yet the route config still comes out as an empty array and
  // reboot as false.
  EXPECT_EQ(view["data"]["route"]["config"], nlohmann::json::array());
  EXPECT_EQ(view["data"]["reboot"], false);

  // A back end that cannot start fails the request, not the server.
  broken_ = true;
  // The factory error reaches both routes as a 500 reply, and the server keeps serving.
  EXPECT_EQ(Post("/system/networks").status, 500);
  EXPECT_EQ(Post("/system/set-network", staticBody(false)).status, 500);
  broken_ = false;
  // Clearing broken_ restores the route, because a service is built again for the next request.
  EXPECT_EQ(Post("/system/networks").status, 200);

  // This machine's kind of system selects no back end.
  fs::create_directories(scratch() / "host/etc");
  // A Debian os-release under the host root makes this Network, built without a factory, select no
  // back end.
  std::ofstream(scratch() / "host/etc/os-release")
      << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  Serve(std::make_shared<internal::network::Network>(internal::network::common::Host{
      .root = (scratch() / "host").string(), .runner = &runner_, .pool = &pool_, .lock = &lock_}));
  HttpReply debian = Post("/system/networks");
  EXPECT_EQ(debian.status, 500);
  // Only the network routes fail; other routes still answer, and no command runs.
  EXPECT_EQ(Post("/basics/info").status, 200);
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_P(SystemRoutesTest, SystemInformationAndStorage) {
  // timedatectl fails, yet the timezone below still reads Asia/Shanghai.
  runner_.Always("timedatectl", platform::Fail("exec: \"timedatectl\": executable file not found "
                                               "in $PATH"));
  // Both df forms are scripted with the same table; the storage route's call is the one with --
  // and the FTP path.
  runner_.Always("df -h --", RecordingRunner::Exited(0,
                                                     "Filesystem Size Used Avail Use% Mounted on\n"
                                                     "/dev/vda 252G 45G 196G 19% /\n"));
  runner_.Always("df -h", RecordingRunner::Exited(0,
                                                  "Filesystem Size Used Avail Use% Mounted on\n"
                                                  "/dev/vda 252G 45G 196G 19% /\n"));
  nlohmann::json info = nlohmann::json::parse(Post("/system/info").body);
  ASSERT_EQ(info["status"], 0) << info;
  std::vector<std::string> keys;
  for (const auto& item : info["data"]) keys.push_back(item["key"]);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"software_version", "timezone", "server_time", "os", "host",
                                      "booted_at", "cpu", "memory", "swap_memory", "disk",
                                      "disk_io", "users", "log_count", "database_backup"}));
  // This is the value set on the loader in SetUp.
  EXPECT_EQ(info["data"][0]["value"], "R08.06.00");
  EXPECT_EQ(info["data"][1],
            nlohmann::json({{"key", "timezone"}, {"value", "Asia/Shanghai"}, {"label", "时区"}}));
  EXPECT_EQ(info["data"][12]["label"], "日志数量");
  EXPECT_TRUE(info["data"][12]["value"].is_number());
  EXPECT_EQ(info["data"][13],
            nlohmann::json({{"key", "database_backup"}, {"value", ""}, {"label", "数据库备份"}}));

  nlohmann::json storage = nlohmann::json::parse(Post("/basics/storage").body);
  // Mapped from the df line: Size to total, Avail to free, Used to used, Use% to percent, and the
  // mount point as path.
  EXPECT_EQ(storage["data"], nlohmann::json({{"path", "/"},
                                             {"total", "252G"},
                                             {"free", "196G"},
                                             {"used", "45G"},
                                             {"percent", "19%"}}))
      << storage;
  // The last command is df on the FTP root, with -- so that the path is not taken as an option.
  EXPECT_EQ(runner_.Calls().back().argv,
            (std::vector<std::string>{"df", "-h", "--", helper()->ftp().Path()}));
}

QUARN_DB_ENGINES(SystemRoutesTest);

}  // namespace
}  // namespace api
