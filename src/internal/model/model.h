// The records the server keeps in its SQL database, and the plain records
// that travel through Redis and the task queue.
//
// Column names are the field names in lower snake case (json_path is the one
// named by hand). ID is filled in by the database. Times are kept to the
// millisecond. DeletedAt is the soft-delete marker of every table but
// devices: a deleted row keeps its place with the time set, and every query
// adds "deleted_at IS NULL" (platform::sql::NotDeleted). The devices column
// of that name is a plain one: devices are really deleted.
//
// The JSON forms are in model_json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace internal::model {

using Time = std::chrono::system_clock::time_point;

// One uploaded copy of a media file in one user's Baidu Netdisk.
struct Upload {
  int64_t ID = 0;
  std::string Fsid{};  // the netdisk's file id
  std::string NetPath{};
  int64_t MediaID = 0;
  int64_t UserId = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};

  static constexpr std::string_view TableName() { return "uploads"; }
};

// One recorded file of a course.
struct Media {
  int64_t ID = 0;
  std::string CourseSN{};  // the owning course's SN
  std::string Channel{};
  std::string Path{};
  int64_t Size = 0;
  int64_t Duration = 0;
  std::string Cover{};  // preview image; empty when the channel has none
  Time StartedAt{};
  int8_t Status = 0;
  std::string FailedReason{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  std::vector<Upload> Uploads{};  // uploads.media_id = medias.id

  static constexpr std::string_view TableName() { return "medias"; }
};

// One recorded lesson.
struct Course {
  int64_t ID = 0;
  std::string SN{};  // course number (a snowflake code); the course's identity
  std::string Name{};
  std::string Grade{};
  std::string TeacherSN{};
  std::string TeacherName{};
  std::string JSONPath{};  // the lesson's meta file; its directory is the lesson's
  int64_t Duration = 0;    // the longest channel
  int32_t State = 0;       // 0 listed, 1 in the recycle bin
  Time StartedAt{};
  int32_t MediasCount = 0;
  int64_t MediaDuration = 0;  // all media together
  std::string LiveID{};
  std::string DeviceID{};
  std::string RecordSN{};  // may be empty
  int64_t SpaceID = 0;
  std::string SpaceName{};
  std::string Classroom{};
  int32_t Status = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  std::vector<Media> Medias{};  // medias.course_sn = courses.sn

  static constexpr std::string_view TableName() { return "courses"; }
};

// A record number handed out for a lesson.
struct Record {
  int64_t ID = 0;
  std::string SN{};  // set by the Dao when it inserts the row (NextRecordSN)
  std::string TeacherSN{};
  std::string TeacherName{};
  std::string CourseName{};
  int64_t SpaceID = 0;
  std::string SpaceName{};
  std::optional<Time> UsedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};

  static constexpr std::string_view TableName() { return "records"; }

  // SN becomes the local time of now as 14 digits (YYYYMMDDhhmmss), whatever
  // the caller put there; the Dao's inserts take NextRecordSN instead.
  void BeforeCreate() { BeforeCreate(std::chrono::system_clock::now()); }
  void BeforeCreate(Time now);
};

// The number of a record created at now when last is the greatest number
// handed out so far: now's own, or the second after last when that is not
// later, counted on the calendar (so a clock set back, or a burst within one
// second, never repeats or waits). A last that is no such number is none.
std::string NextRecordSN(Time now, std::string_view last);

// One recorder.
struct Device {
  int64_t ID = 0;
  std::string Name{};
  std::string IP{};
  std::string Position{};
  std::string DeviceID{};  // the recorder's own id, a decimal number as text
  std::string Username{};  // lower-case MD5 hex, or empty for the factory login
  std::string Password{};  // likewise
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};  // a plain column, not a soft-delete marker

  static constexpr std::string_view TableName() { return "devices"; }
};

// The one row of site settings.
struct Basic {
  uint64_t ID = 0;
  std::string Name{};       // school name
  std::string Logo{};       // URL of the logo image
  std::string Watermark{};  // watermark template
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};

  static constexpr std::string_view TableName() { return "basics"; }
};

// One audited change made through the web API.
struct AuditLog {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username{};
  std::string IP{};
  std::string Action{};  // the route's name
  std::string Description{};
  std::string Payload{};
  std::string Response{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};

  static constexpr std::string_view TableName() { return "audit_logs"; }
};

// One media file of a share.
struct SimpleMedia {
  int64_t ID = 0;
  std::string Path{};
};

// The state of sharing one course to one user's netdisk; its JSON is the
// value of the share key and the payload of the upload task.
struct ShareDatum {
  int Status = 0;
  std::string Reason{};
  std::string AccessToken{};  // left empty by every writer: the job reads the stored token
  std::string RecordSN{};     // the course's SN
  int64_t UserId = 0;
  std::optional<std::vector<SimpleMedia>> Medias{};  // absent: JSON null
  // Drawn anew for each share the request starts, so that a late write of an ended share's
  // job never lands on a share started after it; empty in records of earlier versions.
  std::string ShareID{};
};
// Keys status, reason and access_token (both left out when empty), record_sn, user_id,
// medias, share_id (left out when empty).
std::string ToJSON(const ShareDatum& v);
// A missing or null key leaves its zero value; text that is no JSON object, or a key of the
// wrong kind, is an error naming no value.
platform::Error FromJSON(std::string_view text, ShareDatum* v);

}  // namespace internal::model
