// How the records map to their tables: select lists, read destinations and
// written columns. Private to the Dao's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "platform/error.h"
#include "platform/sql/sql.h"

namespace internal::dao::rows {

using platform::sql::Args;
using platform::sql::Dests;

// What the ORM would stamp into created_at and updated_at: the columns keep
// milliseconds, so the record handed back equals what a read gives.
inline model::Time Now() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The LIKE pattern of the texts that hold part.
inline std::string Like(std::string_view part) { return "%" + std::string(part) + "%"; }

// The error of a statement whose row count is not wanted.
inline platform::Error ExecOnly(const platform::Result<int64_t>& done) {
  return done ? platform::Error() : done.error();
}

template <class T>
struct Table;

template <>
struct Table<model::Device> {
  static constexpr std::string_view kSelect =
      "SELECT id, name, ip, position, device_id, username, password, created_at, updated_at, "
      "deleted_at FROM devices";
  static Dests Into(model::Device& d) {
    return {&d.ID,       &d.Name,     &d.IP,        &d.Position,  &d.DeviceID,
            &d.Username, &d.Password, &d.CreatedAt, &d.UpdatedAt, &d.DeletedAt};
  }
};

template <>
struct Table<model::Basic> {
  static constexpr std::string_view kSelect =
      "SELECT id, name, logo, watermark, created_at, updated_at, deleted_at FROM basics";
  static Dests Into(model::Basic& b) {
    return {&b.ID, &b.Name, &b.Logo, &b.Watermark, &b.CreatedAt, &b.UpdatedAt, &b.DeletedAt};
  }
};

template <>
struct Table<model::AuditLog> {
  static constexpr std::string_view kSelect =
      "SELECT id, user_id, username, ip, action, description, payload, response, created_at, "
      "updated_at, deleted_at FROM audit_logs";
  static Dests Into(model::AuditLog& l) {
    return {&l.ID,      &l.UserID,   &l.Username,  &l.IP,        &l.Action,   &l.Description,
            &l.Payload, &l.Response, &l.CreatedAt, &l.UpdatedAt, &l.DeletedAt};
  }
};

template <>
struct Table<model::Record> {
  static constexpr std::string_view kSelect =
      "SELECT id, sn, teacher_sn, teacher_name, course_name, space_id, space_name, used_at, "
      "created_at, updated_at, deleted_at FROM records";
  static Dests Into(model::Record& r) {
    return {&r.ID,        &r.SN,     &r.TeacherSN, &r.TeacherName, &r.CourseName, &r.SpaceID,
            &r.SpaceName, &r.UsedAt, &r.CreatedAt, &r.UpdatedAt,   &r.DeletedAt};
  }
};

template <>
struct Table<model::Course> {
  static constexpr std::string_view kSelect =
      "SELECT id, sn, name, grade, teacher_sn, teacher_name, json_path, duration, state, "
      "started_at, medias_count, media_duration, live_id, device_id, record_sn, space_id, "
      "space_name, classroom, status, created_at, updated_at, deleted_at FROM courses";
  static Dests Into(model::Course& c) {
    return {&c.ID,       &c.SN,        &c.Name,      &c.Grade,     &c.TeacherSN,   &c.TeacherName,
            &c.JSONPath, &c.Duration,  &c.State,     &c.StartedAt, &c.MediasCount, &c.MediaDuration,
            &c.LiveID,   &c.DeviceID,  &c.RecordSN,  &c.SpaceID,   &c.SpaceName,   &c.Classroom,
            &c.Status,   &c.CreatedAt, &c.UpdatedAt, &c.DeletedAt};
  }
  // Everything but id and deleted_at, as an insert or a full save writes it.
  static std::vector<std::string_view> Columns() {
    return {"sn",         "name",      "grade",      "teacher_sn",   "teacher_name",   "json_path",
            "duration",   "state",     "started_at", "medias_count", "media_duration", "live_id",
            "device_id",  "record_sn", "space_id",   "space_name",   "classroom",      "status",
            "created_at", "updated_at"};
  }
  static Args Values(const model::Course& c) {
    return {c.SN,        c.Name,     c.Grade,     c.TeacherSN,   c.TeacherName,   c.JSONPath,
            c.Duration,  c.State,    c.StartedAt, c.MediasCount, c.MediaDuration, c.LiveID,
            c.DeviceID,  c.RecordSN, c.SpaceID,   c.SpaceName,   c.Classroom,     c.Status,
            c.CreatedAt, c.UpdatedAt};
  }
};

template <>
struct Table<model::Media> {
  static constexpr std::string_view kSelect =
      "SELECT id, course_sn, channel, path, size, duration, cover, started_at, status, "
      "failed_reason, created_at, updated_at, deleted_at FROM medias";
  static Dests Into(model::Media& m) {
    return {&m.ID,        &m.CourseSN,  &m.Channel,   &m.Path,   &m.Size,
            &m.Duration,  &m.Cover,     &m.StartedAt, &m.Status, &m.FailedReason,
            &m.CreatedAt, &m.UpdatedAt, &m.DeletedAt};
  }
  static std::vector<std::string_view> Columns() {
    return {"course_sn",  "channel", "path",          "size",       "duration",  "cover",
            "started_at", "status",  "failed_reason", "created_at", "updated_at"};
  }
  static Args Values(const model::Media& m) {
    return {m.CourseSN,  m.Channel,     m.Path,         m.Size,      m.Duration, m.Cover,
            m.StartedAt, int{m.Status}, m.FailedReason, m.CreatedAt, m.UpdatedAt};
  }
};

template <>
struct Table<model::Upload> {
  static constexpr std::string_view kSelect =
      "SELECT id, fsid, net_path, media_id, user_id, created_at, updated_at, deleted_at "
      "FROM uploads";
  static Dests Into(model::Upload& u) {
    return {&u.ID,     &u.Fsid,      &u.NetPath,   &u.MediaID,
            &u.UserId, &u.CreatedAt, &u.UpdatedAt, &u.DeletedAt};
  }
};

// Every row of a query, in the order the database gives them.
template <class T>
platform::Error QueryAll(platform::sql::Executor& ex, std::string_view sql, const Args& args,
                         std::vector<T>& out) {
  T row;
  return ex.Query(sql, args, Table<T>::Into(row), [&] { out.push_back(row); });
}

// The first row; ErrRecordNotFound() when there is none.
template <class T>
platform::Error QueryFirst(platform::sql::Executor& ex, std::string_view sql, const Args& args,
                           T& out) {
  return ex.First(sql, args, Table<T>::Into(out));
}

}  // namespace internal::dao::rows
