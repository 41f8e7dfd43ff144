/*
 * Tests the recorder registry and discovery against fake recorders that serve the recorder's HTTP
 * endpoints on local addresses. The tests cover four areas: getIPs range expansion, AutoFind's
 * refusals and probing, NewDevice and GetDevice storing only logged-in clients, and keep-alive
 * passes that keep working recorders and drop dead ones. Each test gets a fresh Mapper from the
 * fixture. SetUp installs the factory login, so every client built with defaults sends the
 * credentials the fakes accept. A test switches a recorder off by destroying its fake, and
 * replaces a fake's handlers to act out recorders that are slow, forgetful or refusing.
 */
#include "tools/recorddevice/mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/config/config.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tools::recorddevice {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::fakes::FakeRecorder;
using tests::fakes::RecordedRequest;
using tests::fakes::Reply;

// Username and password digests the fakes are told to accept; a login that sends anything else is
// refused with result -1.
constexpr char kAdminMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kSecretMd5[] = "5eb65d433a752f20d1da4eb86c784c8a";

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy configured in the environment from intercepting the calls to the loopback
    // fakes.
    setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
    // The factory login is process-wide state, so each test installs the same source before any
    // client is built.
    SetFactoryLogin([] { return FactoryLogin{"admin", "secret"}; });
  }

  // A recorder that takes the factory login and hands out token.
  static std::unique_ptr<FakeRecorder> Recorder(const std::string& token,
                                                const std::string& host = "127.0.0.1",
                                                uint16_t port = 0) {
    // Port 0 is the default for tests that reach the fake through Address(); discovery tests pass
    // port 80 explicitly.
    auto fake = std::make_unique<FakeRecorder>(host, port);
    fake->AcceptLogin(kAdminMd5, kSecretMd5, token);
    return fake;
  }

  // Captures ip by value so the function outlives the caller's string; it builds a client without
  // logging in, which leaves the login to GetDevice.
  static InitFunc Builder(const std::string& ip) {
    return
        [ip]() -> platform::Result<std::shared_ptr<RecordDevice>> { return NewRecordDevice(ip); };
  }

  // No keep-alive task is started here, so entries change only through the test's own calls.
  Mapper mapper_;
};

TEST(GetIPsTest, ListsTheHostAddressesOfARange) {
  struct Case {
    std::string cidr;
    size_t count;
    std::string first, last;
  };
  const Case cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.0/30", 2, "192.168.1.1", "192.168.1.2"},
      {"10.0.0.6/31", 0, "", ""},
      {"10.0.0.7/32", 0, "", ""},
      // The walk carries into the bytes before the last.
      {"10.0.255.0/23", 510, "10.0.254.1", "10.0.255.254"},
      {"10.0.16.9/20", 4094, "10.0.16.1", "10.0.31.254"},
      {"255.255.255.252/30", 2, "255.255.255.253", "255.255.255.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    platform::Result<std::vector<std::string>> ips = getIPs(c.cidr);
    ASSERT_TRUE(ips) << ips.error().Message();
    ASSERT_EQ(ips->size(), c.count);
    // /31 and /32 yield empty lists, so there is no first or last address to compare.
    if (c.count == 0) continue;
    EXPECT_EQ(ips->front(), c.first);
    EXPECT_EQ(ips->back(), c.last);
  }
  // Checks the whole list to pin the ascending order, not only its ends.
  EXPECT_EQ(*getIPs("192.168.1.0/30"), (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
}

TEST_F(MapperTest, AutoFindRefusesRangesItCannotProbe) {
  // A /19 holds 8192 − 2 = 8190 host addresses, past the cap. The /0 case shows the count 2^32 − 2
  // is computed without 32-bit overflow.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "get ips error: invalid CIDR address: 10.0.0.1"},
      {"10.0.0.256/24", "get ips error: invalid CIDR address: 10.0.0.256/24"},
      {"10.0.01.0/24", "get ips error: invalid CIDR address: 10.0.01.0/24"},
      {"10.0.0.0/33", "get ips error: invalid CIDR address: 10.0.0.0/33"},
      {"fe80::/120", "get ips error: not an IPv4 range: fe80::/120"},
      {"10.0.0.0/19", "get ips error: range 10.0.0.0/19 holds 8190 host addresses, more than 4094"},
      {"0.0.0.0/0",
       "get ips error: range 0.0.0.0/0 holds 4294967294 host addresses, more than 4094"},
  };
  for (const auto& [cidr, want] : cases) {
    platform::Result<std::vector<BasicInfo>> found = mapper_.AutoFind(cidr);
    ASSERT_FALSE(found) << cidr;
    EXPECT_EQ(found.error().Message(), want);
  }
  // A range without host addresses succeeds with an empty result, not an error.
  for (std::string cidr : {"127.0.80.6/31", "127.0.80.7/32"}) {
    platform::Result<std::vector<BasicInfo>> found = mapper_.AutoFind(cidr);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
}

// Discovery fixes port 80, so these fakes take addresses of their own in 127.0.80.0/29.
TEST_F(MapperTest, AutoFindReportsTheRecordersThatAnswerTheFactoryLogin) {
  // Only .1 and .5 both accept the factory login and answer system information with result 1, so
  // only they are expected back.
  auto a = Recorder("tok-a", "127.0.80.1", 80);
  a->Answer("/sdk/GetSysVersion", 1, "", nlohmann::json{{"deviceId", 101}, {"devName", "A"}});
  // The factory password was changed.
  FakeRecorder changed("127.0.80.2", 80);
  // Accepts a different password digest, so the factory login is refused.
  changed.AcceptLogin(kAdminMd5, "changed-md5", "tok");
  changed.Answer("/sdk/GetSysVersion", 1, "", nlohmann::json{{"deviceId", 102}});
  auto no_info = Recorder("tok-c", "127.0.80.3", 80);
  // Result 0 on the system information call counts as no recorder.
  no_info.get()->Answer("/sdk/GetSysVersion", 0, "busy");
  // Answers after the probe's 3 s.
  FakeRecorder slow("127.0.80.4", 80);
  Reply late = FakeRecorder::Envelope(1, "", nlohmann::json{{"token", "t"}});
  // The login reply is held past the probe's time-out.
  late.delay = 5s;
  slow.On("/sdk/LoginSystem", late);
  auto b = Recorder("tok-b", "127.0.80.5", 80);
  b->Answer("/sdk/GetSysVersion", 1, "", nlohmann::json{{"deviceId", 105}, {"devName", "B"}});
  // 127.0.80.6: nothing listens.

  auto start = std::chrono::steady_clock::now();
  platform::Result<std::vector<BasicInfo>> found = mapper_.AutoFind("127.0.80.0/29");
  // The bound holds only if probes run side by side and the slow one is cut off at the time-out
  // rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> got;
  for (const BasicInfo& info : *found) {
    got.push_back(fmt::format("{} {} {}", info.IP, info.DeviceID, info.Name));
  }
  // Sorted because AutoFind reports in the order answers arrive.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.80.1 101 A", "127.0.80.5 105 B"}));
  // Probes are not registered.
  EXPECT_EQ(mapper_.Len(), 0u);
  // The slow fake saw just the login, so the probe never went on to ask for system information.
  EXPECT_EQ(slow.Requests().size(), 1u);
}

TEST_F(MapperTest, NewDeviceStoresOnlyALoggedInClient) {
  auto fake = Recorder("tok-1");
  // A successful NewDevice returns an empty Error, which tests false.
  ASSERT_FALSE(mapper_.NewDevice(fake->Address()));
  std::optional<std::shared_ptr<RecordDevice>> stored = mapper_.Load(fake->Address());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token(), "tok-1");

  // A later NewDevice replaces the entry; a failed one stores nothing.
  ASSERT_FALSE(mapper_.NewDevice(fake->Address()));
  // The second call builds a new client object, so the stored pointer differs even though the
  // token is the same.
  EXPECT_NE(mapper_.Load(fake->Address()).value(), *stored);
  auto other = Recorder("tok-2");
  // The option overrides the factory password digest, so the fake refuses; the message is
  // ResultError's format for result -1.
  EXPECT_EQ(mapper_.NewDevice(other->Address(), {WithPassword("wrong-md5")}).Message(),
            "result: -1, errMsg: login failed");
  EXPECT_FALSE(mapper_.Load(other->Address()));
}

TEST_F(MapperTest, GetDeviceBuildsLogsInAndStores) {
  auto fake = Recorder("tok-1");
  const std::string ip = fake->Address();

  // Without an init function an unregistered ip fails before any request.
  auto missing = mapper_.GetDevice(ip);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), fmt::format("device {} not found", ip));

  auto init_fails = mapper_.GetDevice(
      ip, [] { return platform::Result<std::shared_ptr<RecordDevice>>(platform::Fail("no row")); });
  ASSERT_FALSE(init_fails);
  EXPECT_EQ(init_fails.error().Message(), "no row");

  auto login_fails =
      mapper_.GetDevice(ip, [&]() -> platform::Result<std::shared_ptr<RecordDevice>> {
        return NewRecordDevice(ip, {WithPassword("wrong-md5")});
      });
  ASSERT_FALSE(login_fails);
  EXPECT_EQ(login_fails.error().Message(), "result: -1, errMsg: login failed");
  // The init function succeeded but the login failed, and that stores nothing.
  EXPECT_FALSE(mapper_.Load(ip));

  auto built = mapper_.GetDevice(ip, Builder(ip));
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->token(), "tok-1");
  EXPECT_EQ(mapper_.Load(ip).value(), *built);

  // A registered, logged-in client comes back as it is, without a call.
  fake->ClearRequests();
  auto again = mapper_.GetDevice(ip, Builder(ip));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
  // The fake saw no request, proving a registered client that has a token is handed back without a
  // login or a check.
  EXPECT_TRUE(fake->Requests().empty());

  // A registered client without a token logs in; its failure leaves the entry.
  mapper_.Store(ip, NewRecordDevice(ip, {WithPassword("wrong-md5")}));
  EXPECT_FALSE(mapper_.GetDevice(ip));
  EXPECT_TRUE(mapper_.Load(ip));
  mapper_.Store(ip, NewRecordDevice(ip));
  auto relogged = mapper_.GetDevice(ip);
  ASSERT_TRUE(relogged);
  EXPECT_EQ((*relogged)->token(), "tok-1");
}

TEST_F(MapperTest, KeepAliveDropsRecordersThatNoLongerAnswer) {
  tests::support::LogCapture log;
  auto healthy = Recorder("tok-h");
  healthy->Answer("/sdk/CheckSysAlive", 1);
  auto forgetful = Recorder("tok-f");
  forgetful->Answer("/sdk/CheckSysAlive", -50);
  auto off = Recorder("tok-o");
  auto refused = Recorder("tok-r");
  for (auto* fake : {healthy.get(), forgetful.get(), off.get()}) {
    ASSERT_FALSE(mapper_.NewDevice(fake->Address()));
  }
  // forgetful answers -50 to the check, so CheckSysAlive logs in again and receives this new
  // token; the entry survives with tok-f3.
  forgetful->AcceptLogin(kAdminMd5, kSecretMd5, "tok-f3");
  const std::string off_ip = off->Address();
  // Destroying the fake stops it answering, so its check fails to connect.
  off.reset();  // switched off
  mapper_.Store(refused->Address(), NewRecordDevice(refused->Address(), {WithPassword("x")}));
  mapper_.Store("10.9.9.9", nullptr);

  mapper_.keepAlive();

  std::vector<std::string> keys = mapper_.Keys();
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {healthy->Address(), forgetful->Address()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(mapper_.Load(forgetful->Address()).value()->token(), "tok-f3");
  EXPECT_TRUE(log.Contains(fmt::format(
      "level=error msg=\"device {} keep alive failed: http execute request: Couldn't connect to "
      "server <server recorddevice.Mapper.keepAlive ",
      off_ip)));
  EXPECT_TRUE(
      log.Contains(fmt::format("level=error msg=\"device {} login failed: result: -1, errMsg: "
                               "login failed <server recorddevice.Mapper.keepAlive ",
                               refused->Address())));
  // Exactly two lines are logged: the healthy and forgetful recorders log nothing, and the null
  // entry disappears without a log line.
  EXPECT_EQ(log.Lines().size(), 2u);

  // The next GetDevice that brings an init function builds it anew.
  auto back = Recorder("tok-back");
  auto rebuilt = mapper_.GetDevice(back->Address(), Builder(back->Address()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->token(), "tok-back");
}

// A pass checks the recorders side by side, so recorders without power (each holding its
// check until the time-out) do not hold up the others: twenty that answer only once all
// twenty have been asked are all kept.
TEST_F(MapperTest, KeepAliveChecksTheRecordersSideBySide) {
  // Each check blocks until all twenty have arrived or 3 s pass. Checked one after another, the
  // first would wait alone, answer 0 and be dropped with a log line.
  constexpr int kRecorders = 20;
  std::mutex mu;  // guards asked
  std::condition_variable all_asked;
  int asked = 0;
  std::vector<std::unique_ptr<FakeRecorder>> fakes;
  for (int i = 0; i < kRecorders; ++i) {
    fakes.push_back(Recorder(fmt::format("tok-{}", i)));
    fakes.back()->On(
        "/sdk/CheckSysAlive", FakeRecorder::Handler([&](const RecordedRequest&) {
          std::unique_lock lock(mu);
          ++asked;
          all_asked.notify_all();
          // wait_for with a predicate returns false on time-out, which becomes the failing answer.
          const bool together = all_asked.wait_for(lock, 3s, [&] { return asked >= kRecorders; });
          return FakeRecorder::Envelope(together ? 1 : 0, together ? "" : "asked alone");
        }));
    ASSERT_FALSE(mapper_.NewDevice(fakes.back()->Address()));
  }
  tests::support::LogCapture log;
  mapper_.keepAlive();
  EXPECT_EQ(mapper_.Len(), static_cast<size_t>(kRecorders));
  // No log line means no check failed.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// An address a recorder cannot be reached at builds no client and sends nothing: with a user
// part, the call would go to the host after the "@".
TEST_F(MapperTest, NoClientForWhatIsNoRecorderAddress) {
  auto fake = Recorder("tok-1");
  const std::string ip = "user@" + fake->Address();
  EXPECT_EQ(mapper_.NewDevice(ip).Message(), fmt::format("no recorder address: \"{}\"", ip));
  auto got = mapper_.GetDevice(ip, Builder(ip));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("no recorder address: \"{}\"", ip));
  EXPECT_EQ(mapper_.Len(), 0u);
  // The empty request list proves no login reached the fake either.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(MapperTest, KeepAliveKeepsAClientStoredDuringThePass) {
  auto fake = Recorder("tok-1");
  const std::string ip = fake->Address();
  ASSERT_FALSE(mapper_.NewDevice(ip));
  std::shared_ptr<RecordDevice> replacement = NewRecordDevice(ip);
  // While the old client is being checked, a web request registers a new one.
  fake->On("/sdk/CheckSysAlive", FakeRecorder::Handler([&](const RecordedRequest&) {
             mapper_.Store(ip, replacement);
             return FakeRecorder::Envelope(0, "gone");
           }));
  tests::support::LogCapture log;
  mapper_.keepAlive();
  EXPECT_EQ(mapper_.Load(ip).value(), replacement);
}

TEST_F(MapperTest, KeepAliveTaskRunsPassAfterPass) {
  tests::support::LogCapture log;
  auto fake = Recorder("tok-1");
  fake->Answer("/sdk/CheckSysAlive", 1);
  ASSERT_FALSE(mapper_.NewDevice(fake->Address()));
  // Three checks within the wait show that passes keep repeating at the 50 ms interval.
  mapper_.StartKeepAlive(50ms);
  tests::support::WaitUntil([&] { return fake->Requests("/sdk/CheckSysAlive").size() >= 3; }, 5s);
  EXPECT_GE(fake->Requests("/sdk/CheckSysAlive").size(), 3u);
  // From now on every check fails, so a following pass drops the entry.
  fake->Answer("/sdk/CheckSysAlive", 0);
  tests::support::WaitUntil([&] { return mapper_.Len() == 0; }, 5s);
  EXPECT_EQ(mapper_.Len(), 0u);
}

}  // namespace
}  // namespace tools::recorddevice
