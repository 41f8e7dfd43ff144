// The initialisation sequence against a fake recorder: what goes out, in which order, and
// where it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/config/config.h"
#include "tests/fakes/fake_recorder.h"
#include "tools/recorddevice/recorddevice.h"
#include "tools/request/request.h"

namespace tools::recorddevice {
namespace {

using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;

// Passed to AcceptLogin together with the token each fake hands out; the Login asserts pass only
// when the client's login request matches them.
constexpr char kAdminMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kSecretMd5[] = "5eb65d433a752f20d1da4eb86c784c8a";

// Every path Init may call. The fixture and each per-case fake answer all of them with result 1,
// so a test fails only at the step it scripts otherwise.
constexpr const char* kInitPaths[] = {"/sdk/SetSysHostName",       "/sdk/SetAudioConfig",
                                      "/sdk/OperateSoundCmd",      "/sdk/AddRemoteDevice",
                                      "/sdk/SetChannelBaseConfig", "/sdk/SetRecordConfig",
                                      "/sdk/OperateAutotrackCmd",  "/sdk/OperateDivisionCmd",
                                      "/sdk/OperateDirectChannel", "/sdk/SetNetworkConfig"};

// One line per request; a channel's long body is named by its index only (its keys are
// checked on their own).
std::string Line(const RecordedRequest& r) {
  // Builds "METHOD path[?query] [body]", the same form as the expected strings below, so a whole
  // run compares as one vector.
  std::string line = r.method + " " + r.path;
  if (!r.raw_query.empty()) line += "?" + r.raw_query;
  // Channel bodies carry 38 keys, so only their channel is kept here. value() gives -1 when the
  // key is missing, which then shows up as "channel -1" in a failed comparison.
  if (r.path == "/sdk/SetChannelBaseConfig") {
    return line + " channel " + std::to_string(nlohmann::json::parse(r.body).value("channel", -1));
  }
  std::string body = r.body;
  // Bodies arrive with a trailing newline, as the whole-body check in the channel test shows.
  // Dropping it keeps "\n" out of the expected strings.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body.empty() ? line : line + " " + body;
}

std::vector<std::string> Lines(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : reqs) {
    // Logins are left out, so a re-login during Init, such as after the address change, does not
    // shift the expected sequence.
    if (r.path != "/sdk/LoginSystem") out.push_back(Line(r));
  }
  return out;
}

// The steps after the host name: the audio settings, then the sound command, which carries its
// values in the query and has no body.
const std::vector<std::string> kBeforeCameras = {
    R"(POST /sdk/SetAudioConfig {"token":"tok-1","samplechannel":1,"samplerate":48000,"samplebit":16,"bitrate":128000})",
    "POST /sdk/OperateSoundCmd?token=tok-1&volumeIn=80",
};
// Two streams per camera address, ch1 then ch2, for the two addresses the first test passes to
// Init; all four go to node 3.
const std::vector<std::string> kCameras = {
    R"(POST /sdk/AddRemoteDevice {"protocol":1,"nodeId":3,"devId":0,"devMajorUrl":"rtsp://10.0.0.5:554/live/ch1","token":"tok-1"})",
    R"(POST /sdk/AddRemoteDevice {"protocol":1,"nodeId":3,"devId":0,"devMajorUrl":"rtsp://10.0.0.5:554/live/ch2","token":"tok-1"})",
    R"(POST /sdk/AddRemoteDevice {"protocol":1,"nodeId":3,"devId":0,"devMajorUrl":"rtsp://10.0.0.6:554/live/ch1","token":"tok-1"})",
    R"(POST /sdk/AddRemoteDevice {"protocol":1,"nodeId":3,"devId":0,"devMajorUrl":"rtsp://10.0.0.6:554/live/ch2","token":"tok-1"})",
};
// Channels 14 to 17 are configured one by one, followed by the recording, tracking, division and
// direct-channel steps. SetNetworkConfig comes after all of these and is appended in each test.
const std::vector<std::string> kAfterCameras = {
    "POST /sdk/SetChannelBaseConfig channel 14",
    "POST /sdk/SetChannelBaseConfig channel 15",
    "POST /sdk/SetChannelBaseConfig channel 16",
    "POST /sdk/SetChannelBaseConfig channel 17",
    R"(POST /sdk/SetRecordConfig {"token":"tok-1","splitFile":1,"duration":240,"autoRecordStartingPgm":0,"autoRecordStartingPgm2":0,"autoRecordStartingRes":0,"recordArr":[{"channel":0,"enable":1},{"channel":4,"enable":1},{"channel":14,"enable":0},{"channel":15,"enable":1},{"channel":16,"enable":0},{"channel":17,"enable":1}]})",
    "POST /sdk/OperateAutotrackCmd?mode=1&token=tok-1",
    "GET /sdk/OperateDivisionCmd?channel=0&mode=5&token=tok-1",
    R"(POST /sdk/OperateDirectChannel {"token":"tok-1","target":0,"direct":[{"pos":0,"channel":10},{"pos":1,"channel":14},{"pos":2,"channel":16}]})",
};

// Concatenates the groups in argument order; leaving out a group is how the tests express skipped
// steps.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client talks to fakes on the loopback address; this keeps any proxy set in the
    // environment out of those requests.
    setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
    SetFactoryLogin([] { return FactoryLogin{"admin", "secret"}; });
    fake_.AcceptLogin(kAdminMd5, kSecretMd5, "tok-1");
    // Init takes result 1 as success; the cases below show 0, -1, -3 and -9 taken as failures.
    for (const char* path : kInitPaths) fake_.Answer(path, 1);
    device_ = NewRecordDevice(fake_.Address());
    // Logs in here and clears those requests, so each test sees only what Init sends.
    ASSERT_TRUE(device_->Login());
    fake_.ClearRequests();
  }

  // A static IPv4 setting; after a successful Init the client's url becomes its IP, 10.1.2.3.
  NetworkConfig Static() const {
    return {.DHCP = 0,
            .IP = "10.1.2.3",
            .Mask = "255.255.255.0",
            .Gateway = "10.1.2.1",
            .Dns = "10.1.2.1"};
  }

  FakeRecorder fake_;
  std::shared_ptr<RecordDevice> device_;
};

TEST_F(InitTest, SendsTheTwelveStepsInOrder) {
  const std::string network =
      R"(POST /sdk/SetNetworkConfig {"token":"tok-1","type":0,"ipv4":{"dhcp":0,"ip":"10.1.2.3","mask":"255.255.255.0","gateway":"10.1.2.1","dns":"10.1.2.1"},"ipv6":{"dhcp":0}})";
  const std::string host = R"(GET /sdk/SetSysHostName {"hostName":"教室一","token":"tok-1"})";

  // Init returns an error value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(device_->Init("ignored", "教室一", Static(), "10.0.0.5", "10.0.0.6"));
  // Expected order: host name first and the network change last, with the camera and channel steps
  // in between.
  EXPECT_EQ(Lines(fake_.Requests()),
            Join({{host}, kBeforeCameras, kCameras, kAfterCameras, {network}}));
  // The client now addresses the recorder at its new IP.
  EXPECT_EQ(device_->url(), "10.1.2.3");

  // No host name, no cameras: those steps are skipped.
  auto bare = NewRecordDevice(fake_.Address());
  // A second client on the same fake; its login requests are cleared too, so only Init's requests
  // are compared.
  ASSERT_TRUE(bare->Login());
  fake_.ClearRequests();
  // With an empty host name and both camera addresses empty, SetSysHostName and all
  // AddRemoteDevice requests drop out and nothing else changes.
  ASSERT_FALSE(bare->Init("", "", Static(), "", ""));
  EXPECT_EQ(Lines(fake_.Requests()), Join({kBeforeCameras, kAfterCameras, {network}}));
}

TEST_F(InitTest, ChannelBodiesCarryThe38KeysWithTheTokenLast) {
  // Init without cameras still sends all four channel bodies.
  ASSERT_FALSE(device_->Init("", "", Static(), "", ""));
  // Key order is part of the expectation: "channel" must come just before "token", and "token"
  // must come last.
  const std::vector<std::string> keys = {"channel_idx",
                                         "channel_type",
                                         "channel_name",
                                         "file_path",
                                         "source_id",
                                         "com_method",
                                         "recycle",
                                         "type",
                                         "vga_mode",
                                         "interlaced",
                                         "source_fps",
                                         "source_width",
                                         "source_height",
                                         "raw_fps",
                                         "raw_width",
                                         "raw_height",
                                         "input_resolution_mode",
                                         "input_frameRatio_mode",
                                         "has_ptz",
                                         "enable_ptz",
                                         "auto_cutid",
                                         "local_phy_chn_num",
                                         "input_type",
                                         "monitor_chn",
                                         "source_fix",
                                         "is_ite6801",
                                         "is_ite7704",
                                         "video_input_src",
                                         "input_src_name",
                                         "splice_width",
                                         "splice_hight",
                                         "auto_connect",
                                         "m_protocol_type",
                                         "camera_type",
                                         "camera_fiexd",
                                         "enable_comchn_resolution_4k",
                                         "channel",
                                         "token"};
  // Only the values that differ per channel; every fixed value is compared once, on channel 15,
  // below.
  struct Want {
    int idx;
    std::string name;
    int auto_cutid, monitor_chn, auto_connect, camera_type;
  };
  const Want wants[] = {{14, "老师特写", 1, 7, 1, 2},
                        {15, "老师全景", 2, 8, 0, 1},
                        {16, "学生特写", 3, 9, 0, 4},
                        {17, "学生全景", 4, 10, 1, 3}};
  // Bodies come in send order, which kAfterCameras shows to be 14, 15, 16, 17, matching wants
  // index by index.
  auto bodies = fake_.Requests("/sdk/SetChannelBaseConfig");
  ASSERT_EQ(bodies.size(), std::size(wants));
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(wants[i].idx);
    // Parsing into ordered_json keeps key order, so items() lists the keys as they were sent.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(bodies[i].body);
    std::vector<std::string> got;
    for (const auto& [key, value] : body.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(body["channel_idx"], wants[i].idx);
    EXPECT_EQ(body["channel"], wants[i].idx);
    EXPECT_EQ(body["channel_name"], wants[i].name);
    EXPECT_EQ(body["auto_cutid"], wants[i].auto_cutid);
    EXPECT_EQ(body["monitor_chn"], wants[i].monitor_chn);
    EXPECT_EQ(body["auto_connect"], wants[i].auto_connect);
    EXPECT_EQ(body["camera_type"], wants[i].camera_type);
    EXPECT_EQ(body["token"], "tok-1");
    // video_input_src must be sent as an empty array, not left out or null.
    EXPECT_EQ(body["video_input_src"], nlohmann::ordered_json::array());
  }
  // One body whole: every fixed value of the table.
  std::string panorama = bodies[1].body;
  EXPECT_EQ(
      panorama,
      R"({"channel_idx":15,"channel_type":2,"channel_name":"老师全景","file_path":"","source_id":0,"com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,"source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,"input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,"auto_cutid":2,"local_phy_chn_num":0,"input_type":0,"monitor_chn":8,"source_fix":1,"is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"","splice_width":0,"splice_hight":0,"auto_connect":0,"m_protocol_type":1,"camera_type":1,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,"chn_2":0},"channel":15,"token":"tok-1"})"
      "\n");
}

TEST_F(InitTest, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    // Runs after the default answers are installed, so its handlers replace them for its paths.
    std::function<void(FakeRecorder&)> script;
    NetworkConfig network;
    std::string want;
    // Empty means only the error message is checked.
    std::string last;  // the last request sent
  };
  // "recording refused": result 0 is a failure and nothing after SetRecordConfig goes out. "host
  // name refused": the first step fails, so it is the only request. "dhcp 1 without an ip":
  // rejected before its request, so the direct-channel step is the last one sent.
  const Case cases[] = {
      {"channel 16 refused",
       [](FakeRecorder& f) {
         f.On("/sdk/SetChannelBaseConfig", FakeRecorder::Handler([](const RecordedRequest& r) {
                // Refuses only channel 16, with -3 "busy". Because channel 16 is the last request,
                // 17 and every later step were never sent.
                bool refuse = nlohmann::json::parse(r.body).value("channel", 0) == 16;
                return FakeRecorder::Envelope(refuse ? -3 : 1, refuse ? "busy" : "");
              }));
       },
       Static(),
       "set channel base failed: set channel base config failed: result: -3, errMsg: busy",
       "POST /sdk/SetChannelBaseConfig channel 16"},
      {"recording refused", [](FakeRecorder& f) { f.Answer("/sdk/SetRecordConfig", 0); }, Static(),
       "set record config failed: result: 0, errMsg: ", kAfterCameras[4]},
      {"host name refused", [](FakeRecorder& f) { f.Answer("/sdk/SetSysHostName", -1, "ro"); },
       Static(), "set system hostname failed: result: -1, errMsg: ro",
       R"(GET /sdk/SetSysHostName {"hostName":"h","token":"tok-1"})"},
      {"dhcp 1 without an ip", [](FakeRecorder&) {}, NetworkConfig{.DHCP = 1},
       "network config ip is empty", kAfterCameras.back()},
      {"network refused", [](FakeRecorder& f) { f.Answer("/sdk/SetNetworkConfig", -9, "no"); },
       Static(), "set network config failed: result: -9, errMsg: no", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so one case's scripted handlers do not carry into the next.
    FakeRecorder fake;
    fake.AcceptLogin(kAdminMd5, kSecretMd5, "tok-1");
    for (const char* path : kInitPaths) fake.Answer(path, 1);
    c.script(fake);
    auto device = NewRecordDevice(fake.Address());
    ASSERT_TRUE(device->Login());
    // Host name "h" makes SetSysHostName the first step; no cameras are passed.
    EXPECT_EQ(device->Init("", "h", c.network, "", "").Message(), c.want);
    std::vector<std::string> lines = Lines(fake.Requests());
    // Guards the lines.back() call below.
    ASSERT_FALSE(lines.empty());
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
}

TEST_F(InitTest, DhcpZeroWithoutAnIpStillSendsTheNetworkChange) {
  // With DHCP 0 and no IP the request still goes out, with only "dhcp" in ipv4 because empty
  // strings are not encoded.
  ASSERT_FALSE(device_->Init("", "", NetworkConfig{.DHCP = 0}, "", ""));
  EXPECT_EQ(
      Lines(fake_.Requests()).back(),
      R"(POST /sdk/SetNetworkConfig {"token":"tok-1","type":0,"ipv4":{"dhcp":0},"ipv6":{"dhcp":0}})");
  // With no new IP, the client keeps the fake's address.
  EXPECT_EQ(device_->url(), fake_.Address());
}

TEST_F(InitTest, ARecorderThatMovesBeforeReplyingIsFoundAtItsNewAddress) {
  // It either drops the connection or goes silent on it until the client gives up.
  Reply hangs_up;
  hangs_up.hang_up = true;
  Reply goes_silent;
  goes_silent.delay = std::chrono::seconds(30);
  // Two ways of vanishing after the network request: closing the connection, or a 30 s delay well
  // past the 500 ms client time-out.
  for (const Reply& gone : {hangs_up, goes_silent}) {
    SCOPED_TRACE(gone.hang_up ? "hangs up" : "goes silent");
    FakeRecorder old_home;
    old_home.AcceptLogin(kAdminMd5, kSecretMd5, "tok-1");
    for (const char* path : kInitPaths) old_home.Answer(path, 1);
    // Only the network step misbehaves; every earlier step succeeds at the old address.
    old_home.On("/sdk/SetNetworkConfig", gone);
    FakeRecorder moved;
    // A different token lets the test tell a login at the new address from the first one.
    moved.AcceptLogin(kAdminMd5, kSecretMd5, "tok-2");
    // The 500 ms time-out makes the silent case give up quickly instead of waiting out the 30 s
    // delay.
    auto device = NewRecordDevice(old_home.Address(),
                                  {WithHttpClient(request::NewClient(
                                      {request::WithTimeout(std::chrono::milliseconds(500))}))});
    ASSERT_TRUE(device->Login());

    NetworkConfig network = Static();
    // The new IP is the second fake's address, so the client's move can be observed there.
    network.IP = moved.Address();
    // Init still succeeds, because losing the reply is accepted when the recorder changes address.
    ASSERT_FALSE(device->Init("", "", network, "", ""));
    EXPECT_EQ(device->url(), moved.Address());
    EXPECT_EQ(device->token(), "tok-2");
    // Exactly one login reached the new address.
    EXPECT_EQ(moved.Requests("/sdk/LoginSystem").size(), 1u);
  }

  Reply gone;
  gone.hang_up = true;
  fake_.On("/sdk/SetNetworkConfig", gone);
  NetworkConfig network = Static();
  // Nobody answers at the new address either: the step failed, the old address stays.
  FakeRecorder nowhere;
  // This fake accepts no login, so reaching the new address yields no token.
  network.IP = nowhere.Address();
  auto again = NewRecordDevice(fake_.Address());
  ASSERT_TRUE(again->Login());
  platform::Error err = again->Init("", "", network, "", "");
  // The transport error of the network step comes back, classed as request::ErrExecute and wrapped
  // with the step's prefix.
  EXPECT_TRUE(err.Is(request::ErrExecute()));
  EXPECT_EQ(err.Message(),
            "set network config failed: http execute request: Server returned nothing "
            "(no headers, no data)");
  // A failed move leaves the client at the old address.
  EXPECT_EQ(again->url(), fake_.Address());
}

}  // namespace
}  // namespace tools::recorddevice
