// The request records of the course and audit-log lists that the data layer
// takes as they come from the web API.
#pragma once

#include <cstdint>
#include <string>

namespace internal::protocol {

// The course list.
struct RecordListRequest {
  std::string Name{};         // name: accepted, not used
  int32_t Del = 0;            // del: 0 the list, 1 the recycle bin
  std::string CourseName{};   // course_name
  std::string TeacherName{};  // teacher_name
  std::string SpaceName{};    // space_name
  std::string Search{};       // search: not used by the store
  std::string TimeStart{};    // time_start: compared as given with the start time
  std::string TimeEnd{};      // time_end: the last day, YYYY-MM-DD
  uint32_t Page = 0;          // page, from 0
  uint32_t Limit = 0;         // limit: 0 is 20
};

// One course by its number.
struct RecordIDRequest {
  std::string RecordID{};  // record_id
};

// The audit-log list.
struct LogListRequest {
  std::string StartDate{};  // start_date: compared as given with the creation time
  std::string EndDate{};    // end_date: likewise; a bare day ends at its midnight
  int32_t Limit = 0;        // limit
  int32_t Page = 0;         // page, from 0
  std::string Search{};     // search: part of the action
};

}  // namespace internal::protocol
