// Discovery stores what it finds. Recorders are probed on port 80, so the fakes take
// 127.0.0.2:80 and 127.0.0.3:80, which every checkout on the machine shares: the process holds
// the host lock.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "tests/support/host_lock.h"
#include "tools/codes/md5.h"

namespace internal::helper {
namespace {

using testing::HelperDbTest;
using tests::fakes::FakeRecorder;

// The comma expression calls the lock function during this file's static initialisation, so the
// host lock is taken before any test runs; the bool itself is never read.
const bool kHostLock = (tests::support::HoldHostLockForTheProcess(), true);

// A fake recorder on port 80 of host that accepts only the MD5 of the testing login and reports
// device_id and name from GetSysVersion; the test expects these values in the stored row's
// DeviceID and Name.
std::unique_ptr<FakeRecorder> Found(const std::string& host, int64_t device_id,
                                    const std::string& name) {
  auto r = std::make_unique<FakeRecorder>(host, 80);
  r->AcceptLogin(tools::codes::Md5(testing::kUser), tools::codes::Md5(testing::kPassword), "t");
  r->Answer("/sdk/GetSysVersion", 1, "",
            nlohmann::json{{"deviceId", device_id}, {"devName", name}});
  return r;
}

class FinderTest : public HelperDbTest {
 protected:
  std::vector<model::Device> Rows() {
    auto rows = dao()->CurrentDeviceList({}, true);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<model::Device> out = rows ? *rows : std::vector<model::Device>{};
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.IP < b.IP; });
    return out;
  }
};

TEST_P(FinderTest, StoresTheRecordersFoundWithTheFactoryLogin) {
  auto a = Found("127.0.0.2", 201, "一号");
  auto b = Found("127.0.0.3", 202, "二号");
  // Known already, under another login and with a position of its own.
  AddDevice("127.0.0.2", "201", "旧名", false, "三楼");
  // The only row so far is index 0. Giving it a different login lets the test check that Finder
  // replaces both credentials with the factory ones.
  ASSERT_FALSE(dao()->UpdateDevice(Rows()[0].ID, {.Name = "旧名",
                                                  .IP = "127.0.0.2",
                                                  .Position = "三楼",
                                                  .DeviceID = "201",
                                                  .Username = tools::codes::Md5("other"),
                                                  .Password = tools::codes::Md5("other")}));

  ASSERT_FALSE(helper()->Finder("127.0.0.0/29"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  struct Want {
    std::string ip, device_id, name, position;
  } wants[] = {{"127.0.0.2", "201", "一号", "三楼"}, {"127.0.0.3", "202", "二号", ""}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].IP, wants[i].ip);
    EXPECT_EQ(rows[i].DeviceID, wants[i].device_id);
    EXPECT_EQ(rows[i].Name, wants[i].name);
    EXPECT_EQ(rows[i].Position, wants[i].position);
    EXPECT_EQ(rows[i].Username, tools::codes::Md5(testing::kUser));
    EXPECT_EQ(rows[i].Password, tools::codes::Md5(testing::kPassword));
  }
  // The probes' clients are not kept.
  EXPECT_EQ(mapper().Len(), 0u);
}

TEST_P(FinderTest, AScanThatFindsNothingStoresNothingAndSucceeds) {
  // Nothing listens on port 80 of 127.0.0.9 to 127.0.0.14.
  EXPECT_FALSE(helper()->Finder("127.0.0.8/29"));
  EXPECT_TRUE(Rows().empty());
  // An address without a prefix length is refused by the scan before any probe, and Finder adds
  // its own prefix to the message.
  EXPECT_EQ(helper()->Finder("127.0.0.1").Message(),
            "自动查找设备失败：get ips error: invalid CIDR address: 127.0.0.1");
}

// The TEST_P cases above run only once the suite is instantiated with parameters, which this line
// provides.
QUARN_DB_ENGINES(FinderTest);

}  // namespace
}  // namespace internal::helper
