// The device, course and audit-log requests read under the web API's keys.
#include <gtest/gtest.h>

#include "internal/protocol/course_json.h"
#include "internal/protocol/device_json.h"

namespace internal::protocol {
namespace {

// Parses the body and reads it into a fresh T with an empty path, failing the test on either error
// but still returning the record, so a bad read also shows as the field mismatches that follow.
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
  // "status" must still arrive in the record even though the list does not use it.
  auto list = read<DeviceListReq>(R"({"ip":"10.","name":"a","status":1,"page":2,"limit":30})");
  EXPECT_EQ(list.IP, "10.");
  EXPECT_EQ(list.Name, "a");
  EXPECT_EQ(list.Status, 1);
  EXPECT_EQ(list.Page, 2);
  EXPECT_EQ(list.Limit, 30);

  // One body serves both device records; its "id" has no field in AddDeviceReq, and the read is
  // still expected to succeed, so an unknown key does not fail a read.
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

TEST(RequestsTest, InitialisationRequestReadsTheRecorderKeysAndWritesThemBack) {
  // The network keys sit at the top level beside the row and camera keys, and "subNet" is a nested
  // object that fills the optional second address.
  auto init = read<InitDeviceReq>(
      R"({"dhcp":1,"ip":"10.0.0.9","mask":"255.255.255.0","gateway":"10.0.0.1","dns":"10.0.0.2",)"
      R"("subNet":{"ip":"10.1.0.9","mask":"255.255.0.0"},"id":7,"teacher_ip":"10.0.0.5",)"
      R"("student_ip":"10.0.0.6"})");
  EXPECT_EQ(init.Network.DHCP, 1);
  EXPECT_EQ(init.Network.IP, "10.0.0.9");
  EXPECT_EQ(init.Network.Mask, "255.255.255.0");
  EXPECT_EQ(init.Network.Gateway, "10.0.0.1");
  EXPECT_EQ(init.Network.Dns, "10.0.0.2");
  // ASSERT so the dereference below never runs on an empty optional.
  ASSERT_TRUE(init.Network.SubNet);
  EXPECT_EQ(init.Network.SubNet->IP, "10.1.0.9");
  EXPECT_EQ(init.ID, 7);
  EXPECT_EQ(init.TeacherIP, "10.0.0.5");
  EXPECT_EQ(init.StudentIP, "10.0.0.6");
  // Writing back gives the text that was read, key for key, in the recorder's order.
  EXPECT_EQ(nlohmann::ordered_json(init).dump(),
            R"({"dhcp":1,"ip":"10.0.0.9","mask":"255.255.255.0","gateway":"10.0.0.1",)"
            R"("dns":"10.0.0.2","subNet":{"ip":"10.1.0.9","mask":"255.255.0.0"},"id":7,)"
            R"("teacher_ip":"10.0.0.5","student_ip":"10.0.0.6"})");
  // Empty texts and no second address are left out; the row and cameras always written.
  EXPECT_EQ(nlohmann::ordered_json(InitDeviceReq{.ID = 3}).dump(),
            R"({"dhcp":0,"id":3,"teacher_ip":"","student_ip":""})");

  auto batch = read<BatchActionReq>(R"({"ids":[4,5],"selected_all":false})");
  EXPECT_EQ(batch.IDs, (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(batch.SelectedAll);
  EXPECT_EQ(read<DeviceFinderReq>(R"({"cidr":"10.0.0.0/24"})").CIDR, "10.0.0.0/24");
}

TEST(RequestsTest, InitialisationAddressesMustBeStrictIPv4) {
  struct Case {
    InitDeviceReq req;
    std::string want;
  };
  // Every case starts from a valid base with ip, mask and teacher_ip set and changes one field, so
  // the expected message names only that key.
  auto with = [](auto set) {
    InitDeviceReq r{.Network = {.IP = "10.0.0.9", .Mask = "255.255.255.0"},
                    .TeacherIP = "10.0.0.5"};
    set(r);
    return r;
  };
  // A port, a trailing space, a leading zero in an octet, an IPv6 form and a path each fail; the
  // base and the empty record show that unset keys are skipped, not rejected.
  const Case cases[] = {
      {with([](InitDeviceReq&) {}), ""},
      {InitDeviceReq{}, ""},  // nothing given, nothing to check
      {with([](InitDeviceReq& r) { r.Network.IP = "10.0.0.9:80"; }), "ip: invalid ipv4 format"},
      {with([](InitDeviceReq& r) { r.Network.Mask = "255.255.255.0 "; }),
       "mask: invalid ipv4 format"},
      {with([](InitDeviceReq& r) { r.Network.Gateway = "10.0.0.01"; }),
       "gateway: invalid ipv4 format"},
      {with([](InitDeviceReq& r) { r.Network.Dns = "::1"; }), "dns: invalid ipv4 format"},
      {with([](InitDeviceReq& r) { r.TeacherIP = "10.0.0.5/live/x"; }),
       "teacher_ip: invalid ipv4 format"},
      {with([](InitDeviceReq& r) { r.StudentIP = "cam@evil"; }), "student_ip: invalid ipv4 format"},
  };
  for (const Case& c : cases) {
    // A result without a fault gives an empty message, which is what the passing cases compare
    // against.
    EXPECT_EQ(CheckAddresses(c.req).Message(), c.want);
  }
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
  // Page and Limit are unsigned here, hence the u literals.
  EXPECT_EQ(list.Page, 3u);
  EXPECT_EQ(list.Limit, 5u);

  EXPECT_EQ(read<RecordIDRequest>(R"({"record_id":"r"})").RecordID, "r");
  auto modify =
      read<RecordModifyRequest>(R"({"record_id":"r","teacher_name":"t","course_name":"c"})");
  EXPECT_EQ(modify.RecordID, "r");
  EXPECT_EQ(modify.TeacherName, "t");
  EXPECT_EQ(modify.CourseName, "c");
  // Here "action" is a number, unlike the device batch's text.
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
