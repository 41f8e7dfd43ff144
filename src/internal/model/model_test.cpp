/*
 * Checks the model records' JSON and web forms and their record-number rules against fixed
 * instants, with the host zone pinned to UTC+8. Each test builds records with designated
 * initializers, turns them into text through the to_json and ReadJSON overloads, ToJSON/FromJSON,
 * or the web map writers, and compares the exact text. Because every writer emits keys in a fixed
 * order, the expected strings also check key order and which keys are left out. NextRecordSN and
 * BeforeCreate are checked against calendar rollovers and bad previous numbers.
 */
#include "internal/model/model.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "internal/model/model_json.h"
#include "tests/support/zone.h"

namespace internal::model {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// The records' times are shown in the host's zone: pin it.
class ModelTest : public ::testing::Test {
 protected:
  // Lives as long as each test's fixture, so every expected local time below is the UTC instant
  // plus eight hours.
  tests::support::ScopedZone zone_{"Asia/Shanghai"};

  // 2024-09-29 15:06:50.120 in Shanghai.
  const Time t_ = sys_days(2024y / 9 / 29) + 7h + 6min + 50s + 120ms;
  // 08:00 UTC is 16:00 in Shanghai; with no fraction, it is written "2024-09-29T16:00:00+08:00"
  // with no dot at all.
  const Time later_ = sys_days(2024y / 9 / 29) + 8h;
};

// The expected texts pin the written keys rather than the field names: Upload's Fsid is "fsis",
// Media's CourseSN is "course_id", Course's SpaceName is "space_location", and Device's DeviceID
// is "dev_id". Course's State is not written at all.
TEST_F(ModelTest, RecordsWriteTheirDeclaredKeys) {
  Upload u{.ID = 5,
           .Fsid = "998",
           .NetPath = "/apps/a.mp4",
           .MediaID = 3,
           .UserId = 7,
           .CreatedAt = t_,
           .UpdatedAt = later_};
  Media m{.ID = 3,
          .CourseSN = "C1",
          .Channel = "ch1",
          .Path = "/ftp/a.mp4",
          .Size = 10,
          .Duration = 60,
          .Cover = "",
          .StartedAt = t_,
          .Status = -1,
          .FailedReason = "",
          .CreatedAt = t_,
          .UpdatedAt = t_,
          .DeletedAt = later_,
          .Uploads = {u}};
  Course c{.ID = 1,
           .SN = "C1",
           .Name = "Maths",
           .State = 1,
           .StartedAt = t_,
           .SpaceName = "Room 1",
           .CreatedAt = t_,
           .UpdatedAt = t_,
           .DeletedAt = later_};
  // json is built from the record by the implicit conversion through to_json, so dumping it shows
  // the writer's key order.
  struct Case {
    const char* what;
    ordered_json json;
    std::string want;
  };
  // Upload writes deleted_at, as null when unset, while Media and Course write no deleted_at even
  // though theirs is set. Course's empty Medias is written as null, not [], and an AuditLog with
  // UserID 0 drops both user_id and username.
  const Case cases[] = {
      {"upload: fsis, and the deletion time", u,
       R"({"id":5,"fsis":"998","net_path":"/apps/a.mp4","media_id":3,"user_id":7,)"
       R"("created_at":"2024-09-29T15:06:50.12+08:00","updated_at":"2024-09-29T16:00:00+08:00",)"
       R"("deleted_at":null})"},
      {"media: course_id, no deletion time", m,
       R"({"id":3,"course_id":"C1","channel":"ch1","path":"/ftp/a.mp4","size":10,"duration":60,)"
       R"("cover":"","started_at":"2024-09-29T15:06:50.12+08:00","status":-1,"failed_reason":"",)"
       R"("created_at":"2024-09-29T15:06:50.12+08:00","updated_at":"2024-09-29T15:06:50.12+08:00",)"
       R"("uploads":[)" +
           ordered_json(u).dump() + "]}"},
      {"course: space_location, no state, medias not loaded", c,
       R"({"id":1,"sn":"C1","name":"Maths","grade":"","teacher_sn":"","teacher_name":"",)"
       R"("json_path":"","duration":0,"started_at":"2024-09-29T15:06:50.12+08:00",)"
       R"("medias_count":0,"media_duration":0,"live_id":"","device_id":"","record_sn":"",)"
       R"("space_id":0,"space_location":"Room 1","classroom":"","status":0,)"
       R"("created_at":"2024-09-29T15:06:50.12+08:00","updated_at":"2024-09-29T15:06:50.12+08:00",)"
       R"("medias":null})"},
      {"device: dev_id",
       Device{.ID = 2,
              .Name = "n",
              .IP = "10.0.0.2",
              .DeviceID = "42",
              .CreatedAt = t_,
              .UpdatedAt = t_},
       R"({"id":2,"name":"n","ip":"10.0.0.2","position":"","dev_id":"42","username":"",)"
       R"("password":"","created_at":"2024-09-29T15:06:50.12+08:00",)"
       R"("updated_at":"2024-09-29T15:06:50.12+08:00"})"},
      {"basic: no watermark, no times",
       Basic{.ID = 1, .Name = "School", .Logo = "http://h/l.png", .Watermark = "{{.UserSN}}"},
       R"({"id":1,"name":"School","logo":"http://h/l.png"})"},
      {"audit log without user: user_id and username left out",
       AuditLog{.ID = 9, .IP = "1.2.3.4:5", .Action = "a", .CreatedAt = t_, .UpdatedAt = t_},
       R"({"id":9,"ip":"1.2.3.4:5","action":"a","description":"","payload":"","response":"",)"
       R"("created_at":"2024-09-29T15:06:50.12+08:00","updated_at":"2024-09-29T15:06:50.12+08:00"})"},
      {"audit log with user",
       AuditLog{.ID = 9, .UserID = 4, .Username = "li", .CreatedAt = t_, .UpdatedAt = t_},
       R"({"id":9,"user_id":4,"username":"li","ip":"","action":"","description":"","payload":"",)"
       R"("response":"","created_at":"2024-09-29T15:06:50.12+08:00",)"
       R"("updated_at":"2024-09-29T15:06:50.12+08:00"})"},
  };
  // dump() with no indent gives compact text, matching the expected strings byte for byte.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.want) << c.what;
}

// Each time field is set to a different instant, so a read that swapped two times would fail.
TEST_F(ModelTest, RecordsReadBackWhatTheyWrite) {
  Course c{.ID = 1,
           .SN = "C1",
           .StartedAt = t_,
           .SpaceName = "Room",
           .CreatedAt = t_,
           .UpdatedAt = later_};
  c.Medias.push_back(Media{.ID = 3,
                           .CourseSN = "C1",
                           .StartedAt = later_,
                           .Uploads = {Upload{.ID = 5, .DeletedAt = t_}}});
  Course back;
  ASSERT_FALSE(FromJSON(ordered_json(c).dump(), &back));
  EXPECT_EQ(back.SpaceName, "Room");
  EXPECT_EQ(back.StartedAt, t_);
  EXPECT_EQ(back.UpdatedAt, later_);
  ASSERT_EQ(back.Medias.size(), 1u);
  EXPECT_EQ(back.Medias[0].StartedAt, later_);
  ASSERT_EQ(back.Medias[0].Uploads.size(), 1u);
  EXPECT_EQ(back.Medias[0].Uploads[0].DeletedAt, t_);

  // Other offsets and a missing member read as the same instant and zero.
  Record r;
  // 07:06:50.12Z is the same instant as 15:06:50.12+08:00, so another offset reads back to t_.
  // created_at is missing, so it stays Time{}.
  ASSERT_FALSE(FromJSON(R"({"sn":"x","used_at":"2024-09-29T07:06:50.12Z"})", &r));
  EXPECT_EQ(r.UsedAt, t_);
  EXPECT_EQ(r.CreatedAt, Time{});
  // A time that is not RFC 3339 makes the read fail, and the returned Error tests true.
  EXPECT_TRUE(FromJSON(R"({"used_at":"yesterday"})", &r));
}

// With Reason, AccessToken and ShareID empty, those keys are dropped, while an absent Medias still
// appears as null.
TEST_F(ModelTest, ShareDatumLeavesOutEmptyReasonTokenAndShareID) {
  ShareDatum d{.Status = 1, .RecordSN = "C1", .UserId = 7};
  EXPECT_EQ(ordered_json(d).dump(), R"({"status":1,"record_sn":"C1","user_id":7,"medias":null})");

  d.Status = 4;
  d.Reason = "upload failed";
  d.AccessToken = "tok";
  d.Medias = std::vector<SimpleMedia>{{3, "/ftp/a.mp4"}};
  d.ShareID = "5f0c";
  const std::string full =
      R"({"status":4,"reason":"upload failed","access_token":"tok","record_sn":"C1",)"
      R"("user_id":7,"medias":[{"id":3,"path":"/ftp/a.mp4"}],"share_id":"5f0c"})";
  EXPECT_EQ(ordered_json(d).dump(), full);

  // ToJSON must give the same text as the nlohmann writer.
  EXPECT_EQ(ToJSON(d), full);
  ShareDatum back;
  ASSERT_FALSE(FromJSON(full, &back));
  EXPECT_EQ(back.Reason, "upload failed");
  EXPECT_EQ(back.ShareID, "5f0c");
  ASSERT_TRUE(back.Medias);
  ASSERT_EQ(back.Medias->size(), 1u);
  EXPECT_EQ((*back.Medias)[0].Path, "/ftp/a.mp4");
  // Starts with an empty list so the test shows that a null medias resets it to absent rather than
  // leaving the old value.
  ShareDatum null_list{.Medias = std::vector<SimpleMedia>{}};
  ASSERT_FALSE(FromJSON(R"({"status":1,"medias":null})", &null_list));
  EXPECT_FALSE(null_list.Medias);
  // Wrong kinds fail naming the member, never a value; so does text that is no object.
  struct Bad {
    const char* text;
    const char* error;
  };
  // Every message starts with "share record:" and names the member path and expected type, such as
  // medias[0].id of type int64. None of them repeats the offending value. The truncated text is 12
  // bytes, so its error points to byte 13, just past the end.
  for (const Bad& b : {
           Bad{R"({"status":"1","access_token":"tok-9"})",
               "share record: json: cannot unmarshal string into field status of type int32"},
           Bad{R"({"medias":[{"id":"tok-9"}]})",
               "share record: json: cannot unmarshal string into field medias[0].id of type int64"},
           Bad{R"(["tok-9"])",
               "share record: json: cannot unmarshal array into a value of type object"},
           Bad{R"({"status":3,)", "share record: json: invalid JSON at byte 13"},
       }) {
    ShareDatum out;
    EXPECT_EQ(FromJSON(b.text, &out).Message(), b.error);
  }
  // An empty list is a list, not an absent one.
  d.Medias.emplace();
  EXPECT_EQ(ordered_json(d)["medias"].dump(), "[]");
}

// BeforeCreate overwrites whatever SN the caller set.
TEST_F(ModelTest, BeforeCreateNumbersTheRecordByLocalTime) {
  Record r{.SN = "whatever the caller says"};
  r.BeforeCreate(t_);
  EXPECT_EQ(r.SN, "20240929150650");
  // Midnight UTC on 1 January 2025 is 08:00 local time, so the number is 20250101080000.
  r.BeforeCreate(sys_days(2025y / 1 / 1) + 0h);  // 08:00 in Shanghai
  EXPECT_EQ(r.SN, "20250101080000");
  Record now;
  now.BeforeCreate();
  // The clock's value varies from run to run, so only the 14-digit length is checked.
  EXPECT_EQ(now.SN.size(), 14u);
}

// When now is not later than last, the result is last plus one second. For example, "same second"
// truncates 12:00:00.8 to 12:00:00, which is not later than last, so the result is 12:00:01.
// Rollovers run across the minute, hour, day, month and year, including 28 February to 29 February
// in 2024 and to 1 March in 2023. A last with a non-digit, month 13 or too few digits counts as
// none, so now's own number is used.
TEST_F(ModelTest, NextRecordNumberIsNowOrTheSecondAfterTheLast) {
  struct Case {
    const char* name;
    Time now;
    std::string last, want;
  };
  const Time noon = sys_days(2024y / 9 / 29) + 4h;  // 12:00:00 in Shanghai
  const Case cases[] = {
      {"none yet", noon, "", "20240929120000"},
      {"last earlier", noon, "20240929115959", "20240929120000"},
      {"same second", noon + 800ms, "20240929120000", "20240929120001"},
      {"last ahead of the clock", noon, "20240929120041", "20240929120042"},
      {"clock set back an hour", noon - 1h, "20240929120000", "20240929120001"},
      {"minute", noon, "20240929120059", "20240929120100"},
      {"hour", noon, "20240929125959", "20240929130000"},
      {"day", noon, "20240929235959", "20240930000000"},
      {"month", noon, "20240930235959", "20241001000000"},
      {"year", noon, "20241231235959", "20250101000000"},
      {"leap day", sys_days(2024y / 2 / 1), "20240228235959", "20240229000000"},
      {"no leap day", sys_days(2023y / 2 / 1), "20230228235959", "20230301000000"},
      {"last no number", noon, "2024092912000x", "20240929120000"},
      {"last no time", noon, "20241331000000", "20240929120000"},
      {"last too short", noon, "2025", "20240929120000"},
  };
  for (const auto& c : cases) EXPECT_EQ(NextRecordSN(c.now, c.last), c.want) << c.name;
}

// Checks that the web maps rename fields, drop the sub-second part, and omit the logins, payload,
// user id and watermark.
TEST_F(ModelTest, WebMapsLeaveOutSecrets) {
  Device d{.ID = 2,
           .Name = "n",
           .IP = "10.0.0.2",
           .Position = "hall",
           .DeviceID = "42",
           .Username = "u-md5",
           .Password = "p-md5",
           .CreatedAt = t_,
           .UpdatedAt = later_};
  // A list item's members, as a page writes them.
  auto item = [](auto members, const auto& record) {
    // The writer stands in for a page: it opens the object, lets the member writer fill it, and
    // closes it, because ToMap and AsListItem write only members.
    tools::api::JSONWriter out;
    out.BeginObject();
    members(out, record);
    out.EndObject();
    return std::move(out).Text();
  };
  EXPECT_EQ(item(ToMap, d),
            R"({"id":2,"name":"n","ip":"10.0.0.2","dev_id":"42","position":"hall",)"
            R"("created_at":"2024-09-29 15:06:50","updated_at":"2024-09-29 16:00:00"})");

  AuditLog l{.ID = 9,
             .UserID = 4,
             .Username = "li",
             .IP = "1.2.3.4:5",
             .Action = "device.add",
             .Description = "added",
             .Payload = "{\"secret\":1}",
             .Response = "ok",
             .CreatedAt = t_};
  // CreatedAt becomes "at", Response becomes "result", Action becomes "type", Description becomes
  // "detail", and Username becomes "user_name". Payload and UserID are not written.
  EXPECT_EQ(item(AsListItem, l),
            R"({"id":9,"at":"2024-09-29 15:06:50","ip":"1.2.3.4:5","result":"ok",)"
            R"("type":"device.add","detail":"added","user_name":"li"})");

  Basic b{.ID = 1, .Name = "School", .Logo = "http://h/l.png", .Watermark = "{{.UserSN}}"};
  EXPECT_EQ(ToResponse(b).dump(), R"({"id":1,"name":"School","logo":"http://h/l.png"})");
}

}  // namespace
}  // namespace internal::model
