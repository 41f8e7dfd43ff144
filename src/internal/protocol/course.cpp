/*
 * Reads the course-list, record, batch and audit-log request bodies, and writes the course list
 * and media replies as JSON. Each `ReadJSON` passes `ReadObject` a lambda that chains one `Read`
 * per key into the matching field. Each `to_json` builds an `ordered_json` with keys in field
 * order, so replies keep a stable layout. The list reply's rows go through the item writer.
 */
#include "internal/protocol/course.h"

#include "internal/protocol/course_json.h"

namespace internal::protocol {

namespace api = tools::api;

// Ten keys are read: filters, a time range, and `"page"` and `"limit"` for paging. Keys left out
// keep the field's default.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordListRequest* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("name", &out->Name)
        .Read("del", &out->Del)
        .Read("course_name", &out->CourseName)
        .Read("teacher_name", &out->TeacherName)
        .Read("space_name", &out->SpaceName)
        .Read("search", &out->Search)
        .Read("time_start", &out->TimeStart)
        .Read("time_end", &out->TimeEnd)
        .Read("page", &out->Page)
        .Read("limit", &out->Limit);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordIDRequest* out) {
  return api::ReadObject(j, path,
                         [&](api::ObjectReader& r) { r.Read("record_id", &out->RecordID); });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LogListRequest* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("start_date", &out->StartDate)
        .Read("end_date", &out->EndDate)
        .Read("limit", &out->Limit)
        .Read("page", &out->Page)
        .Read("search", &out->Search);
  });
}

// The names are stored exactly as read; the header says an empty one is still written.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordModifyRequest* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("record_id", &out->RecordID)
        .Read("teacher_name", &out->TeacherName)
        .Read("course_name", &out->CourseName);
  });
}

// `"record_ids"` reads as an array of strings and `"action"` as an integer. What each action value
// does is decided by the caller.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, RecordBatchRequest* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("record_ids", &out->RecordIDs).Read("action", &out->Action);
  });
}

void to_json(nlohmann::ordered_json& j, const RecordListResponseItem& v) {
  // Sixteen keys are written, with `UpdateTime` left out. Integer counts and durations stay
  // numbers, not strings.
  j = nlohmann::ordered_json{{"record_id", v.RecordID},
                             {"live_id", v.LiveID},
                             {"school", v.School},
                             {"grade", v.Grade},
                             {"teacher_sn", v.TeacherSN},
                             {"teacher_name", v.TeacherName},
                             {"title", v.Title},
                             {"course_name", v.CourseName},
                             {"course_time", v.CourseTime},
                             {"space_name", v.SpaceName},
                             {"course_duration", v.CourseDuration},
                             {"media_num", v.MediaNum},
                             {"media_duration", v.MediaDuration},
                             {"upload_state", v.UploadState},
                             {"del", v.Del},
                             {"add_time", v.AddTime}};
}

void to_json(nlohmann::ordered_json& j, const RecordListResponse& v) {
  // `"list"` becomes an array through the item writer above. `"count"` is set separately from the
  // list's length, so it can exceed one page.
  j = nlohmann::ordered_json{{"count", v.Count}, {"list", v.List}};
}

void to_json(nlohmann::ordered_json& j, const RecordInfoResponseItem& v) {
  // `StorePath` is not written.
  j = nlohmann::ordered_json{
      {"channel", v.Channel},    {"img_path", v.ImgPath},           {"file_path", v.FilePath},
      {"file_size", v.FileSize}, {"file_duration", v.FileDuration}, {"start_time", v.StartTime},
      {"add_time", v.AddTime}};
}

}  // namespace internal::protocol
