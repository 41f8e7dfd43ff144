// The course routes' request and reply records beyond those the data layer
// takes (internal/protocol/record.h).
//
// The JSON forms are in internal/protocol/course_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/protocol/record.h"

namespace internal::protocol {

struct RecordModifyRequest {
  std::string RecordID{};     // record_id
  std::string TeacherName{};  // teacher_name: written as given, empty included
  std::string CourseName{};   // course_name: likewise
};

struct RecordBatchRequest {
  std::vector<std::string> RecordIDs{};  // record_ids
  int32_t Action = 0;  // action: 1 into the bin, 2 out of it, 3 purge, other nothing
};

// From the query string.
struct RecordDownloadRequest {
  std::string RecordID{};  // record_id
  std::string FilePath{};  // file_path: the media's web path
};

// One row of the course list. Times read "2006-01-02 15:04:05", local.
struct RecordListResponseItem {
  std::string RecordID{};      // record_id
  std::string LiveID{};        // live_id
  std::string School{};        // school: the classroom
  std::string Grade{};         // grade
  std::string TeacherSN{};     // teacher_sn
  std::string TeacherName{};   // teacher_name
  std::string Title{};         // title: always empty
  std::string CourseName{};    // course_name
  std::string CourseTime{};    // course_time: the start
  std::string SpaceName{};     // space_name
  int64_t CourseDuration = 0;  // course_duration
  int32_t MediaNum = 0;        // media_num
  int64_t MediaDuration = 0;   // media_duration
  // upload_state: 2 every media uploaded by the user, 1 some, 0 none (or no media).
  int32_t UploadState = 0;
  int32_t Del = 0;           // del: 1 in the recycle bin
  std::string AddTime{};     // add_time
  std::string UpdateTime{};  // not sent
};

struct RecordListResponse {
  int64_t Count = 0;                           // count: every matching course
  std::vector<RecordListResponseItem> List{};  // list: one page
};

// One media of a course, paths as web paths.
struct RecordInfoResponseItem {
  std::string Channel{};     // channel
  std::string ImgPath{};     // img_path: the cover
  std::string FilePath{};    // file_path
  int64_t FileSize = 0;      // file_size
  int64_t FileDuration = 0;  // file_duration
  std::string StartTime{};   // start_time
  std::string AddTime{};     // add_time
  std::string StorePath{};   // never filled, not sent
};

}  // namespace internal::protocol
