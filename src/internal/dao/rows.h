// How the records map to their tables: one column list per record, from
// which the select list, the read destinations and the written columns and
// values all come; beside it, for the records whose texts come from outside
// unchecked, the widths of their text columns and which of them are names.
// Private to the Dao's files.
#pragma once

#include <array>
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
#include "internal/util/strings.h"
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

// One column of a record's table: its name, where a read puts it and, for
// the columns an insert or a full save writes, the value written.
template <class R>
struct Column {
  std::string_view name;
  platform::sql::Dest (*into)(R&);
  platform::sql::Value (*value)(const R&);  // nullptr: never written (id, deleted_at)
};

template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
  using Record = R;
};

// A column that inserts and full saves write.
template <auto Field>
constexpr Column<typename MemberOf<decltype(Field)>::Record> Col(std::string_view name) {
  using R = typename MemberOf<decltype(Field)>::Record;
  return {name, [](R& r) -> platform::sql::Dest { return &(r.*Field); },
          [](const R& r) -> platform::sql::Value { return platform::sql::Value(r.*Field); }};
}

// A column that is only read: the id the database gives, the deletion mark.
template <auto Field>
constexpr Column<typename MemberOf<decltype(Field)>::Record> ReadOnly(std::string_view name) {
  using R = typename MemberOf<decltype(Field)>::Record;
  return {name, [](R& r) -> platform::sql::Dest { return &(r.*Field); }, nullptr};
}

// What every table gives from its one column list (Table<R>::kColumns): the
// SELECT list, the read targets, the written columns and their values.
template <class R, class Self>
struct ColumnTable {
  static constexpr std::string_view kName = R::TableName();

  // "SELECT <every column> FROM <table>".
  static std::string_view Select() {
    static const std::string* const kSelect = [] {
      std::string q = "SELECT ";
      for (const auto& c : Self::kColumns) {
        if (q.size() > 7) q += ", ";
        q += c.name;
      }
      return new std::string(fmt::format("{} FROM {}", q, kName));
    }();
    return *kSelect;
  }
  static Dests Into(R& r) {
    Dests out;
    out.reserve(Self::kColumns.size());
    for (const auto& c : Self::kColumns) out.push_back(c.into(r));
    return out;
  }
  // Everything but id and deleted_at, as an insert or a full save writes it.
  static std::vector<std::string_view> Columns() {
    std::vector<std::string_view> out;
    for (const auto& c : Self::kColumns) {
      if (c.value != nullptr) out.push_back(c.name);
    }
    return out;
  }
  static Args Values(const R& r) {
    Args out;
    for (const auto& c : Self::kColumns) {
      if (c.value != nullptr) out.push_back(c.value(r));
    }
    return out;
  }
};

// The most a text column holds, as the migrations declare it, on the
// engine that holds less: VARCHAR(n) counts characters on both, MySQL's
// TEXT and MEDIUMTEXT count bytes (PostgreSQL's TEXT has no bound).
struct Width {
  size_t chars = util::kNoLimit;
  size_t bytes = util::kNoLimit;
};
constexpr Width Varchar(size_t n) { return {.chars = n}; }
inline constexpr Width kText{.bytes = 65535};
inline constexpr Width kMediumText{.bytes = 16777215};

// Free text is fitted to its column; a name (a path) names a file only as
// it is, so it is stored whole or not at all.
enum class Text { kFree, kName };

// One text column of a record and its width.
template <class R>
struct TextColumn {
  std::string_view name;
  std::string R::*field;
  Width width;
  Text text = Text::kFree;
};

template <class T>
struct Table;

// Every free text of Table<R>::kWidths made fit for its column
// (util::FitText), so that a row is never refused for a text too long, not
// UTF-8 or holding a NUL. Names are left as they are: see CheckNames.
template <class R>
void Fit(R& r) {
  for (const auto& t : Table<R>::kWidths) {
    if (t.text == Text::kName) continue;
    r.*(t.field) = util::FitText(r.*(t.field), t.width.chars, t.width.bytes);
  }
}

// The first name of Table<R>::kWidths that its column cannot hold as it is:
// "<table>.<column> <why>" (util::NameMisfit).
template <class R>
platform::Error CheckNames(const R& r) {
  for (const auto& t : Table<R>::kWidths) {
    if (t.text != Text::kName) continue;
    std::string why = util::NameMisfit(r.*(t.field), t.width.chars, t.width.bytes);
    if (!why.empty()) return platform::Error(fmt::format("{}.{} {}", R::TableName(), t.name, why));
  }
  return {};
}

template <>
struct Table<model::Device> : ColumnTable<model::Device, Table<model::Device>> {
  using D = model::Device;
  static constexpr std::array kColumns = {ReadOnly<&D::ID>("id"),
                                          Col<&D::Name>("name"),
                                          Col<&D::IP>("ip"),
                                          Col<&D::Position>("position"),
                                          Col<&D::DeviceID>("device_id"),
                                          Col<&D::Username>("username"),
                                          Col<&D::Password>("password"),
                                          Col<&D::CreatedAt>("created_at"),
                                          Col<&D::UpdatedAt>("updated_at"),
                                          ReadOnly<&D::DeletedAt>("deleted_at")};
};

template <>
struct Table<model::Basic> : ColumnTable<model::Basic, Table<model::Basic>> {
  using B = model::Basic;
  static constexpr std::array kColumns = {ReadOnly<&B::ID>("id"),
                                          Col<&B::Name>("name"),
                                          Col<&B::Logo>("logo"),
                                          Col<&B::Watermark>("watermark"),
                                          Col<&B::CreatedAt>("created_at"),
                                          Col<&B::UpdatedAt>("updated_at"),
                                          ReadOnly<&B::DeletedAt>("deleted_at")};
};

template <>
struct Table<model::AuditLog> : ColumnTable<model::AuditLog, Table<model::AuditLog>> {
  using L = model::AuditLog;
  static constexpr std::array kColumns = {ReadOnly<&L::ID>("id"),
                                          Col<&L::UserID>("user_id"),
                                          Col<&L::Username>("username"),
                                          Col<&L::IP>("ip"),
                                          Col<&L::Action>("action"),
                                          Col<&L::Description>("description"),
                                          Col<&L::Payload>("payload"),
                                          Col<&L::Response>("response"),
                                          Col<&L::CreatedAt>("created_at"),
                                          Col<&L::UpdatedAt>("updated_at"),
                                          ReadOnly<&L::DeletedAt>("deleted_at")};
  // The lines and the body come from the request, the name from the session.
  static constexpr auto kWidths = std::to_array<TextColumn<L>>({
      {"username", &L::Username, Varchar(255)},
      {"ip", &L::IP, Varchar(64)},
      {"action", &L::Action, Varchar(255)},
      {"description", &L::Description, kText},
      {"payload", &L::Payload, kMediumText},
      {"response", &L::Response, kMediumText},
  });
};

template <>
struct Table<model::Record> : ColumnTable<model::Record, Table<model::Record>> {
  using R = model::Record;
  static constexpr std::array kColumns = {ReadOnly<&R::ID>("id"),
                                          Col<&R::SN>("sn"),
                                          Col<&R::TeacherSN>("teacher_sn"),
                                          Col<&R::TeacherName>("teacher_name"),
                                          Col<&R::CourseName>("course_name"),
                                          Col<&R::SpaceID>("space_id"),
                                          Col<&R::SpaceName>("space_name"),
                                          Col<&R::UsedAt>("used_at"),
                                          Col<&R::CreatedAt>("created_at"),
                                          Col<&R::UpdatedAt>("updated_at"),
                                          ReadOnly<&R::DeletedAt>("deleted_at")};
};

template <>
struct Table<model::Course> : ColumnTable<model::Course, Table<model::Course>> {
  using C = model::Course;
  static constexpr std::array kColumns = {ReadOnly<&C::ID>("id"),
                                          Col<&C::SN>("sn"),
                                          Col<&C::Name>("name"),
                                          Col<&C::Grade>("grade"),
                                          Col<&C::TeacherSN>("teacher_sn"),
                                          Col<&C::TeacherName>("teacher_name"),
                                          Col<&C::JSONPath>("json_path"),
                                          Col<&C::Duration>("duration"),
                                          Col<&C::State>("state"),
                                          Col<&C::StartedAt>("started_at"),
                                          Col<&C::MediasCount>("medias_count"),
                                          Col<&C::MediaDuration>("media_duration"),
                                          Col<&C::LiveID>("live_id"),
                                          Col<&C::DeviceID>("device_id"),
                                          Col<&C::RecordSN>("record_sn"),
                                          Col<&C::SpaceID>("space_id"),
                                          Col<&C::SpaceName>("space_name"),
                                          Col<&C::Classroom>("classroom"),
                                          Col<&C::Status>("status"),
                                          Col<&C::CreatedAt>("created_at"),
                                          Col<&C::UpdatedAt>("updated_at"),
                                          ReadOnly<&C::DeletedAt>("deleted_at")};
  // Names come from the lesson directory, the rest from the recorder's meta file.
  static constexpr auto kWidths = std::to_array<TextColumn<C>>({
      {"sn", &C::SN, Varchar(64)},
      {"name", &C::Name, Varchar(255)},
      {"grade", &C::Grade, Varchar(255)},
      {"teacher_sn", &C::TeacherSN, Varchar(64)},
      {"teacher_name", &C::TeacherName, Varchar(255)},
      {"json_path", &C::JSONPath, Varchar(1024), Text::kName},
      {"live_id", &C::LiveID, Varchar(255)},
      {"device_id", &C::DeviceID, Varchar(64)},
      {"record_sn", &C::RecordSN, Varchar(64)},
      {"space_name", &C::SpaceName, Varchar(255)},
      {"classroom", &C::Classroom, Varchar(255)},
  });
};

template <>
struct Table<model::Media> : ColumnTable<model::Media, Table<model::Media>> {
  using M = model::Media;
  static constexpr std::array kColumns = {ReadOnly<&M::ID>("id"),
                                          Col<&M::CourseSN>("course_sn"),
                                          Col<&M::Channel>("channel"),
                                          Col<&M::Path>("path"),
                                          Col<&M::Size>("size"),
                                          Col<&M::Duration>("duration"),
                                          Col<&M::Cover>("cover"),
                                          Col<&M::StartedAt>("started_at"),
                                          Col<&M::Status>("status"),
                                          Col<&M::FailedReason>("failed_reason"),
                                          Col<&M::CreatedAt>("created_at"),
                                          Col<&M::UpdatedAt>("updated_at"),
                                          ReadOnly<&M::DeletedAt>("deleted_at")};
  static constexpr auto kWidths = std::to_array<TextColumn<M>>({
      {"course_sn", &M::CourseSN, Varchar(64)},
      {"channel", &M::Channel, Varchar(255)},
      {"path", &M::Path, Varchar(1024), Text::kName},
      {"cover", &M::Cover, Varchar(1024), Text::kName},
      {"failed_reason", &M::FailedReason, Varchar(1024)},
  });
};

template <>
struct Table<model::Upload> : ColumnTable<model::Upload, Table<model::Upload>> {
  using U = model::Upload;
  static constexpr std::array kColumns = {
      ReadOnly<&U::ID>("id"),           Col<&U::Fsid>("fsid"),
      Col<&U::NetPath>("net_path"),     Col<&U::MediaID>("media_id"),
      Col<&U::UserId>("user_id"),       Col<&U::CreatedAt>("created_at"),
      Col<&U::UpdatedAt>("updated_at"), ReadOnly<&U::DeletedAt>("deleted_at")};
};

// Every row of a query, in the order the database gives them. Each row is
// moved out, and the next read into a new record.
template <class T>
platform::Error QueryAll(platform::sql::Executor& ex, std::string_view sql, const Args& args,
                         std::vector<T>& out) {
  T row;
  return ex.Query(sql, args, Table<T>::Into(row), [&] { out.push_back(std::exchange(row, T{})); });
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

// The meta-file paths of the courses not purged whose path is the one
// argument, read through the index each engine has for it: MySQL's on the
// MD5 of the path (a whole path is longer than its keys take), PostgreSQL's
// hash index. MySQL's collation may take other paths as equal, so the
// caller compares what it reads.
std::string_view CourseAtPathSql(platform::sql::Kind kind);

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
  std::string q = PageSql(Table<T>::Select(), Table<T>::kName, where, page, view->mark, args);
  std::vector<T> rows;
  if (platform::Error err = QueryAll(ex, q, args, rows)) return platform::Fail(read_failed(err));
  if (!rows.empty()) {
    if (page.offset > 0) cache.Note(key, *view, {page.offset, rows.front().ID + 1});
    cache.Note(key, *view, {page.offset + static_cast<int64_t>(rows.size()), rows.back().ID});
  }
  return std::pair{std::move(rows), view->total};
}

}  // namespace internal::dao::rows
