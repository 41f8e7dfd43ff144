/*
 * Exercises RecordDevice against an in-process FakeRecorder that records every request it receives
 * and answers each path with a configured envelope, reply or handler. The fixture points the
 * factory login at fixed credentials, teaches the fake to accept their MD5 hex, and builds a fresh
 * client at the fake's address. Most tests first log in through LogIn, which also empties the
 * fake's request log, so later checks see only the call under test. The tests check the wire form
 * of each request, how reply data is decoded, how the envelope decides success, how the token is
 * handled, and limits on time, nesting and memory.
 */
#include "tools/recorddevice/recorddevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/config/config.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/process.h"
#include "tools/recorddevice/json.h"

namespace tools::recorddevice {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;
using tests::support::StatusKiB;

// MD5 hex of the factory login "admin" / "secret" set below.
constexpr char kAdminMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kSecretMd5[] = "5eb65d433a752f20d1da4eb86c784c8a";

// Turns a Result into the Error that operations without data return: none on success, so Message()
// is "" and the table tests can compare every call the same way.
template <class T>
platform::Error Err(const platform::Result<T>& r) {
  return r ? platform::Error() : r.error();
}

class RecordDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback addresses bypass any proxy set in the environment (overwrite flag 1), so requests
    // reach the fake directly.
    setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
    SetFactoryLogin([] { return FactoryLogin{"admin", "secret"}; });
    // The fake accepts only this user/password pair and hands out token "tok-1" with device id
    // "dev-9".
    fake_.AcceptLogin(kAdminMd5, kSecretMd5, "tok-1", "dev-9");
    device_ = NewRecordDevice(fake_.Address());
  }

  // Logs in, checks the token was taken from the reply, then clears the fake's log so that the
  // login request is not counted by the test that follows.
  void LogIn() {
    ASSERT_TRUE(device_->Login());
    ASSERT_EQ(device_->token(), "tok-1");
    fake_.ClearRequests();
  }

  FakeRecorder fake_;
  std::shared_ptr<RecordDevice> device_;
};

// The teacher close-up channel as the initialisation stores it, keys out of wire order.
constexpr char kTeacherCloseUp[] = R"({
  "channel": 14, "channel_idx": 14, "channel_type": 2, "channel_name": "老师特写",
  "file_path": "", "source_id": 0, "com_method": 0, "recycle": 0, "type": 11, "vga_mode": 0,
  "interlaced": 0, "source_fps": 0, "source_width": 0, "source_height": 0, "raw_fps": 0,
  "raw_width": 0, "raw_height": 0, "input_resolution_mode": 0, "input_frameRatio_mode": 0,
  "has_ptz": 0, "enable_ptz": 0, "auto_cutid": 1, "local_phy_chn_num": 0, "input_type": 0,
  "monitor_chn": 7, "source_fix": 1, "is_ite6801": 0, "is_ite7704": 0, "video_input_src": [],
  "input_src_name": "", "splice_width": 0, "splice_hight": 0, "auto_connect": 1,
  "m_protocol_type": 1, "camera_type": 2, "camera_fiexd": 0,
  "enable_comchn_resolution_4k": {"chn_0": 0, "chn_1": 0, "chn_2": 0}})";

TEST_F(RecordDeviceTest, EveryOperationSendsItsRequest) {
  LogIn();
  SetChannelBaseConfigReq channel;
  // DecodeJSON returns an error value; a false one means the record decoded, and its keys are
  // re-emitted below in the struct's wire order.
  ASSERT_FALSE(request::DecodeJSON(kTeacherCloseUp, &channel));
  OperateSoundCmdReq sound;
  sound.volume_in = 80;
  sound.volume_out = 50;  // never sent
  // Every integer gets a distinct value (1 to 11 after the port) so that a key paired with the
  // wrong field shows in the expected body.
  UploadConfig upload{"10.0.0.2", 21, "ftp", "pw", "/up", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  DeviceCourse course{"c", "g", "l", "s", "su", "sp", "t", "n"};
  SetNetworkConfigReq network;
  // The fake's own address, so that the calls after this one still reach it.
  network.ipv4 = {0, fake_.Address(), "255.255.255.0", "", "", SubNet{"10.1.1.2", "255.0.0.0"}};

  // Bodies are JSON with this content type; calls that carry only a query send no content type and
  // an empty body.
  const std::string kJSON = "application/json; charset=utf-8";
  const std::string kToken = "token=tok-1";
  struct Case {
    std::string path;
    std::function<platform::Error(RecordDevice&)> call;
    std::string method, query, content_type, body;
  };
  // One row per operation: path, call, method, raw query, content type and exact body. Each JSON
  // body ends with "\n" from the encoder. Most bodies put "token" first, but AddRemoteDevice,
  // SetChannelBaseConfig and SetSysHostName put it last.
  const Case cases[] = {
      {"/sdk/LoginSystem", [](RecordDevice& d) { return Err(d.Login()); }, "POST", "", kJSON,
       fmt::format("{{\"userName\":\"{}\",\"password\":\"{}\",\"md5Flag\":1}}\n", kAdminMd5,
                   kSecretMd5)},
      {"/sdk/AddRemoteDevice",
       [](RecordDevice& d) {
         return d.AddRemoteDevice({1, 3, 0, "rtsp://10.0.0.5:554/live/ch1"});
       },
       "POST", "", kJSON,
       R"({"protocol":1,"nodeId":3,"devId":0,"devMajorUrl":"rtsp://10.0.0.5:554/live/ch1",)"
       R"("token":"tok-1"})"
       "\n"},
      {"/sdk/SetChannelBaseConfig",
       [&](RecordDevice& d) { return d.SetChannelBaseConfig(channel); }, "POST", "", kJSON,
       R"({"channel_idx":14,"channel_type":2,"channel_name":"老师特写","file_path":"","source_id":0,)"
       R"("com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,)"
       R"("source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,)"
       R"("input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,)"
       R"("auto_cutid":1,"local_phy_chn_num":0,"input_type":0,"monitor_chn":7,"source_fix":1,)"
       R"("is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"",)"
       R"("splice_width":0,"splice_hight":0,"auto_connect":1,"m_protocol_type":1,)"
       R"("camera_type":2,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,)"
       R"("chn_2":0},"channel":14,"token":"tok-1"})"
       "\n"},
      {"/sdk/GetChannelStatus", [](RecordDevice& d) { return Err(d.GetChannelStatus()); }, "GET",
       kToken, "", ""},
      {"/sdk/StartRecord", [](RecordDevice& d) { return d.Control("start"); }, "GET", kToken, "",
       ""},
      {"/sdk/StopRecord", [](RecordDevice& d) { return d.Control("stop"); }, "GET", kToken, "", ""},
      {"/sdk/PauseRecord", [](RecordDevice& d) { return d.Control("pause"); }, "GET", kToken, "",
       ""},
      {"/sdk/RebootSystem", [](RecordDevice& d) { return d.Control("reboot"); }, "GET", kToken, "",
       ""},
      // Any other action addresses the recorder's root.
      {"/", [](RecordDevice& d) { return d.Control("resume"); }, "GET", kToken, "", ""},
      {"/sdk/GetRecordStatus", [](RecordDevice& d) { return Err(d.GetRecordStatus(0, "major")); },
       "GET", "channel=0&stream=major&token=tok-1", "", ""},
      {"/sdk/GetCourseConfig", [](RecordDevice& d) { return Err(d.GetCourse()); }, "GET", kToken,
       "", ""},
      {"/sdk/SetCourseConfig", [&](RecordDevice& d) { return d.SetCourse(course); }, "POST", "",
       kJSON,
       R"({"token":"tok-1","classRoom":"c","grade":"g","lectureTopic":"l","school":"s",)"
       R"("subject":"su","speaker":"sp","title":"t","number":"n"})"
       "\n"},
      {"/sdk/SetAudioConfig",
       [](RecordDevice& d) {
         return d.SetAudioConfig({1, 48000, 16, 128000});
       },
       "POST", "", kJSON,
       R"({"token":"tok-1","samplechannel":1,"samplerate":48000,"samplebit":16,"bitrate":128000})"
       "\n"},
      {"/sdk/OperateSoundCmd", [&](RecordDevice& d) { return d.OperateSoundCmd(sound); }, "POST",
       "token=tok-1&volumeIn=80", "", ""},
      {"/sdk/SetRecordConfig",
       [](RecordDevice& d) {
         return d.SetRecordConfig({1, 240, 0, 0, 0, {{0, 1}, {14, 0}}});
       },
       "POST", "", kJSON,
       R"({"token":"tok-1","splitFile":1,"duration":240,"autoRecordStartingPgm":0,)"
       R"("autoRecordStartingPgm2":0,"autoRecordStartingRes":0,)"
       R"("recordArr":[{"channel":0,"enable":1},{"channel":14,"enable":0}]})"
       "\n"},
      {"/sdk/OperateAutotrackCmd", [](RecordDevice& d) { return d.OperateAutotrackCmd(1); }, "POST",
       "mode=1&token=tok-1", "", ""},
      {"/sdk/OperateDivisionCmd", [](RecordDevice& d) { return d.OperateDivisionCmd(0, 5); }, "GET",
       "channel=0&mode=5&token=tok-1", "", ""},
      {"/sdk/OperateDirectChannel",
       [](RecordDevice& d) {
         return d.OperateDirectChannel({0, {{0, 10}, {1, 14}}});
       },
       "POST", "", kJSON,
       R"({"token":"tok-1","target":0,"direct":[{"pos":0,"channel":10},{"pos":1,"channel":14}]})"
       "\n"},
      {"/sdk/GetNetworkConfig", [](RecordDevice& d) { return Err(d.GetNetworkConfig()); }, "GET",
       kToken, "", ""},
      {"/sdk/SetNetworkConfig", [&](RecordDevice& d) { return d.SetNetworkConfig(network); },
       "POST", "", kJSON,
       fmt::format(R"({{"token":"tok-1","type":0,"ipv4":{{"dhcp":0,"ip":"{}",)"
                   R"("mask":"255.255.255.0","subNet":{{"ip":"10.1.1.2","mask":"255.0.0.0"}}}},)"
                   R"("ipv6":{{"dhcp":0}}}})"
                   "\n",
                   fake_.Address())},
      {"/sdk/ChangeWebUserPwd", [](RecordDevice& d) { return d.ChangePassword("u", "o", "n"); },
       "POST", "", kJSON,
       R"({"token":"tok-1","username":"u","oldpasswd":"o","newpasswd":"n"})"
       "\n"},
      {"/sdk/UpdateSystem", [](RecordDevice& d) { return d.UpdateROM("update.bin"); }, "POST", "",
       kJSON,
       R"({"token":"tok-1","fileName":"update.bin"})"
       "\n"},
      {"/sdk/GetSysVersion", [](RecordDevice& d) { return Err(d.GetSystemInfo()); }, "GET", kToken,
       "", ""},
      {"/sdk/RecoverSystem", [](RecordDevice& d) { return d.RecoverSystem(); }, "GET", kToken, "",
       ""},
      {"/sdk/RebootSystem", [](RecordDevice& d) { return d.RebootSystem(); }, "GET", kToken, "",
       ""},
      // A GET that carries a body.
      {"/sdk/SetSysHostName", [](RecordDevice& d) { return d.SetSysHostName("room-101"); }, "GET",
       "", kJSON,
       R"({"hostName":"room-101","token":"tok-1"})"
       "\n"},
      {"/sdk/GetSysInfoConfig", [](RecordDevice& d) { return Err(d.GetSysInfoConfig()); }, "GET",
       kToken, "", ""},
      {"/sdk/CheckSysAlive", [](RecordDevice& d) { return d.CheckSysAlive(); }, "GET", kToken, "",
       ""},
      {"/sdk/GetUploadConfig", [](RecordDevice& d) { return Err(d.GetUploadConfig()); }, "GET",
       kToken, "", ""},
      {"/sdk/SetUploadConfig", [&](RecordDevice& d) { return d.SetUploadConfig(upload); }, "POST",
       "", kJSON,
       R"({"token":"tok-1","serverIp":"10.0.0.2","serverPort":21,"serverName":"ftp",)"
       R"("serverPasswd":"pw","serverDir":"/up","maxTaskCnt":1,"curTaskcnt":2,)"
       R"("enableResUpload":3,"recordStopUpload":4,"enableUploadDel":5,"historyTask":6,)"
       R"("enableTimeUpload":7,"uploadStartTimeHH":8,"uploadStartTimeMM":9,)"
       R"("uploadEndTimeHH":10,"uploadEndTimeMM":11})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Login is already answered by AcceptLogin from SetUp; every other path is given result 1 so
    // that the call succeeds.
    if (c.path != "/sdk/LoginSystem") fake_.Answer(c.path, 1);
    fake_.ClearRequests();
    EXPECT_EQ(c.call(*device_).Message(), "");
    std::vector<RecordedRequest> reqs = fake_.Requests();
    // Exactly one request per call: nothing is retried or preceded by a login.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].raw_query, c.query);
    EXPECT_EQ(reqs[0].content_type, c.content_type);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(RecordDeviceTest, ReplyDataIsDecoded) {
  LogIn();
  // deviceId is 2^53+1, which a double cannot hold exactly, so equality shows the integer is
  // decoded without a floating-point step; language -2 fits the int16 field.
  fake_.Answer("/sdk/GetSysVersion", 1, "",
               nlohmann::json{{"hwId", "hw"},
                              {"softVersion", "2.1"},
                              {"deviceId", 9007199254740993},
                              {"language", -2},
                              {"devName", "room-101"},
                              {"ntpEnable", 1},
                              {"dateFormat", 3},
                              {"kernelVerion", "4.9"}});
  platform::Result<SystemInfoResp> info = device_->GetSystemInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->hw_id, "hw");
  EXPECT_EQ(info->soft_version, "2.1");
  EXPECT_EQ(info->device_id, 9007199254740993);
  EXPECT_EQ(info->language, -2);
  EXPECT_EQ(info->dev_name, "room-101");
  EXPECT_EQ(info->ntp_enable, 1);
  EXPECT_EQ(info->date_format, 3);
  EXPECT_EQ(info->kernel_verion, "4.9");

  // The second element has only "channel"; its missing keys must decode to zero and empty text
  // rather than fail.
  fake_.Answer("/sdk/GetChannelStatus", 1, "",
               nlohmann::json::parse(R"([{"channel":1,"name":"t","type":2,"status":1,
                                          "cameraType":3,"ip":"10.0.0.5"},{"channel":2}])"));
  platform::Result<std::vector<ChannelStatus>> channels = device_->GetChannelStatus();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].camera_type, 3);
  EXPECT_EQ((*channels)[0].ip, "10.0.0.5");
  EXPECT_EQ((*channels)[1].channel, 2);

  // Only ipv4 is present, so ipv6 must come back as an empty optional while the nested subNet is
  // filled.
  fake_.Answer("/sdk/GetNetworkConfig", 1, "",
               nlohmann::json::parse(R"({"ipv4":{"dhcp":1,"ip":"10.0.0.9",
                                          "subNet":{"ip":"10.1.0.9","mask":"255.0.0.0"}}})"));
  platform::Result<NetworkConfigResp> net = device_->GetNetworkConfig();
  ASSERT_TRUE(net);
  ASSERT_TRUE(net->ipv4);
  EXPECT_EQ(net->ipv4->DHCP, 1);
  EXPECT_EQ(net->ipv4->IP, "10.0.0.9");
  ASSERT_TRUE(net->ipv4->SubNet);
  EXPECT_EQ(net->ipv4->SubNet->Mask, "255.0.0.0");
  EXPECT_FALSE(net->ipv6);

  // recordTime is absent and must read as its default 0.
  fake_.Answer("/sdk/GetRecordStatus", 1, "", nlohmann::json{{"recordStatus", 2}});
  platform::Result<GetRecordStatusResp> status = device_->GetRecordStatus(0, "major");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->record_status, 2);
  EXPECT_EQ(status->record_time, 0);
}

TEST_F(RecordDeviceTest, EnvelopeDecidesTheOutcome) {
  LogIn();
  struct Case {
    std::string name;
    Reply reply;
    std::function<platform::Error(RecordDevice&)> call;
    std::string want;
  };
  // Reboot has no reply data, so "data" is read as text. GetSysVersion reads the narrow integer
  // fields, which is what the range cases need.
  auto reboot = [](RecordDevice& d) { return d.RebootSystem(); };
  auto info = [](RecordDevice& d) { return Err(d.GetSystemInfo()); };
  Reply empty_object;
  // An envelope with no "result" leaves it at 0, which is not above 0 and so fails like an
  // explicit 0.
  empty_object.body = "{}";
  Reply server_error;
  server_error.status = 500;
  server_error.body = "oops";
  const Case cases[] = {
      {"result 1 without data", FakeRecorder::Envelope(1), reboot, ""},
      {"result 0", FakeRecorder::Envelope(0), reboot, "result: 0, errMsg: "},
      {"negative result with a message", FakeRecorder::Envelope(-3, "设备忙"), reboot,
       "result: -3, errMsg: 设备忙"},
      {"no result at all", empty_object, reboot, "result: 0, errMsg: "},
      {"data that is not text on an operation without data",
       FakeRecorder::Envelope(1, "", nlohmann::json{{"a", 1}}), reboot,
       "unmarshal response: json: cannot unmarshal object into field data of type string"},
      {"8-bit field out of range",
       FakeRecorder::Envelope(1, "", nlohmann::json{{"ntpEnable", 128}}), info,
       "unmarshal response: json: number out of range for field data.ntpEnable of type int8"},
      {"16-bit field out of range",
       FakeRecorder::Envelope(1, "", nlohmann::json{{"language", 40000}}), info,
       "unmarshal response: json: number out of range for field data.language of type int16"},
      {"HTTP status outside 200 to 300", server_error, reboot,
       "http response rrr: method: GET. status code: 500, body: oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths get the same reply each round, whichever call the case makes.
    fake_.On("/sdk/RebootSystem", c.reply);
    fake_.On("/sdk/GetSysVersion", c.reply);
    EXPECT_EQ(c.call(*device_).Message(), c.want);
  }
}

TEST_F(RecordDeviceTest, FailedLoginKeepsTheOldToken) {
  LogIn();
  // Re-registering the login with a different password makes the fake refuse with result -1 "login
  // failed", while the client keeps its earlier token.
  fake_.AcceptLogin(kAdminMd5, "another-password-md5", "tok-2");
  EXPECT_EQ(Err(device_->Login()).Message(), "result: -1, errMsg: login failed");
  EXPECT_EQ(device_->token(), "tok-1");
}

TEST_F(RecordDeviceTest, StoredCredentialsReplaceTheFactoryLogin) {
  fake_.AcceptLogin("user-md5", kSecretMd5, "tok-u");
  // An empty password option is ignored, so the login pairs the stored user hash with the factory
  // password's hash.
  auto device = NewRecordDevice(fake_.Address(), {WithUsername("user-md5"), WithPassword("")});
  ASSERT_TRUE(device->Login());
  EXPECT_EQ(device->token(), "tok-u");
}

TEST_F(RecordDeviceTest, CheckSysAliveLogsInAgainWhenTheTokenIsForgotten) {
  struct Case {
    std::string name;
    Reply alive;
    bool login_works;
    std::string want;
    std::string want_token;
  };
  // Only result -50 triggers a second login. A plain refusal (result 0) is returned as is, and the
  // token stays "tok-1".
  const Case cases[] = {
      {"alive", FakeRecorder::Envelope(1), true, "", "tok-1"},
      {"token forgotten, login works", FakeRecorder::Envelope(-50), true, "", "tok-2"},
      {"token forgotten, login refused", FakeRecorder::Envelope(-50), false,
       "result: -1, errMsg: login failed", "tok-1"},
      {"refused otherwise", FakeRecorder::Envelope(0, "x"), true, "result: 0, errMsg: x", "tok-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a fresh "tok-1" login, then arms the next login to hand out "tok-2"
    // or to refuse, depending on the case.
    fake_.AcceptLogin(kAdminMd5, kSecretMd5, "tok-1");
    LogIn();
    fake_.AcceptLogin(kAdminMd5, c.login_works ? kSecretMd5 : "x", "tok-2");
    fake_.On("/sdk/CheckSysAlive", c.alive);
    EXPECT_EQ(device_->CheckSysAlive().Message(), c.want);
    EXPECT_EQ(device_->token(), c.want_token);
  }
}

TEST_F(RecordDeviceTest, UpdateROMTakesMinus123AsSuccess) {
  LogIn();
  const std::pair<int64_t, std::string> cases[] = {
      {1, ""}, {-123, ""}, {-124, "result: -124, errMsg: "}, {0, "result: 0, errMsg: "}};
  for (const auto& [result, want] : cases) {
    fake_.Answer("/sdk/UpdateSystem", result);
    EXPECT_EQ(device_->UpdateROM("update.bin").Message(), want) << result;
  }
}

TEST_F(RecordDeviceTest, SetNetworkConfigMovesTheClientToTheNewAddress) {
  // A second fake stands for the recorder at its new address; the test compares url() with its
  // address, port included.
  FakeRecorder moved;
  moved.Answer("/sdk/GetSysVersion", 1);
  struct Case {
    std::string name;
    Reply reply;
    std::string new_ip;
    std::string want;
    bool moves;
  };
  Reply broken;
  broken.status = 502;
  // The client moves whenever the reply decodes, even on a refusal. It stays put when the request
  // names no IPv4 address or when the reply is an HTTP error and so never decodes.
  const Case cases[] = {
      {"accepted", FakeRecorder::Envelope(1), moved.Address(), "", true},
      // The recorder may be moving already: the client follows whatever the result.
      {"refused", FakeRecorder::Envelope(0, "bad"), moved.Address(), "result: 0, errMsg: bad",
       true},
      {"no new address", FakeRecorder::Envelope(1), "", "", false},
      {"reply not read", broken, moved.Address(),
       "http response rrr: method: POST. status code: 502, body: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so each starts at the original fake's address regardless of an
    // earlier move.
    auto device = NewRecordDevice(fake_.Address());
    fake_.On("/sdk/SetNetworkConfig", c.reply);
    SetNetworkConfigReq req;
    req.ipv4.IP = c.new_ip;
    EXPECT_EQ(device->SetNetworkConfig(req).Message(), c.want);
    EXPECT_EQ(device->url(), c.moves ? moved.Address() : fake_.Address());
  }
}

TEST_F(RecordDeviceTest, UploadFileSendsTheFileUnderItsLastPathElement) {
  LogIn();
  tests::support::TempDir dir("recorddevice");
  std::string path = (dir.path() / "update.bin").string();
  // The literal is split so that the hex escape ends after 7f instead of taking the following E;
  // the length 8 keeps the embedded NUL and the bytes after it.
  std::ofstream(path, std::ios::binary) << std::string(
      "\x7f"
      "ELF\0rom",
      8);
  fake_.Answer("/sdk/file/upload", 1, "", nlohmann::json{{"fileName", "stored-update.bin"}});

  platform::Result<UploadFileResp> resp = device_->UploadFile(path, 1);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->file_name, "stored-update.bin");
  std::vector<RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/sdk/file/upload");
  EXPECT_EQ(reqs[0].raw_query, "");
  EXPECT_THAT(reqs[0].content_type, StartsWith("multipart/form-data; boundary="));
  // Three parts, checked in this order: the file under its last path element, then iDefPath as
  // text, then the client's token.
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[0].name, "filename");
  EXPECT_EQ(reqs[0].parts[0].file_name, "update.bin");
  EXPECT_EQ(reqs[0].parts[0].data, std::string("\x7f"
                                               "ELF\0rom",
                                               8));
  EXPECT_EQ(reqs[0].parts[1].name, "iDefPath");
  EXPECT_EQ(reqs[0].parts[1].data, "1");
  EXPECT_EQ(reqs[0].parts[2].name, "token");
  EXPECT_EQ(reqs[0].parts[2].data, "tok-1");

  fake_.ClearRequests();
  // The parent directory does not exist, so opening fails; the error carries the path, and the
  // empty log shows nothing reached the recorder.
  std::string missing = (dir.path() / "nope" / "update.bin").string();
  EXPECT_EQ(Err(device_->UploadFile(missing, 1)).Message(),
            fmt::format("open {}: no such file or directory", missing));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(RecordDeviceTest, IsOnlineLogsInOrAsksForTheSystemVersion) {
  // With no token yet, IsOnline logs in, and the token is stored as a side effect.
  EXPECT_TRUE(device_->IsOnline());
  EXPECT_EQ(fake_.Requests().back().path, "/sdk/LoginSystem");
  EXPECT_EQ(device_->token(), "tok-1");

  fake_.Answer("/sdk/GetSysVersion", 1);
  EXPECT_TRUE(device_->IsOnline());
  EXPECT_EQ(fake_.Requests().back().path, "/sdk/GetSysVersion");

  // A refusal of the version query counts as offline, with no login attempt.
  fake_.Answer("/sdk/GetSysVersion", -50);
  EXPECT_FALSE(device_->IsOnline());

  // A password hash the fake does not accept makes the login, and so IsOnline, fail.
  auto refused = NewRecordDevice(fake_.Address(), {WithPassword("wrong-md5")});
  EXPECT_FALSE(refused->IsOnline());
}

TEST_F(RecordDeviceTest, CallsAreBoundedByTheClientTimeOut) {
  LogIn();
  Reply slow = FakeRecorder::Envelope(1);
  // The reply is held 3 s while the client allows 200 ms; finishing under 2 s shows the time-out,
  // not the reply, ended the call.
  slow.delay = 3s;
  fake_.On("/sdk/GetSysVersion", slow);
  auto device = NewRecordDevice(
      fake_.Address(), {WithHttpClient(request::NewClient({request::WithTimeout(200ms)}))});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Err(device->GetSystemInfo()).Message(), "http execute request: Timeout was reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A device answering deeply nested JSON costs no more than the reply's own bytes: the
// parse ends at the first level past the bound.
TEST_F(RecordDeviceTest, DeeplyNestedRepliesFailAtTheBound) {
  LogIn();
  const std::string deep_error = "unmarshal response: json: nested deeper than 64";
  Reply nested;
  // Depth here is the outer object, "data" and 60 arrays, 62 levels, within the bound of 64, so
  // decoding succeeds and the unknown "extra" is skipped.
  nested.body = R"({"result":1,"data":{"hwId":"x","extra":)" + std::string(60, '[') +
                std::string(60, ']') + "}}";
  Reply too_deep;
  // 100 nested arrays pass the bound, and the parse fails there with the nesting error.
  too_deep.body = std::string(100, '[') + std::string(100, ']');
  fake_.On("/sdk/GetSysVersion", nested);
  platform::Result<SystemInfoResp> info = device_->GetSystemInfo();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->hw_id, "x");
  fake_.On("/sdk/GetSysVersion", too_deep);
  EXPECT_EQ(Err(device_->GetSystemInfo()).Message(), deep_error);

  // 64 MiB of "[", the most a reply may hold.
  Reply flood;
  // 1 MiB of "[" sent 64 times, 64 MiB in all. The client gets 60 s so that the parse, not the
  // time-out, ends the call.
  flood.body = std::string(size_t{1} << 20, '[');
  flood.repeat = 64;
  fake_.On("/sdk/GetSysVersion", flood);
  auto device = NewRecordDevice(fake_.Address(),
                                {WithHttpClient(request::NewClient({request::WithTimeout(60s)}))});
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = StatusKiB("VmHWM");
  EXPECT_EQ(Err(device->GetSystemInfo()).Message(), deep_error);
  // The reply's bytes and the string growth that reads them (whose freed blocks the
  // sanitizer's quarantine keeps resident), nothing per level: a parse that went on to
  // the end would hold at least 8 bytes a level, 512 MiB.
  EXPECT_LT(StatusKiB("VmHWM") - before, 512 * 1024);
}

TEST_F(RecordDeviceTest, TokenIsReplacedWholeWhileInUse) {
  std::atomic<int> logins{0};
  fake_.On("/sdk/LoginSystem", FakeRecorder::Handler([&](const RecordedRequest&) {
             // The two tokens have different lengths, so a token read while another was being
             // written would match neither and fail the check below.
             std::string token = ++logins % 2 ? "token-odd-aaaaaaaaaaaaaaaa" : "token-even-bbbb";
             return FakeRecorder::Envelope(1, "", nlohmann::json{{"token", token}});
           }));
  fake_.Answer("/sdk/GetRecordStatus", 1);
  ASSERT_TRUE(device_->Login());
  {
    // jthreads join as the vector leaves this block, so all 200 calls have finished before the log
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) (void)device_->Login();
      });
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) (void)device_->GetRecordStatus(0, "major");
      });
    }
  }
  std::vector<RecordedRequest> polls = fake_.Requests("/sdk/GetRecordStatus");
  // Four threads of 25 polls each; every poll must reach the fake and carry one whole token.
  ASSERT_EQ(polls.size(), 100u);
  for (const RecordedRequest& r : polls) {
    std::string token = r.query.find("token")->second;
    EXPECT_TRUE(token == "token-odd-aaaaaaaaaaaaaaaa" || token == "token-even-bbbb") << token;
  }
}

}  // namespace
}  // namespace tools::recorddevice
