// The device operations against the real database, Redis and fake recorders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "tests/support/log_capture.h"
#include "tools/codes/md5.h"

namespace internal::helper {
namespace {

using namespace std::chrono_literals;
using testing::DeadAddress;
using testing::HelperDbTest;
using testing::LiveRecorder;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;

class DeviceOpsTest : public HelperDbTest {
 protected:
  // The cached status, or nullopt when no refresh wrote one.
  std::optional<std::string> CachedState(int64_t id) {
    auto v = redis()->Get("device:status:" + std::to_string(id));
    if (!v) return std::nullopt;
    return *v;
  }
};

TEST_P(DeviceOpsTest, AddChecksIpThenDeviceIdAndHashesTheLogin) {
  auto recorder = LiveRecorder();
  AddDevice("10.0.0.1", "7", "taken");

  struct Case {
    std::string ip, device_id, want;
  } cases[] = {
      {"10.0.0.1", "8", "设备已存在"},      // the IP wins even with a new device id
      {"10.0.0.1", "7", "设备已存在"},      //
      {"10.0.0.2", "7", "设备 ID 已存在"},  //
  };
  for (const auto& c : cases) {
    platform::Error err = helper()->CreateDevice(c.device_id, c.ip, "n", "p", "u", "pw");
    EXPECT_EQ(err.Message(), c.want) << c.ip << " " << c.device_id;
  }

  ASSERT_FALSE(helper()->CreateDevice("9", recorder->Address(), "教室一", "三楼", testing::kUser,
                                      testing::kPassword));
  auto row = dao()->GetDeviceByIP(recorder->Address());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Username, tools::codes::Md5(testing::kUser));
  EXPECT_EQ(row->Password, tools::codes::Md5(testing::kPassword));
  EXPECT_EQ(row->Name, "教室一");
  EXPECT_EQ(row->Position, "三楼");
  EXPECT_EQ(row->DeviceID, "9");
  // The recorder took the name, through a login of its own.
  auto renames = recorder->Requests("/sdk/SetSysHostName");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(renames[0].body).value("hostName", ""), "教室一");
}

TEST_P(DeviceOpsTest, AddWithoutLoginStoresNoneAndSurvivesAnOfflineRecorder) {
  tests::support::LogCapture logs;
  const std::string dead = DeadAddress();
  ASSERT_FALSE(helper()->CreateDevice("5", dead, "n", "", "", ""));
  auto row = dao()->GetDeviceByIP(dead);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Username, "");
  EXPECT_EQ(row->Password, "");
  EXPECT_TRUE(logs.Contains("level=error msg=\"设备不在线或异常\""));

  // An empty login means the factory login, which the fake takes too.
  auto recorder = LiveRecorder();
  ASSERT_FALSE(helper()->CreateDevice("6", recorder->Address(), "m", "", "", ""));
  EXPECT_EQ(recorder->Requests("/sdk/SetSysHostName").size(), 1u);
}

TEST_P(DeviceOpsTest, ModifyKeepsAnEmptyLoginAndDropsTheOldClient) {
  auto recorder = LiveRecorder();
  const int64_t id = AddDevice(recorder->Address(), "3", "old");
  const model::Device before = Device(id);
  ASSERT_TRUE(mapper().GetDevice(recorder->Address(), [&] {
    return platform::Result<std::shared_ptr<tools::recorddevice::RecordDevice>>(
        tools::recorddevice::NewRecordDevice(before.IP,
                                             {tools::recorddevice::WithUsername(before.Username),
                                              tools::recorddevice::WithPassword(before.Password)}));
  }));

  // Only the name changes: the registry keeps its client.
  protocol::ModifyDeviceReq req{.ID = id,
                                .IP = before.IP,
                                .Name = "new",
                                .DevID = "3",
                                .Position = "",
                                .Username = "",
                                .Password = ""};
  ASSERT_FALSE(helper()->UpdateDevice(id, req));
  model::Device after = Device(id);
  EXPECT_EQ(after.Name, "new");
  EXPECT_EQ(after.Username, before.Username);
  EXPECT_EQ(after.Password, before.Password);
  EXPECT_TRUE(mapper().Load(before.IP));
  EXPECT_EQ(recorder->Requests("/sdk/SetSysHostName").size(), 1u);

  // A new password is hashed, and the client with the old login goes.
  req.Password = "other";
  ASSERT_FALSE(helper()->UpdateDevice(id, req));
  EXPECT_EQ(Device(id).Password, tools::codes::Md5("other"));
  EXPECT_EQ(Device(id).Username, before.Username);
  EXPECT_FALSE(mapper().Load(before.IP));

  // A new IP drops the client under the old one; an empty IP is stored as such.
  mapper().Store(before.IP, tools::recorddevice::NewRecordDevice(before.IP));
  req.IP = "";
  ASSERT_FALSE(helper()->UpdateDevice(id, req));
  EXPECT_EQ(Device(id).IP, "");
  EXPECT_FALSE(mapper().Load(before.IP));

  EXPECT_EQ(helper()->UpdateDevice(id + 999, req).Message(), "获取设备失败：record not found");
}

TEST_P(DeviceOpsTest, BatchReportsEachFailedRecorderOnItsOwnLine) {
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  for (int i = 0; i < 4; ++i) recorders.push_back(LiveRecorder(2));
  recorders[1]->Answer("/sdk/StopRecord", -3, "busy");
  const std::string dead = DeadAddress();
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(AddDevice(recorders[i]->Address(), std::to_string(i)));
  ids.push_back(AddDevice(dead, "4"));

  platform::Error err = helper()->BatchControl(ids, false, "stop");
  const std::string prefix = "批量操作失败：";
  ASSERT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  std::string rest = err.Message().substr(prefix.size());
  ASSERT_TRUE(rest.ends_with("\n"));
  std::set<std::string> lines;
  for (size_t from = 0; from < rest.size();) {
    size_t nl = rest.find('\n', from);
    lines.insert(rest.substr(from, nl - from));
    from = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << rest;
  EXPECT_TRUE(lines.count(recorders[1]->Address() + ": result: -3, errMsg: busy")) << rest;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(dead + ": 获取设备失败：");
  })) << rest;
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ(recorders[i]->Requests("/sdk/StopRecord").size(), 1u) << i;
  }

  // The refresh that follows covers the batch, failures included.
  helper()->WaitBackground();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(CachedState(ids[i]), "2") << i;
  EXPECT_EQ(CachedState(ids[4]), "-1");
}

TEST_P(DeviceOpsTest, BatchSelectionAndItsRefresh) {
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    recorders.push_back(LiveRecorder(1));
    ids.push_back(AddDevice(recorders[i]->Address(), std::to_string(i)));
  }
  struct Case {
    const char* what;
    std::vector<int64_t> ids;
    bool all;
    std::set<int> controlled;
  } cases[] = {
      {"the listed ones", {ids[0], ids[2]}, false, {0, 2}},
      {"every device, whatever the ids", {ids[1]}, true, {0, 1, 2}},
      {"nothing", {}, false, {}},
  };
  for (const auto& c : cases) {
    for (auto& r : recorders) r->ClearRequests();
    for (int64_t id : ids) (void)redis()->Del("device:status:" + std::to_string(id));
    ASSERT_FALSE(helper()->BatchControl(c.ids, c.all, "start")) << c.what;
    helper()->WaitBackground();
    for (int i = 0; i < 3; ++i) {
      bool selected = c.controlled.count(i) > 0;
      EXPECT_EQ(recorders[i]->Requests("/sdk/StartRecord").size(), selected ? 1u : 0u)
          << c.what << " " << i;
      // Only the selected rows are refreshed.
      EXPECT_EQ(CachedState(ids[i]), selected ? std::optional<std::string>("1") : std::nullopt)
          << c.what << " " << i;
    }
  }
}

// A recorder whose status takes delay to come, counting the probes and the
// most at once.
struct SlowRecorder {
  explicit SlowRecorder(std::chrono::milliseconds delay) {
    recorder->AcceptLogin(tools::codes::Md5(testing::kUser), tools::codes::Md5(testing::kPassword),
                          "t");
    recorder->On("/sdk/GetRecordStatus",
                 FakeRecorder::Handler([this, delay](const RecordedRequest&) {
                   ++probes;
                   int now = ++in_flight;
                   int seen = most.load();
                   while (now > seen && !most.compare_exchange_weak(seen, now)) {
                   }
                   std::this_thread::sleep_for(delay);
                   --in_flight;
                   return FakeRecorder::Envelope(1, "", nlohmann::json{{"recordStatus", 3}});
                 }));
  }

  std::atomic<int> in_flight{0}, most{0}, probes{0};
  // Last: it goes first, so no request is served while the counters are gone.
  std::unique_ptr<FakeRecorder> recorder = std::make_unique<FakeRecorder>();
};

// Rows are read five at a time and probed eight at a time: the probes of
// one step do not wait for those of the step before, so eight run at once
// (each takes 200 ms), and never more.
TEST_P(DeviceOpsTest, RefreshProbesAcrossStepsUpToItsBoundAndMarksStoppedRecorders) {
  SlowRecorder slow(200ms);
  auto& live = slow.recorder;
  const std::atomic<int>& most = slow.most;
  const std::atomic<int>& probes = slow.probes;
  const std::string stopped = DeadAddress();
  Helper helper(dao(), HelperOptions{.status_probes = 8, .status_rows = 5, .mapper = &mapper()});

  // Every ninth device's recorder is stopped; the last ones are left out.
  std::vector<int64_t> ids, others;
  for (int i = 0; i < 45; ++i) {
    const std::string address = i % 9 == 8 ? stopped : live->Address();
    ids.push_back(AddDevice(address, std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) others.push_back(AddDevice(live->Address(), "o" + std::to_string(i)));
  for (int64_t id : ids) ASSERT_FALSE(dao()->UpdateDeviceState(id, 7));

  ASSERT_FALSE(helper.RefreshDeviceStatus(ids));
  EXPECT_EQ(most.load(), 8);
  EXPECT_EQ(probes.load(), 40);
  for (int i = 0; i < 45; ++i) {
    EXPECT_EQ(CachedState(ids[i]), i % 9 == 8 ? "-1" : "3") << i;
  }
  for (int64_t id : others) EXPECT_EQ(CachedState(id), std::nullopt);

  // No ids: every device.
  ASSERT_FALSE(helper.RefreshDeviceStatus());
  for (int64_t id : others) EXPECT_EQ(CachedState(id), "3");
}

// Recorders that keep the pass waiting get more probers, up to the bound;
// and a pass whose pool has no thread to spare still ends, probing on its
// own thread.
TEST_P(DeviceOpsTest, RefreshAddsProbersForSlowRecordersAndNeedsNoFreeThread) {
  SlowRecorder slow(150ms);
  std::atomic<int>& most = slow.most;
  std::vector<int64_t> ids;
  for (int i = 0; i < 80; ++i) {
    ids.push_back(AddDevice(slow.recorder->Address(), std::to_string(i)));
  }

  Helper wide(dao(), HelperOptions{.status_probes = 40, .mapper = &mapper()});
  ASSERT_FALSE(wide.RefreshDeviceStatus(ids));
  EXPECT_EQ(most.load(), 40);
  for (int64_t id : ids) EXPECT_EQ(CachedState(id), "3");

  auto pool = std::make_shared<platform::workerpool::Pool>(1, "busy");
  auto gate = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(pool->Post([ended = gate->get_future().share()] { ended.wait(); }));
  Helper starved(dao(), HelperOptions{.pool = pool, .mapper = &mapper()});
  for (int64_t id : ids) ASSERT_FALSE(dao()->UpdateDeviceState(id, 7));
  most = 0;
  ASSERT_FALSE(starved.RefreshDeviceStatus({ids[0], ids[1], ids[2]}));
  EXPECT_EQ(most.load(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CachedState(ids[i]), "3");
  gate->set_value();
}

// Sends through the real transport, except to one address, for which this
// process has (so it says) no descriptor left.
class NoDescriptorFor : public tools::request::RoundTripper {
 public:
  explicit NoDescriptorFor(std::string address) : address_(std::move(address)) {}
  platform::Result<tools::request::HTTPResponse> RoundTrip(
      const tools::request::HTTPRequest& request) override {
    if (request.url.starts_with("http://" + address_ + "/")) {
      return platform::Fail(
          platform::Error("Couldn't connect to server", tools::request::ErrLocalResources()));
    }
    return real_->RoundTrip(request);
  }

 private:
  std::string address_;
  std::shared_ptr<tools::request::RoundTripper> real_ = tools::request::NewSharedTransport();
};

// A recorder this process could not ask keeps its stored status: the
// failure is the server's, not the recorder's.
TEST_P(DeviceOpsTest, RefreshLeavesARecorderItCouldNotAskAsItWas) {
  tests::support::LogCapture logs;
  auto asked = LiveRecorder(3);
  auto unasked = LiveRecorder(2);
  const int64_t asked_id = AddDevice(asked->Address(), "1");
  const int64_t unasked_id = AddDevice(unasked->Address(), "2");
  ASSERT_FALSE(dao()->UpdateDeviceStates({{asked_id, 7}, {unasked_id, 7}}));

  tools::recorddevice::SetRecorderTransportForTesting(
      std::make_shared<NoDescriptorFor>(unasked->Address()));
  platform::Error pass = helper()->RefreshDeviceStatus();
  tools::recorddevice::SetRecorderTransportForTesting(nullptr);
  ASSERT_FALSE(pass) << pass.Message();
  EXPECT_EQ(CachedState(asked_id), "3");
  EXPECT_EQ(CachedState(unasked_id), "7");
  EXPECT_TRUE(logs.Contains(
      "device status: 1 recorders not asked for lack of descriptors; their statuses stay"));

  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  EXPECT_EQ(CachedState(unasked_id), "2");
}

// A recorder that restarted forgets the server's login and answers -50 until a new one: the
// pass logs in again once and reads the status it answers. Only a refused login or a second
// refusal reads -1.
TEST_P(DeviceOpsTest, RefreshLogsARebootedRecorderInAgainOnce) {
  const std::string user = tools::codes::Md5(testing::kUser);
  const std::string password = tools::codes::Md5(testing::kPassword);
  auto status = [](int state) {
    return nlohmann::json{{"recordStatus", state}, {"recordTime", 0}};
  };
  FakeRecorder rebooted, refusing, forgetful;
  rebooted.KeepLogins(user, password);
  rebooted.AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", status(1));
  refusing.KeepLogins(user, password);
  refusing.AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", status(1));
  forgetful.KeepLogins(user, password);
  forgetful.AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", status(1));
  const int64_t rebooted_id = AddDevice(rebooted.Address(), "1");
  const int64_t refusing_id = AddDevice(refusing.Address(), "2");
  const int64_t forgetful_id = AddDevice(forgetful.Address(), "3");
  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  for (int64_t id : {rebooted_id, refusing_id, forgetful_id}) EXPECT_EQ(CachedState(id), "1");

  rebooted.Reboot();
  rebooted.AnswerLoggedIn("/sdk/GetRecordStatus", 1, "", status(0));
  refusing.Reboot();
  refusing.KeepLogins(user, "changed");
  forgetful.Reboot();
  forgetful.Answer("/sdk/GetRecordStatus", -50, "token unknown");
  for (auto* r : {&rebooted, &refusing, &forgetful}) r->ClearRequests();
  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  EXPECT_EQ(CachedState(rebooted_id), "0");
  EXPECT_EQ(CachedState(refusing_id), "-1");
  EXPECT_EQ(CachedState(forgetful_id), "-1");
  for (auto* r : {&rebooted, &refusing, &forgetful}) {
    EXPECT_EQ(r->Requests("/sdk/LoginSystem").size(), 1u) << r->Address();
  }
  EXPECT_EQ(rebooted.Requests("/sdk/GetRecordStatus").size(), 2u);
  EXPECT_EQ(forgetful.Requests("/sdk/GetRecordStatus").size(), 2u);

  // The new login holds: the next pass asks once, without logging in.
  rebooted.ClearRequests();
  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  EXPECT_EQ(CachedState(rebooted_id), "0");
  EXPECT_EQ(rebooted.Requests().size(), 1u);
}

// A row whose address was stored before addresses were checked is left out of the pass,
// logged once, and no batch reaches anything with it.
TEST_P(DeviceOpsTest, AStoredAddressThatIsNoneIsLeftOut) {
  tests::support::LogCapture logs;
  auto recorder = LiveRecorder(3);
  const std::string stored = "user@" + recorder->Address();
  const int64_t bad = AddDevice(stored, "1");
  const int64_t good = AddDevice(recorder->Address(), "2");
  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  ASSERT_FALSE(helper()->RefreshDeviceStatus());
  EXPECT_EQ(CachedState(good), "3");
  EXPECT_EQ(CachedState(bad), std::nullopt);
  EXPECT_EQ(recorder->Requests("/sdk/GetRecordStatus").size(), 2u);
  const std::string line = fmt::format(
      "device {} address \\\"{}\\\" is no recorder address: left out of the status pass", bad,
      stored);
  const std::vector<std::string> lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(line) != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);

  recorder->ClearRequests();
  EXPECT_EQ(
      helper()->BatchControl({bad}, false, "stop").Message(),
      fmt::format("批量操作失败：{}: 获取设备失败：no recorder address: \"{}\"\n", stored, stored));
  helper()->WaitBackground();
  EXPECT_TRUE(recorder->Requests().empty());
  EXPECT_EQ(CachedState(bad), std::nullopt);
}

TEST_P(DeviceOpsTest, SpaceOfADevice) {
  auto plain = LiveRecorder();
  auto named = LiveRecorder();
  named->Answer("/sdk/GetCourseConfig", 1, "", nlohmann::json{{"classRoom", "A101"}});
  auto failing = LiveRecorder();
  failing->Answer("/sdk/GetCourseConfig", -2, "no course");
  AddDevice(plain->Address(), "11", "", true, "二楼东");
  AddDevice(named->Address(), "12", "", true, "二楼西");
  AddDevice(failing->Address(), "13");
  AddDevice(DeadAddress(), "14");

  struct Case {
    std::string id, space, error;
  } cases[] = {
      {"11", "二楼东", ""},
      {"12", "A101", ""},
      {"", "", "设备 ID 不能为空"},
      {"12a", "", "设备 ID 格式错误：parsing \"12a\": invalid syntax"},
      {"99999999999999999999", "",
       "设备 ID 格式错误：parsing \"99999999999999999999\": value out of range"},
      {"99", "", "获取设备失败：record not found"},
      {"13", "", "获取设备空间失败：result: -2, errMsg: no course"},
  };
  for (const auto& c : cases) {
    auto space = helper()->GetSpaceByDeviceID(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(space) << c.id << ": " << space.error().Message();
      EXPECT_EQ(*space, c.space) << c.id;
    } else {
      ASSERT_FALSE(space) << c.id;
      EXPECT_EQ(space.error().Message(), c.error) << c.id;
    }
  }
  auto unreachable = helper()->GetSpaceByDeviceID("14");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("获取设备失败：http execute request"))
      << unreachable.error().Message();
}

QUARN_DB_ENGINES(DeviceOpsTest);

}  // namespace
}  // namespace internal::helper
