// Initialisation, upload settings and the settings read-back against the real database and
// fake recorders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "internal/protocol/device_json.h"
#include "tests/support/log_capture.h"
#include "tools/codes/md5.h"

namespace internal::helper {
namespace {

using namespace std::chrono_literals;
using testing::DeadAddress;
using testing::HelperDbTest;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;

// YAML whose values are checked field by field in the upload body. "6:05" checks that a leading
// zero in the minutes parses as 5.
constexpr char kFtp[] =
    "ftp_server:\n  host: 10.0.0.2\n  port: 2121\n  username: rec\n  password: ftp-Secret-9\n"
    "  resource_upload: true\n  auto_upload: false\n  load_history: true\n"
    "  delete_after_upload: false\n  time_upload: true\n  time_start: \"22:30\"\n"
    "  time_end: \"6:05\"\n";

// The paths of the initialisation sequence, after the logins and the upload settings.
const std::vector<std::string> kSequence = {
    "/sdk/SetAudioConfig",       "/sdk/OperateSoundCmd",      "/sdk/SetChannelBaseConfig",
    "/sdk/SetChannelBaseConfig", "/sdk/SetChannelBaseConfig", "/sdk/SetChannelBaseConfig",
    "/sdk/SetRecordConfig",      "/sdk/OperateAutotrackCmd",  "/sdk/OperateDivisionCmd",
    "/sdk/OperateDirectChannel", "/sdk/SetNetworkConfig"};

// The recorder's request paths, in the order received.
std::vector<std::string> Paths(const FakeRecorder& r) {
  std::vector<std::string> out;
  for (const RecordedRequest& req : r.Requests()) out.push_back(req.path);
  return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A recorder that takes the test login and answers every call of the set-up with success.
std::unique_ptr<FakeRecorder> SetUpRecorder() {
  // Every call of the set-up is answered with result 1, taken as success; GetSysVersion is
  // included.
  auto r = testing::LiveRecorder();
  for (const char* path :
       {"/sdk/SetAudioConfig", "/sdk/OperateSoundCmd", "/sdk/AddRemoteDevice",
        "/sdk/SetChannelBaseConfig", "/sdk/SetRecordConfig", "/sdk/OperateAutotrackCmd",
        "/sdk/OperateDivisionCmd", "/sdk/OperateDirectChannel", "/sdk/SetNetworkConfig",
        "/sdk/SetUploadConfig", "/sdk/GetSysVersion"}) {
    r->Answer(path, 1);
  }
  return r;
}

// Throws if the body is not JSON.
nlohmann::json Body(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }

class DeviceSetupTest : public HelperDbTest {
 protected:
  void SetUp() override {
    HelperDbTest::SetUp();
    // Each test starts with kFtp as the configuration, so SetFTP has a complete upload target.
    WriteConfig(kFtp);
  }
};

TEST_P(DeviceSetupTest, InitialisationPushesTheUploadTargetThenTheSequenceAndReRegisters) {
  auto recorder = SetUpRecorder();
  int64_t id = AddDevice(recorder->Address(), "21", "教室一");
  // Network.IP is empty, so the address stays. Both camera IPs are set, which adds the
  // remote-device calls.
  const protocol::InitDeviceReq req{
      .Network = {.DHCP = 0}, .ID = id, .TeacherIP = "10.0.0.5", .StudentIP = "10.0.0.6"};
  std::vector<std::string> audit;
  ASSERT_FALSE(helper()->InitDevice(req, &audit));

  // The check of the client of its own, the registry's login for the upload target, the
  // sequence with both cameras, and the registration at the (kept) address.
  std::vector<std::string> cameras(4, "/sdk/AddRemoteDevice");
  // The first LoginSystem comes from the own client's online check and the second from the
  // registry's client for SetFTP. SetSysHostName appears because the row has a name. The last
  // login is the new registry entry.
  EXPECT_EQ(
      Paths(*recorder),
      Join({{"/sdk/LoginSystem", "/sdk/LoginSystem", "/sdk/SetUploadConfig", "/sdk/SetSysHostName"},
            {kSequence[0], kSequence[1]},
            cameras,
            {kSequence.begin() + 2, kSequence.end()},
            {"/sdk/LoginSystem"}}));
  auto hosts = recorder->Requests("/sdk/SetSysHostName");
  EXPECT_EQ(Body(hosts[0]).value("hostName", ""), "教室一");
  auto network = recorder->Requests("/sdk/SetNetworkConfig");
  EXPECT_EQ(Body(network[0])["ipv4"], (nlohmann::json{{"dhcp", 0}}));
  EXPECT_EQ(Device(id).IP, recorder->Address());
  // The address is registered after initialisation.
  EXPECT_TRUE(mapper().Load(recorder->Address()));
  EXPECT_EQ(audit, (std::vector<std::string>{"设备名称：教室一", "设备 ID：21"}));

  // No cameras and no name: those steps are skipped.
  recorder->ClearRequests();
  mapper().Clear();
  AddDevice(recorder->Address(), "22", "");
  auto bare = dao()->CurrentDeviceList({}, true);
  ASSERT_TRUE(bare);
  int64_t bare_id = 0;
  // The new row's ID is found by its device ID "22" in the full list.
  for (const auto& row : *bare) {
    if (row.DeviceID == "22") bare_id = row.ID;
  }
  // With no audit vector and no cameras, there are no AddRemoteDevice calls; with no name, there
  // is no SetSysHostName.
  ASSERT_FALSE(helper()->InitDevice({.Network = {.DHCP = 0}, .ID = bare_id}));
  EXPECT_EQ(Paths(*recorder),
            Join({{"/sdk/LoginSystem", "/sdk/LoginSystem", "/sdk/SetUploadConfig"},
                  kSequence,
                  {"/sdk/LoginSystem"}}));
}

TEST_P(DeviceSetupTest, InitialisationStopsAtItsFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeRecorder&)> script;
    protocol::InitDeviceReq req;
    std::string want;
    std::string last;  // the last path the recorder saw
  };
  // The upload refusal carries two prefixes because SetFTP wraps it and InitDevice wraps it again.
  // DHCP 1 with no IP fails after OperateDirectChannel, before SetNetworkConfig is sent. A refused
  // login makes the online check fail.
  const Case cases[] = {
      {"upload target refused",
       [](FakeRecorder& r) { r.Answer("/sdk/SetUploadConfig", -4, "ftp off"); },
       {.Network = {.DHCP = 0}},
       "设置 FTP 失败：设置 FTP 失败：result: -4, errMsg: ftp off",
       "/sdk/SetUploadConfig"},
      {"channel 16 refused",
       [](FakeRecorder& r) {
         r.On("/sdk/SetChannelBaseConfig", FakeRecorder::Handler([](const RecordedRequest& q) {
                // Only channel 16 is refused; the other channels succeed, so the failure happens
                // partway through the base configuration.
                bool refuse = Body(q).value("channel", 0) == 16;
                return FakeRecorder::Envelope(refuse ? -3 : 1, refuse ? "busy" : "");
              }));
       },
       {.Network = {.DHCP = 0}},
       "初始化设备失败：set channel base failed: set channel base config failed: result: -3, "
       "errMsg: busy",
       "/sdk/SetChannelBaseConfig"},
      {"dhcp without an address",
       [](FakeRecorder&) {},
       {.Network = {.DHCP = 1}},
       "初始化设备失败：network config ip is empty",
       "/sdk/OperateDirectChannel"},
      {"offline",
       [](FakeRecorder& r) { r.Answer("/sdk/LoginSystem", -1, "locked"); },
       {.Network = {.DHCP = 0}},
       "设备不在线或异常",
       "/sdk/LoginSystem"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = SetUpRecorder();
    c.script(*recorder);
    protocol::InitDeviceReq req = c.req;
    // Each case gets a fresh recorder and a distinct device ID (100, 101, …).
    req.ID = AddDevice(recorder->Address(), std::to_string(100 + n++), "n");
    EXPECT_EQ(helper()->InitDevice(req).Message(), c.want);
    ASSERT_FALSE(recorder->Requests().empty());
    // The last path seen shows that nothing was sent after the failing step.
    EXPECT_EQ(recorder->Requests().back().path, c.last);
    // A failed initialisation leaves the stored IP untouched.
    EXPECT_EQ(Device(req.ID).IP, recorder->Address());
  }

  // A row stored with what is no recorder address (by an earlier version) reaches nothing:
  // with a user part, the calls would go to the host after the "@".
  auto recorder = SetUpRecorder();
  // With a user part, the calls would go to the host after the "@", so CheckAddress must refuse
  // the value.
  const std::string stored = "user@" + recorder->Address();
  const int64_t id = AddDevice(stored, "199", "n");
  EXPECT_EQ(helper()->InitDevice({.Network = {.DHCP = 0}, .ID = id}).Message(),
            fmt::format("获取设备失败：no recorder address: \"{}\"", stored));
  // Not even a login reaches the recorder.
  EXPECT_TRUE(recorder->Requests().empty());
}

TEST_P(DeviceSetupTest, InitialisationStoresAndRegistersTheNewAddress) {
  auto old_home = SetUpRecorder();
  auto new_home = testing::LiveRecorder();
  int64_t id = AddDevice(old_home->Address(), "31", "n");
  // new_home only needs to accept the login that registration makes.
  ASSERT_FALSE(helper()->InitDevice({.Network = {.DHCP = 0, .IP = new_home->Address()}, .ID = id}));
  EXPECT_EQ(Device(id).IP, new_home->Address());
  EXPECT_TRUE(mapper().Load(new_home->Address()));

  // One that moves before it can answer the change is found, stored and registered there.
  Reply gone;
  gone.hang_up = true;
  // Dropping the connection on the network change stands for a recorder that moves before it
  // answers; the test expects initialisation to succeed anyway.
  old_home->On("/sdk/SetNetworkConfig", gone);
  auto moved = testing::LiveRecorder();
  int64_t id2 = AddDevice(old_home->Address(), "32", "n");
  ASSERT_FALSE(helper()->InitDevice({.Network = {.DHCP = 0, .IP = moved->Address()}, .ID = id2}));
  EXPECT_EQ(Device(id2).IP, moved->Address());
  EXPECT_TRUE(mapper().Load(moved->Address()));

  // An address another row has is refused before anything is sent.
  old_home->ClearRequests();
  // This row shares old_home's address, while the target address is already held by id2's row.
  int64_t id3 = AddDevice(old_home->Address(), "33", "n");
  EXPECT_EQ(helper()->InitDevice({.Network = {.IP = moved->Address()}, .ID = id3}).Message(),
            "设备已存在");
  // The refusal comes before any request reaches old_home.
  EXPECT_TRUE(old_home->Requests().empty());
  EXPECT_EQ(Device(id3).IP, old_home->Address());
}

TEST_P(DeviceSetupTest, UploadSettingsFollowTheConfigurationAsItIsNow) {
  auto recorder = SetUpRecorder();
  AddDevice(recorder->Address(), "41");
  tests::support::LogCapture logs;
  // Debug level is needed for SetFTP to log the settings line.
  platform::log::SetLevel(platform::log::Level::kDebug);
  ASSERT_FALSE(helper()->SetFTP(recorder->Address()));
  auto sent = recorder->Requests("/sdk/SetUploadConfig");
  ASSERT_EQ(sent.size(), 1u);
  // The token is built from the recorder's port. The times follow kFtp: 22:30 gives 22 and 30, and
  // 6:05 gives 6 and 5. The body ends in a newline.
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"token":"token-{}","serverIp":"10.0.0.2","serverPort":2121,)"
                        R"("serverName":"rec","serverPasswd":"ftp-Secret-9","serverDir":"",)"
                        R"("maxTaskCnt":0,"curTaskcnt":0,"enableResUpload":1,)"
                        R"("recordStopUpload":0,"enableUploadDel":0,"historyTask":1,)"
                        R"("enableTimeUpload":1,"uploadStartTimeHH":22,"uploadStartTimeMM":30,)"
                        R"("uploadEndTimeHH":6,"uploadEndTimeMM":5}})"
                        "\n",
                        recorder->port()));
  EXPECT_TRUE(logs.Contains(
      "FTP 配置：{Host:10.0.0.2 Port:2121 Username:rec ResourceUpload:true AutoUpload:false "
      "LoadHistory:true DeleteAfterUpload:false TimeUpload:true TimeStart:22:30 TimeEnd:6:05}"));
  // The password appears in the request but never in the log.
  EXPECT_FALSE(logs.Contains("ftp-Secret-9"));

  struct Case {
    std::string text;
    int64_t hours, minutes;
  } cases[] = {{"22:30", 22, 30}, {"", 0, 0},      {"7", 0, 0},
               {"7:05:59", 7, 5}, {"x:30", 0, 30}, {"99999999999:1", 0, 1}};
  for (const Case& c : cases) {
    recorder->ClearRequests();
    // Read at each use: the file changes between the calls.
    WriteConfig(fmt::format("ftp_server:\n  host: h\n  time_start: \"{}\"\n  time_end: \"{}\"\n",
                            c.text, c.text));
    ASSERT_FALSE(helper()->SetFTP(recorder->Address())) << c.text;
    auto body = Body(recorder->Requests("/sdk/SetUploadConfig").at(0));
    EXPECT_EQ(body["uploadStartTimeHH"], c.hours) << c.text;
    EXPECT_EQ(body["uploadStartTimeMM"], c.minutes) << c.text;
    EXPECT_EQ(body["uploadEndTimeHH"], c.hours) << c.text;
    EXPECT_EQ(body["uploadEndTimeMM"], c.minutes) << c.text;
    EXPECT_EQ(body["enableResUpload"], 0) << c.text;
  }

  // A non-numeric port fails the configuration read. A dead address fails the device lookup before
  // anything is sent.
  WriteConfig("ftp_server:\n  port: twenty-one\n");
  EXPECT_TRUE(helper()->SetFTP(recorder->Address()).Message().starts_with("获取 FTP 配置失败："));
  EXPECT_TRUE(helper()->SetFTP(DeadAddress()).Message().starts_with("获取设备失败："));
}

TEST_P(DeviceSetupTest, BatchUploadSettingsReportEachFailedRecorder) {
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    recorders.push_back(SetUpRecorder());
    ids.push_back(AddDevice(recorders[i]->Address(), std::to_string(50 + i)));
  }
  // Recorder 1 refuses the upload settings, and the row at the dead address cannot be reached;
  // only these two should be reported.
  recorders[1]->Answer("/sdk/SetUploadConfig", -2, "full");
  const std::string dead = DeadAddress();
  ids.push_back(AddDevice(dead, "54"));

  platform::Error err = helper()->BatchSetFTP(ids, false);
  const std::string prefix = "批量设置 FTP 失败：";
  ASSERT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  std::vector<std::string> lines;
  std::string rest = err.Message().substr(prefix.size());
  // Splits the message at each line break. Whatever follows the last break stays in rest.
  for (size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) {
    lines.push_back(rest.substr(0, at));
  }
  EXPECT_EQ(rest, "");  // every line ends in a line break
  // The lines are sorted because the failures come from concurrent jobs in map order. The dead
  // address is checked by prefix only.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u) << err.Message();
  std::vector<std::string> want = {
      recorders[1]->Address() + ": 设置 FTP 失败：result: -2, errMsg: full",
      dead + ": 获取设备失败："};
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
  // Every healthy recorder received exactly one upload request despite the failures of the others.
  for (int i : {0, 2, 3}) EXPECT_EQ(recorders[i]->Requests("/sdk/SetUploadConfig").size(), 1u);
}

TEST_P(DeviceSetupTest, BatchUploadSettingsReachAtMostEightRecordersAtOnce) {
  std::atomic<int> in_flight{0}, most{0};
  // Each upload call sleeps 150 ms while the number of calls in flight is tracked, so overlapping
  // calls show up in most.
  auto slow = [&](const RecordedRequest&) {
    int now = ++in_flight;
    // The compare-exchange loop raises most to now unless another thread has already stored a
    // higher value.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(150ms);
    --in_flight;
    return FakeRecorder::Envelope(1);
  };
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  for (int i = 0; i < 20; ++i) {
    recorders.push_back(SetUpRecorder());
    recorders[i]->On("/sdk/SetUploadConfig", FakeRecorder::Handler(slow));
    AddDevice(recorders[i]->Address(), std::to_string(60 + i));
  }
  ASSERT_FALSE(helper()->BatchSetFTP({}, true));
  // At most 8 shows the bound on recorders at once; at least 2 shows the calls do run in parallel.
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 2);
  for (auto& r : recorders) EXPECT_EQ(r->Requests("/sdk/SetUploadConfig").size(), 1u);
}

TEST_P(DeviceSetupTest, ConfigurationReadTakesTheRecordersNetworkAndCameras) {
  const nlohmann::json v4 = {{"dhcp", 1}, {"ip", "10.0.0.9"}, {"mask", "255.255.255.0"}};
  const nlohmann::json v6 = {{"dhcp", 0}, {"ip", "fe80::9"}};
  const nlohmann::json channels =
      nlohmann::json::array({{{"channel", 15}, {"name", "老师全景"}, {"ip", "10.0.0.5"}},
                             {{"channel", 17}, {"name", "学生全景"}, {"ip", "10.0.0.6"}},
                             {{"channel", 18}, {"name", "学生全景"}, {"ip", "10.0.0.7"}}});
  struct Case {
    std::string name;
    nlohmann::json network, channels;
    std::string want;  // the answer's JSON
  };
  // ipv4 wins over ipv6. Channel 18 overrides 17 for the student panorama. A close-up channel
  // matches neither name, and with no network block the row's IP stays.
  const Case cases[] = {
      {"both blocks",
       {{"ipv4", v4}, {"ipv6", v6}},
       channels,
       R"({"dhcp":1,"ip":"10.0.0.9","mask":"255.255.255.0","id":ID,"teacher_ip":"10.0.0.5",)"
       R"("student_ip":"10.0.0.7"})"},
      {"IPv6 only",
       {{"ipv6", v6}},
       channels,
       R"({"dhcp":0,"ip":"fe80::9","id":ID,"teacher_ip":"10.0.0.5","student_ip":"10.0.0.7"})"},
      {"neither block, no panorama channels", nlohmann::json::object(),
       nlohmann::json::array({{{"channel", 14}, {"name", "老师特写"}, {"ip", "10.0.0.4"}}}),
       R"({"dhcp":0,"ip":"ROW","id":ID,"teacher_ip":"","student_ip":""})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = SetUpRecorder();
    recorder->Answer("/sdk/GetNetworkConfig", 1, "", c.network);
    recorder->Answer("/sdk/GetChannelStatus", 1, "", c.channels);
    int64_t id = AddDevice(recorder->Address(), std::to_string(70 + n++));
    auto got = helper()->DeviceConfig(id);
    ASSERT_TRUE(got) << got.error().Message();
    std::string want = c.want;
    // The ID and ROW placeholders are filled with the row's ID and the recorder's address.
    want.replace(want.find("ID"), 2, std::to_string(id));
    if (auto at = want.find("ROW"); at != std::string::npos) {
      want.replace(at, 3, recorder->Address());
    }
    EXPECT_EQ(nlohmann::ordered_json(*got).dump(), want);
  }

  auto refusing = SetUpRecorder();
  refusing->Answer("/sdk/GetChannelStatus", -1, "no");
  int64_t id = AddDevice(refusing->Address(), "79");
  EXPECT_EQ(helper()->DeviceConfig(id).error().Message(),
            "获取通道状态失败：result: -1, errMsg: no");
  // The channel call now succeeds with an empty array, so the network read is reached. Result 0
  // there counts as a failure.
  refusing->Answer("/sdk/GetChannelStatus", 1, "", nlohmann::json::array());
  refusing->Answer("/sdk/GetNetworkConfig", 0, "");
  EXPECT_EQ(helper()->DeviceConfig(id).error().Message(), "获取网络配置失败：result: 0, errMsg: ");
  // An ID with no row fails at the first lookup.
  EXPECT_EQ(helper()->DeviceConfig(id + 1000).error().Message(), "获取设备失败：record not found");
}

// Instantiates the fixture's tests for each database engine.
QUARN_DB_ENGINES(DeviceSetupTest);

}  // namespace
}  // namespace internal::helper
