// Courses, their media and the netdisk uploads of those.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/dao/rows.h"
#include "platform/file/file.h"
#include "platform/localtime.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace internal::dao {

namespace sql = platform::sql;
using platform::Error;
using platform::Fail;
using platform::Result;
using rows::ExecOnly;
using rows::Now;
using rows::QueryAll;
using rows::QueryFirst;
using rows::Table;

namespace {

// Items per IN list: PostgreSQL takes at most 65535 placeholders a statement.
constexpr size_t kInChunk = 1000;

// fn once per slice of items, stopping at the first error; nothing for none.
template <class T, class Fn>
Error forChunks(const std::vector<T>& items, Fn&& fn) {
  for (size_t from = 0; from < items.size(); from += kInChunk) {
    auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), from + kInChunk));
    std::vector<T> part(items.begin() + static_cast<std::ptrdiff_t>(from), end);
    if (Error err = fn(part)) return err;
  }
  return {};
}

// The day after a strict YYYY-MM-DD as "YYYY-MM-DD 00:00:00". It goes to
// the database as text, which reads it in the zone it stores times in: the
// host's for MySQL, the session's for PostgreSQL.
Result<std::string> nextMidnight(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\": {}", text, why));
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return bad("want YYYY-MM-DD");
  }
  int parts[3] = {0, 0, 0};
  const int starts[3] = {0, 5, 8}, widths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < widths[i]; ++k) {
      char c = text[static_cast<size_t>(starts[i] + k)];
      if (c < '0' || c > '9') return bad("want YYYY-MM-DD");
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  using namespace std::chrono;
  if (parts[1] < 1 || parts[1] > 12) return bad("month out of range");
  year_month_day day{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                     std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!day.ok()) return bad("day out of range");
  year_month_day next{sys_days(day) + days(1)};
  return fmt::format("{:04d}-{:02d}-{:02d} 00:00:00", static_cast<int>(next.year()),
                     static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
}

// Loads the media of the courses and, when uploads_of is set, that user's
// uploads of each media.
Error preload(sql::Executor& ex, std::vector<model::Course>& courses,
              std::optional<int64_t> uploads_of) {
  if (courses.empty()) return {};
  std::vector<std::string> sns;
  for (const auto& c : courses) sns.push_back(c.SN);
  std::vector<model::Media> medias;
  Error err = forChunks(sns, [&](const std::vector<std::string>& part) {
    sql::Where w;
    w.And(sql::NotDeleted()).And(sql::In("course_sn", part));
    return QueryAll(ex, std::string(Table<model::Media>::Select()) + w.Sql() + " ORDER BY id",
                    w.args(), medias);
  });
  if (err) return err;

  if (uploads_of) {
    std::vector<int64_t> ids;
    for (const auto& m : medias) ids.push_back(m.ID);
    std::vector<model::Upload> uploads;
    err = forChunks(ids, [&](const std::vector<int64_t>& part) {
      sql::Where w;
      w.And(sql::NotDeleted()).And(sql::In("media_id", part)).And("user_id = ?", {*uploads_of});
      return QueryAll(ex, std::string(Table<model::Upload>::Select()) + w.Sql() + " ORDER BY id",
                      w.args(), uploads);
    });
    if (err) return err;
    std::unordered_map<int64_t, std::vector<model::Upload>> by_media;
    for (auto& u : uploads) by_media[u.MediaID].push_back(std::move(u));
    for (auto& m : medias) {
      if (auto it = by_media.find(m.ID); it != by_media.end()) m.Uploads = it->second;
    }
  }

  std::unordered_map<std::string, std::vector<model::Media>> by_course;
  for (auto& m : medias) by_course[m.CourseSN].push_back(std::move(m));
  for (auto& c : courses) {
    if (auto it = by_course.find(c.SN); it != by_course.end()) c.Medias = it->second;
  }
  return {};
}

// The first live row with that number (courses and records).
template <class T>
Error firstBySN(sql::Executor& ex, std::string_view sn, T& out) {
  return QueryFirst(
      ex,
      std::string(Table<T>::Select()) + " WHERE sn = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {sn}, out);
}

Result<model::Course> firstCourse(sql::Executor& ex, std::string_view sn,
                                  std::optional<int64_t> uploads_of) {
  std::vector<model::Course> found(1);
  if (Error err = firstBySN(ex, sn, found[0])) return Fail(err);
  if (Error err = preload(ex, found, uploads_of)) return Fail(err);
  return std::move(found[0]);
}

// Insert, or (with an id) write every column over that row.
Error saveRow(sql::Conn& conn, std::string_view table, std::vector<std::string_view> columns,
              sql::Args values, int64_t& id) {
  if (id == 0) {
    auto made = conn.Insert(conn.dialect().InsertSql(table, columns), values);
    if (!made) return made.error();
    id = *made;
    return {};
  }
  std::vector<std::string_view> with_id = columns;
  with_id.insert(with_id.begin(), "id");
  values.insert(values.begin(), id);
  return ExecOnly(conn.Exec(conn.dialect().UpsertSql(table, with_id, 1, {"id"}, columns), values));
}

Error setState(sql::Db& db, const std::vector<std::string>& sns, int32_t state) {
  const model::Time now = Now();
  return db.Transaction([&](sql::Conn& conn) {
    return forChunks(sns, [&](const std::vector<std::string>& part) {
      sql::Where w;
      w.And(sql::In("sn", part)).And(sql::NotDeleted());
      sql::Args args = {state, now};
      args.insert(args.end(), w.args().begin(), w.args().end());
      return ExecOnly(conn.Exec("UPDATE courses SET state = ?, updated_at = ?" + w.Sql(), args));
    });
  });
}

// The columns of courses that an edit may set.
const std::set<std::string, std::less<>>& editableColumns() {
  static const auto* const kColumns = new std::set<std::string, std::less<>>{
      "name",      "grade",     "teacher_sn",   "teacher_name",   "live_id",
      "device_id", "record_sn", "space_id",     "space_name",     "classroom",
      "status",    "duration",  "medias_count", "media_duration", "started_at"};
  return *kColumns;
}

std::string localStamp(model::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  const std::tm tm = platform::LocalTm(secs);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<Page<model::Course>> Dao::RecordList(const CourseQuery& req, bool show_all, int64_t user_id,
                                            std::string_view teacher_sn) {
  sql::Where where;
  where.And(sql::NotDeleted()).And("state = ?", {req.Del});
  if (!req.CourseName.empty()) where.And(sql::Contains("name", req.CourseName));
  if (!req.TeacherName.empty()) where.And(sql::Contains("teacher_name", req.TeacherName));
  if (!req.SpaceName.empty()) where.And(sql::Contains("space_name", req.SpaceName));
  if (!req.TimeStart.empty()) where.And("started_at >= ?", {req.TimeStart});
  if (!req.TimeEnd.empty()) {
    auto end = nextMidnight(req.TimeEnd);
    if (!end) return Fail(fmt::format("parse time failed, err:{}", end.error()));
    where.And("started_at < ?", {*end});
  }
  if (!show_all && !teacher_sn.empty()) where.And("teacher_sn = ?", {teacher_sn});

  const std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", req.Del,
                                      req.CourseName, req.TeacherName, req.SpaceName, req.TimeStart,
                                      req.TimeEnd, show_all ? std::string_view() : teacher_sn);
  auto page = rows::ListPage<model::Course>(
      db_, course_lists_, key, where, tools::db::PaginateWithZero(req.Page, req.Limit),
      [](Error err) { return Error(fmt::format("query record count failed, err:{}", err), err); },
      [](Error err) { return Error(fmt::format("query record list failed, err:{}", err), err); });
  if (!page) return Fail(page.error());
  Page<model::Course> out{std::move(page->first), page->second};
  if (Error err = preload(db_, out.List, user_id)) {
    return Fail(Error(fmt::format("query record list failed, err:{}", err), err));
  }
  return out;
}

Result<bool> Dao::TeacherHasFile(std::string_view teacher_sn,
                                 const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  sql::Where where;
  where.And("m.deleted_at IS NULL")
      .And("c.deleted_at IS NULL")
      .And("c.state IN (0, 1)")
      .And("c.teacher_sn = ?", {teacher_sn});
  sql::Cond file = sql::In("m.path", paths), cover = sql::In("m.cover", paths);
  sql::Args either = file.args;
  either.insert(either.end(), cover.args.begin(), cover.args.end());
  where.And(file.sql + " OR " + cover.sql, std::move(either));
  int64_t found = 0;
  if (Error err = db_.First(
          "SELECT COUNT(*) FROM medias m JOIN courses c ON c.sn = m.course_sn" + where.Sql(),
          where.args(), {&found})) {
    return Fail(Error(fmt::format("query media file failed, err:{}", err), err));
  }
  return found > 0;
}

Result<model::Course> Dao::RecordDetail(std::string_view sn) {
  return firstCourse(db_, sn, std::nullopt);
}

Result<model::Course> Dao::RecordDetailWithUpload(int64_t user_id, std::string_view sn) {
  return firstCourse(db_, sn, user_id);
}

Error Dao::CheckCoursePaths(const model::Course& course) {
  if (Error err = rows::CheckNames(course)) return err;
  for (const auto& m : course.Medias) {
    if (Error err = rows::CheckNames(m)) return err;
  }
  return {};
}

Error Dao::SaveCourse(std::string_view record_sn, model::Course& course) {
  if (Error err = CheckCoursePaths(course)) return err;
  // Ids and times reach the caller only once everything is stored.
  model::Course saved = course;
  const model::Time now = Now();
  Error err = db_.Transaction([&](sql::Conn& conn) -> Error {
    if (!record_sn.empty()) {
      model::Record record;
      Error found = firstBySN(conn, record_sn, record);
      if (found && !found.Is(sql::ErrRecordNotFound())) return found;
      saved.SpaceID = found ? 0 : record.SpaceID;
      saved.SpaceName = found ? std::string() : record.SpaceName;
      if (saved.RecordSN.empty()) saved.RecordSN = std::string(record_sn);
      if (!found) {
        Error used = ExecOnly(conn.Exec(
            "UPDATE records SET used_at = ?, updated_at = ? WHERE id = ? AND used_at IS NULL",
            {saved.StartedAt, now, record.ID}));
        if (used) return used;
      }
    }
    if (saved.CreatedAt == model::Time()) saved.CreatedAt = now;
    saved.UpdatedAt = now;
    rows::Fit(saved);
    if (Error e = saveRow(conn, Table<model::Course>::kName, Table<model::Course>::Columns(),
                          Table<model::Course>::Values(saved), saved.ID)) {
      return e;
    }
    for (auto& m : saved.Medias) {
      m.CourseSN = saved.SN;
      if (m.CreatedAt == model::Time()) m.CreatedAt = now;
      m.UpdatedAt = now;
      rows::Fit(m);
      if (Error e = saveRow(conn, Table<model::Media>::kName, Table<model::Media>::Columns(),
                            Table<model::Media>::Values(m), m.ID)) {
        return e;
      }
    }
    return {};
  });
  if (!err) course = std::move(saved);
  return courseWritten(err);
}

Error Dao::courseWritten(Error err) {
  course_lists_.Changed();
  return err;
}

Result<std::unordered_set<std::string>> Dao::CoursePaths() {
  std::unordered_set<std::string> out;
  std::string path;
  if (Error err =
          db_.Query("SELECT json_path FROM courses", {}, {&path}, [&] { out.insert(path); })) {
    return Fail(err);
  }
  return out;
}

Result<bool> Dao::CourseAtPath(std::string_view json_path) {
  // Compared here too: a MySQL collation may take other paths as equal.
  bool held = false;
  std::string path;
  if (Error err = db_.Query(rows::CourseAtPathSql(db_.dialect().kind()), {json_path}, {&path},
                            [&] { held = held || path == json_path; })) {
    return Fail(err);
  }
  return held;
}

Result<bool> Dao::CourseSaved(std::string_view sn) {
  int64_t id = 0;
  auto found = db_.QueryRow("SELECT id FROM courses WHERE sn = ? LIMIT 1", {sn}, {&id});
  if (!found) return Fail(found.error());
  return *found;
}

Error Dao::ModifyCourse(std::string_view sn,
                        const std::map<std::string, platform::sql::Value>& columns) {
  std::vector<std::string_view> names;
  sql::Args args;
  for (const auto& [name, value] : columns) {
    if (!editableColumns().contains(name)) {
      return Error(fmt::format("modify course: column \"{}\" cannot be edited", name));
    }
    names.push_back(name);
    args.push_back(value);
  }
  if (names.empty()) return {};
  names.push_back("updated_at");
  args.emplace_back(Now());
  args.emplace_back(sn);
  std::string q = db_.dialect().UpdateSql("courses", names);
  return courseWritten(ExecOnly(db_.Exec(q + " WHERE sn = ? AND deleted_at IS NULL", args)));
}

Error Dao::DeleteCourse(std::string_view sn) {
  return courseWritten(setState(db_, {std::string(sn)}, 1));
}

Error Dao::BackCourse(std::string_view sn) {
  return courseWritten(setState(db_, {std::string(sn)}, 0));
}

Error Dao::BatchAction(const std::vector<std::string>& sns, int32_t action) {
  switch (action) {
    case 1:
      return courseWritten(setState(db_, sns, 1));
    case 2:
      return courseWritten(setState(db_, sns, 0));
    case 3:
      // Its own transaction: nothing outer is held meanwhile.
      return BatchRemoveMedias(sns);
    default:
      return {};
  }
}

namespace {

namespace file = platform::file;

// What the ingest takes for a lesson's meta file; any such name protects
// the directory it lies in, catalogued or not.
bool isMetaName(std::string_view path) {
  return path.substr(path.rfind('/') + 1).ends_with(".json");
}

// The names of path below dir ("dir/a/b" gives "a", "b"); none when path
// does not start with dir + "/".
std::vector<std::string> namesBelow(std::string_view dir, std::string_view path) {
  std::vector<std::string> out;
  if (!path.starts_with(dir) || path.size() <= dir.size() + 1 || path[dir.size()] != '/') {
    return out;
  }
  for (size_t at = dir.size() + 1;;) {
    const size_t end = std::min(path.find('/', at), path.size());
    out.emplace_back(path.substr(at, end - at));
    if (end == path.size()) break;
    at = end + 1;
  }
  return out;
}

bool plainNames(const std::vector<std::string>& names) {
  return std::none_of(names.begin(), names.end(),
                      [](const std::string& n) { return n.empty() || n == "." || n == ".."; });
}

// What a purge does on disk with one course's lesson, worked out before
// anything of the list is removed.
struct LessonPlan {
  enum Kind { kNothing, kWhole, kOwnFiles } kind = kNothing;
  std::string dir;                 // the lesson directory
  std::vector<std::string> names;  // its names below the root
  std::string meta;                // the meta file's name in it
  Error left;                      // what stays on disk, and why; cause ErrLeftOnDisk()
};

// The lesson directory and the one above it, walked from the root without
// following a link below it. missing is the errno that says it is not
// there as asked (ENOENT, ELOOP, ENOTDIR); any other failure is the error:
// the tree cannot be read now, which a later purge may find otherwise.
struct OpenLesson {
  file::Fd parent, lesson;
  int missing = 0;
};

Result<OpenLesson> openLesson(const std::string& root, const std::vector<std::string>& names) {
  OpenLesson out;
  // The root itself may be a link: the operator chose it. A root that is
  // not there is a tree not mounted, not a lesson gone.
  out.lesson = file::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.lesson) return Fail(fmt::format("open {}: {}", root, platform::ErrnoText(errno)));
  std::string shown = root;
  for (const auto& name : names) {
    shown += "/" + name;
    file::Fd next(
        ::openat(out.lesson.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (file::NotThere(err)) {
        out.missing = err;
        return out;
      }
      return Fail(fmt::format("open {}: {}", shown, platform::ErrnoText(err)));
    }
    out.parent = std::move(out.lesson);
    out.lesson = std::move(next);
  }
  return out;
}

std::string rootOf(const std::filesystem::path& ftp_root) {
  std::string root = ftp_root.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<LessonPlan> planLesson(const std::string& root, std::string_view path) {
  const size_t slash = path.rfind('/');
  LessonPlan plan;
  plan.dir = std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash));
  plan.meta = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto refuse = [&](std::string_view why) {
    plan.left =
        Error(fmt::format("lesson directory {} left on disk: {}", platform::Quote(plan.dir), why),
              Dao::ErrLeftOnDisk());
    return plan;
  };
  if (root.empty() || root == "/") return refuse("no usable upload root");
  // Spelt from the root on, as the ingest stores it: a path that reaches the
  // directory another way ("..", a cut or repaired name) is not taken.
  plan.names = namesBelow(root, plan.dir);
  if (plan.names.empty()) {
    return refuse(fmt::format("not strictly below the upload root {}", platform::Quote(root)));
  }
  if (!plainNames(plan.names)) {
    return refuse(fmt::format("not a plain path below the upload root {}", platform::Quote(root)));
  }
  if (!plainNames({plan.meta})) return refuse("no meta file named");

  auto at = openLesson(root, plan.names);
  if (!at) return Fail(at.error());
  if (at->missing == ENOENT) return plan;  // gone already
  if (at->missing != 0) return refuse("a link or a file on the way");
  struct stat st {};
  if (::fstatat(at->lesson.get(), plan.meta.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (!file::NotThere(err))
      return Fail(fmt::format("stat {}: {}", path, platform::ErrnoText(err)));
  } else if (S_ISREG(st.st_mode)) {
    auto other = file::FindBelow(at->lesson.get(), plan.dir, [&](const std::string& rel) {
      return rel != plan.meta && isMetaName(rel);
    });
    if (!other) return Fail(other.error());
    if (other->empty()) {
      plan.kind = LessonPlan::kWhole;
      return plan;
    }
    plan.kind = LessonPlan::kOwnFiles;
    plan.left =
        Error(fmt::format("lesson directory {} left on disk but for the course's own files: "
                          "it holds another meta file {}",
                          platform::Quote(plan.dir), platform::Quote(*other)),
              Dao::ErrLeftOnDisk());
    return plan;
  }
  return refuse(fmt::format("it holds no meta file {}", platform::Quote(plan.meta)));
}

// Carries the plan out; own are the media and cover files that may go with
// the meta file when the directory stays.
Error removeLesson(const std::string& root, const LessonPlan& plan,
                   const std::vector<std::string>& own) {
  if (plan.kind == LessonPlan::kNothing) return {};
  auto at = openLesson(root, plan.names);
  if (!at) return at.error();
  if (at->missing != 0) return {};  // gone meanwhile
  if (plan.kind == LessonPlan::kWhole) {
    return file::RemoveTree(at->parent.get(), plan.names.back(), plan.dir);
  }
  // Named from the directory above the lesson's: RemoveFileBelow then
  // takes the lesson directory too once this leaves it empty.
  const std::string above = plan.dir.substr(0, plan.dir.rfind('/'));
  auto remove = [&](std::string_view below) {
    return file::RemoveFileBelow(at->parent.get(), above,
                                 plan.names.back() + "/" + std::string(below));
  };
  if (Error err = remove(plan.meta)) return err;
  const std::string prefix = plan.dir + "/";
  for (const auto& path : own) {
    // Another lesson's meta file is never a media of this one.
    if (!path.starts_with(prefix) || isMetaName(path)) continue;
    if (Error err = remove(std::string_view(path).substr(prefix.size()))) return err;
  }
  return {};
}

// Of paths, those that a live media row of a course other than the purged
// ones names as its file or cover: they are that course's too.
Result<std::unordered_set<std::string>> heldByOthers(
    sql::Executor& ex, const std::vector<std::string>& paths,
    const std::unordered_set<std::string>& purged) {
  std::unordered_set<std::string> wanted(paths.begin(), paths.end()), held;
  std::string sn, path, cover;
  Error err = forChunks(paths, [&](const std::vector<std::string>& part) {
    sql::Cond file = sql::In("path", part), as_cover = sql::In("cover", part);
    sql::Args args = file.args;
    args.insert(args.end(), as_cover.args.begin(), as_cover.args.end());
    sql::Where w;
    w.And(sql::NotDeleted()).And(file.sql + " OR " + as_cover.sql, std::move(args));
    return ex.Query("SELECT course_sn, path, cover FROM medias" + w.Sql(), w.args(),
                    {&sn, &path, &cover}, [&] {
                      if (purged.contains(sn)) return;
                      // Compared here too: a collation may take other paths as equal.
                      for (const std::string* p : {&path, &cover}) {
                        if (wanted.contains(*p)) held.insert(*p);
                      }
                    });
  });
  if (err) return Fail(err);
  return held;
}

Error purgeFailed(const model::Course& c, Error err) {
  return Error(fmt::format("purge of course {}: {}", c.SN, err), err);
}

}  // namespace

Error Dao::BatchRemoveMedias(const std::vector<std::string>& sns) {
  std::vector<model::Course> in_bin;
  Error err = forChunks(sns, [&](const std::vector<std::string>& part) {
    sql::Where w;
    w.And(sql::NotDeleted()).And(sql::In("sn", part)).And("state = ?", {1});
    return QueryAll(db_, std::string(Table<model::Course>::Select()) + w.Sql() + " ORDER BY id",
                    w.args(), in_bin);
  });
  if (err) return err;
  if (Error e = preload(db_, in_bin, std::nullopt)) return e;

  // The whole list is read before anything goes: a tree that cannot be read
  // fails the purge with nothing removed and every row kept.
  const std::string root = rootOf(ftp_root_);
  std::vector<LessonPlan> plans;
  std::unordered_set<std::string> purged;
  for (const auto& c : in_bin) {
    auto plan = planLesson(root, c.JSONPath);
    if (!plan) return purgeFailed(c, plan.error());
    plans.push_back(std::move(*plan));
    purged.insert(c.SN);
  }
  std::vector<std::vector<std::string>> own(in_bin.size());
  for (size_t i = 0; i < in_bin.size(); ++i) {
    if (plans[i].kind != LessonPlan::kOwnFiles) continue;
    for (const auto& m : in_bin[i].Medias) {
      for (const std::string* p : {&m.Path, &m.Cover}) {
        if (!p->empty()) own[i].push_back(*p);
      }
    }
    auto held = heldByOthers(db_, own[i], purged);
    if (!held) return purgeFailed(in_bin[i], held.error());
    std::erase_if(own[i], [&](const std::string& p) { return held->contains(p); });
  }

  const model::Time now = Now();
  err = db_.Transaction([&](sql::Conn& conn) -> Error {
    for (size_t i = 0; i < in_bin.size(); ++i) {
      if (Error e = removeLesson(root, plans[i], own[i])) return purgeFailed(in_bin[i], e);
    }
    // Every listed course loses its rows, in the bin or not.
    for (std::string_view column : {"course_sn", "sn"}) {
      const char* table = column == "sn" ? "courses" : "medias";
      Error e = forChunks(sns, [&](const std::vector<std::string>& part) {
        sql::Where w;
        w.And(sql::In(column, part)).And(sql::NotDeleted());
        sql::Args args = {now};
        args.insert(args.end(), w.args().begin(), w.args().end());
        return ExecOnly(
            conn.Exec(fmt::format("UPDATE {} SET deleted_at = ?{}", table, w.Sql()), args));
      });
      if (e) return e;
    }
    return {};
  });
  if (!err) {
    for (size_t i = 0; i < in_bin.size(); ++i) {
      // A directory whose other lessons went in the same list has gone too.
      if (plans[i].kind == LessonPlan::kOwnFiles) {
        auto at = openLesson(root, plans[i].names);
        if (at && at->missing == ENOENT) continue;
      }
      if (plans[i].left) {
        platform::log::Warnf("purge of course {}: {}", in_bin[i].SN, plans[i].left);
      }
    }
  }
  return courseWritten(err);
}

Error Dao::RemoveMedias(std::string_view sn) { return BatchRemoveMedias({std::string(sn)}); }

const Error& Dao::ErrLeftOnDisk() {
  static const Error* const kErr = new Error("lesson directory left on disk");
  return *kErr;
}

Error Dao::RemoveDirByChild(std::string_view path, const std::vector<std::string>& own) {
  const std::string root = rootOf(ftp_root_);
  auto plan = planLesson(root, path);
  if (!plan) return plan.error();
  if (Error err = removeLesson(root, *plan, own)) return err;
  return plan->left;
}

Result<std::string> Dao::DownloadMedia(std::string_view sn, std::string_view path) {
  model::Course course;
  if (Error err = firstBySN(db_, sn, course)) return Fail(err);
  std::vector<model::Media> medias;
  Error err = QueryAll(db_,
                       std::string(Table<model::Media>::Select()) +
                           " WHERE course_sn = ? AND path = ? AND deleted_at IS NULL ORDER BY id",
                       {sn, path}, medias);
  if (err) return Fail(err);
  // The database's collation may call paths equal that differ in case or
  // trailing blanks: only the very path counts.
  auto media = std::find_if(medias.begin(), medias.end(),
                            [&](const model::Media& m) { return m.Path == path; });
  if (media == medias.end()) return Fail("media not found");
  std::string name;
  for (const std::string& part : {course.Grade, course.Name, course.TeacherName, media->Channel,
                                  localStamp(media->StartedAt)}) {
    if (part.empty()) continue;
    if (!name.empty()) name += '_';
    name += part;
  }
  return name;
}

Result<std::vector<model::Media>> Dao::MediaList(std::string_view sn) {
  std::vector<model::Media> out;
  Error err = QueryAll(db_,
                       std::string(Table<model::Media>::Select()) +
                           " WHERE course_sn = ? AND deleted_at IS NULL ORDER BY id",
                       {sn}, out);
  if (err) return Fail(Error(fmt::format("query media list failed, err:{}", err), err));
  return out;
}

Error Dao::SaveUpload(const model::Upload& upload) {
  const model::Time now = Now();
  using T = Table<model::Upload>;
  model::Upload row = upload;
  if (row.CreatedAt == model::Time()) row.CreatedAt = now;
  row.UpdatedAt = now;
  std::string q =
      db_.dialect().UpsertSql(T::kName, T::Columns(), 1, {"media_id", "user_id"},
                              {"fsid", "net_path", "status", "created_at", "updated_at"});
  return ExecOnly(db_.Exec(q, T::Values(row)));
}

}  // namespace internal::dao
