// How the records map to their tables: select lists, read destinations and
// written columns. Private to the Dao's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/dao/list_cache.h"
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
  static constexpr std::string_view kName = "audit_logs";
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
  static constexpr std::string_view kName = "courses";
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

// The statement of one page of table's rows matching where, newest first by
// id: from the mark's row on when there is one, and whatever rows are still
// to skip skipped on the ids alone (an index holds them) before the rows
// themselves are read.
std::string PageSql(std::string_view select, std::string_view table,
                    const platform::sql::Where& where, const platform::sql::Page& page,
                    const std::optional<ListCache::Mark>& mark, Args& args);

// Passes an error on as it is.
inline platform::Error AsIs(platform::Error err) { return err; }

// One page of a list kept in cache under key: its rows, read with PageSql,
// and its total (the cached one while fresh). count_failed turns a failed
// count into the result's error, read_failed a failed read.
template <class T>
platform::Result<std::pair<std::vector<T>, int64_t>> ListPage(
    platform::sql::Executor& ex, ListCache& cache, const std::string& key,
    const platform::sql::Where& where, const platform::sql::Page& page,
    platform::Error (*count_failed)(platform::Error) = AsIs,
    platform::Error (*read_failed)(platform::Error) = AsIs) {
  auto view = cache.Get(key, page.offset, [&]() -> platform::Result<int64_t> {
    int64_t n = 0;
    if (platform::Error err =
            ex.First(fmt::format("SELECT COUNT(*) FROM {}{}", Table<T>::kName, where.Sql()),
                     where.args(), {&n})) {
      return platform::Fail(err);
    }
    return n;
  });
  if (!view) return platform::Fail(count_failed(view.error()));
  Args args;
  std::string q = PageSql(Table<T>::kSelect, Table<T>::kName, where, page, view->mark, args);
  std::vector<T> rows;
  if (platform::Error err = QueryAll(ex, q, args, rows)) return platform::Fail(read_failed(err));
  if (!rows.empty()) {
    if (page.offset > 0) cache.Note(key, *view, {page.offset, rows.front().ID + 1});
    cache.Note(key, *view, {page.offset + static_cast<int64_t>(rows.size()), rows.back().ID});
  }
  return std::pair{std::move(rows), view->total};
}

}  // namespace internal::dao::rows
