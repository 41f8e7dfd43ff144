// The device, course and audit-log requests read under the web API's keys.
#include <gtest/gtest.h>

#include "internal/protocol/course_json.h"
#include "internal/protocol/device_json.h"

namespace internal::protocol {
namespace {

template <class T>
T read(std::string_view body) {
  nlohmann::json j;
  EXPECT_FALSE(tools::api::ParseJSON(body, &j));
  T out;
  platform::Error err = ReadJSON(j, "", &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(RequestsTest, DeviceRequestsReadEveryKey) {
  auto list = read<DeviceListReq>(R"({"ip":"10.","name":"a","status":1,"page":2,"limit":30})");
  EXPECT_EQ(list.IP, "10.");
  EXPECT_EQ(list.Name, "a");
  EXPECT_EQ(list.Status, 1);
  EXPECT_EQ(list.Page, 2);
  EXPECT_EQ(list.Limit, 30);

  const char* device = R"({"id":9,"ip":"10.0.0.1","name":"n","dev_id":"7","position":"p",)"
                       R"("username":"u","password":"w"})";
  auto add = read<AddDeviceReq>(device);
  EXPECT_EQ(add.IP, "10.0.0.1");
  EXPECT_EQ(add.Name, "n");
  EXPECT_EQ(add.DevID, "7");
  EXPECT_EQ(add.Position, "p");
  EXPECT_EQ(add.Username, "u");
  EXPECT_EQ(add.Password, "w");
  auto modify = read<ModifyDeviceReq>(device);
  EXPECT_EQ(modify.ID, 9);
  EXPECT_EQ(modify.DevID, "7");
  EXPECT_EQ(modify.Position, "p");
  EXPECT_EQ(modify.Password, "w");
  EXPECT_EQ(read<DeviceID>(R"({"id":4})").ID, 4);

  auto batch = read<BatchControlReq>(R"({"ids":[1,2],"selected_all":true,"action":"reboot"})");
  EXPECT_EQ(batch.IDs, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(batch.SelectedAll);
  EXPECT_EQ(batch.Action, "reboot");
}

TEST(RequestsTest, CourseAndLogRequestsReadEveryKey) {
  auto list = read<RecordListRequest>(
      R"({"name":"x","del":1,"course_name":"c","teacher_name":"t","space_name":"s",)"
      R"("search":"q","time_start":"2024-01-01","time_end":"2024-01-31","page":3,"limit":5})");
  EXPECT_EQ(list.Name, "x");
  EXPECT_EQ(list.Del, 1);
  EXPECT_EQ(list.CourseName, "c");
  EXPECT_EQ(list.TeacherName, "t");
  EXPECT_EQ(list.SpaceName, "s");
  EXPECT_EQ(list.Search, "q");
  EXPECT_EQ(list.TimeStart, "2024-01-01");
  EXPECT_EQ(list.TimeEnd, "2024-01-31");
  EXPECT_EQ(list.Page, 3u);
  EXPECT_EQ(list.Limit, 5u);

  EXPECT_EQ(read<RecordIDRequest>(R"({"record_id":"r"})").RecordID, "r");
  auto modify =
      read<RecordModifyRequest>(R"({"record_id":"r","teacher_name":"t","course_name":"c"})");
  EXPECT_EQ(modify.RecordID, "r");
  EXPECT_EQ(modify.TeacherName, "t");
  EXPECT_EQ(modify.CourseName, "c");
  auto batch = read<RecordBatchRequest>(R"({"record_ids":["a","b"],"action":3})");
  EXPECT_EQ(batch.RecordIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch.Action, 3);

  auto log = read<LogListRequest>(
      R"({"start_date":"2024-01-01","end_date":"2024-02-01","limit":10,"page":1,"search":"设备"})");
  EXPECT_EQ(log.StartDate, "2024-01-01");
  EXPECT_EQ(log.EndDate, "2024-02-01");
  EXPECT_EQ(log.Limit, 10);
  EXPECT_EQ(log.Page, 1);
  EXPECT_EQ(log.Search, "设备");
}

}  // namespace
}  // namespace internal::protocol
