// Devices, site settings, the audit log and record numbers.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/dao/dao.h"
#include "internal/dao/rows.h"
#include "internal/util/url.h"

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

// Rows per upsert statement: far below the engines' limits on placeholders.
constexpr size_t kUpsertChunk = 500;

// A device as an insert writes it: created and updated now.
sql::Args deviceValues(const model::Device& d, model::Time now) {
  // This works on a copy, so the caller's device keeps its own times. Both stamps take the same
  // now.
  model::Device row = d;
  row.CreatedAt = row.UpdatedAt = now;
  return Table<model::Device>::Values(row);
}

// Appends the condition and takes the lowest-id row, so the result is the same when several rows
// match. When no row matches, QueryFirst's error comes back; SaveBasic tells that case apart with
// ErrRecordNotFound.
template <class T>
Result<T> firstOf(sql::Executor& ex, std::string_view select, const sql::Where& where) {
  T out;
  std::string q = fmt::format("{}{} ORDER BY id LIMIT 1", select, where.Sql());
  if (Error err = QueryFirst(ex, q, where.args(), out)) return Fail(err);
  return out;
}

// Only the column name is spliced into the SQL text, and the callers pass fixed names; the value
// goes through a placeholder. The found flag says whether a row came back, and id > 0 must also
// hold.
Result<bool> existsWhere(sql::Db& db, std::string_view column, std::string_view value) {
  int64_t id = 0;
  std::string q = fmt::format("SELECT id FROM devices WHERE {} = ? ORDER BY id LIMIT 1", column);
  auto found = db.QueryRow(q, {value}, {&id});
  if (!found) return Fail(found.error());
  return *found && id > 0;
}

}  // namespace

// ---------------------------------------------------------------- devices

Error Dao::CreateDevice(const model::Device& device) {
  // Inserts one device. On a clash of device_id and ip it overwrites the listed columns, position
  // included, while created_at stays as stored.
  std::string q =
      db_.dialect().UpsertSql("devices", Table<model::Device>::Columns(), 1, {"device_id", "ip"},
                              {"name", "position", "username", "password", "updated_at"});
  return deviceWritten(ExecOnly(db_.Exec(q, deviceValues(device, Now()))));
}

Error Dao::UpsertDevices(const std::vector<model::Device>& devices) {
  // An empty batch is refused before any SQL is built, with the exact message the tests check.
  if (devices.empty()) return Error("empty slice found");
  // One statement may not touch a key twice (PostgreSQL refuses it): the
  // last device of a pair wins, at the place of the first.
  std::vector<const model::Device*> unique;
  std::unordered_map<std::string, size_t> at;
  for (const auto& d : devices) {
    // The newline join keeps pairs such as ('1','23') and ('12','3') apart, which plain
    // concatenation would merge into "123".
    std::string key = fmt::format("{}\n{}", d.DeviceID, d.IP);
    // For pairs A1, B, A2, the entry A2 lands in slot 0 over A1, so the rows written are A2 then
    // B.
    auto [it, added] = at.emplace(std::move(key), unique.size());
    if (added) {
      unique.push_back(&d);
    } else {
      unique[it->second] = &d;
    }
  }
  // One now for the whole batch, so every row it writes gets the same updated_at.
  const model::Time now = Now();
  const std::vector<std::string_view> columns = Table<model::Device>::Columns();
  // All chunks share one transaction. An error in any chunk returns from the lambda, and the tests
  // show that none of the batch is then kept. Position is left out of the update columns, so an
  // existing device keeps its stored position.
  return deviceWritten(db_.Transaction([&](sql::Conn& conn) -> Error {
    // For example, 1200 unique devices become statements of 500, 500 and 200 rows.
    for (size_t from = 0; from < unique.size(); from += kUpsertChunk) {
      size_t n = std::min(kUpsertChunk, unique.size() - from);
      std::string q = conn.dialect().UpsertSql("devices", columns, n, {"device_id", "ip"},
                                               {"name", "username", "password", "updated_at"});
      sql::Args args;
      // Each row supplies one value per column, in the order of Columns().
      args.reserve(n * columns.size());
      for (size_t i = from; i < from + n; ++i) {
        for (auto& v : deviceValues(*unique[i], now)) args.push_back(std::move(v));
      }
      if (Error err = ExecOnly(conn.Exec(q, args))) return err;
    }
    return {};
  }));
}

Error Dao::UpdateDevice(int64_t id, const model::Device& device) {
  // Writes every listed column by id, empty values included. Unlike the batch upsert, this also
  // writes position.
  std::string q = db_.dialect().UpdateSql(
      "devices", {"name", "position", "username", "password", "ip", "device_id", "updated_at"});
  return deviceWritten(ExecOnly(
      db_.Exec(q + " WHERE id = ?", {device.Name, device.Position, device.Username, device.Password,
                                     device.IP, device.DeviceID, Now(), id})));
}

Error Dao::UpdateDeviceIP(int64_t id, std::string_view ip) {
  return deviceWritten(ExecOnly(
      db_.Exec("UPDATE devices SET ip = ?, updated_at = ? WHERE id = ?", {ip, Now(), id})));
}

// Marks the cached device counts stale whether the write succeeded or not, then passes the error
// through unchanged.
Error Dao::deviceWritten(Error err) {
  device_lists_.Changed();
  return err;
}

Result<model::Device> Dao::GetDeviceByIP(std::string_view ip) {
  return firstOf<model::Device>(db_, Table<model::Device>::Select(),
                                sql::Where().And("ip = ?", {ip}));
}

Result<bool> Dao::ExistDeviceByIP(std::string_view ip) { return existsWhere(db_, "ip", ip); }

Result<bool> Dao::ExistDeviceByDeviceID(std::string_view device_id) {
  return existsWhere(db_, "device_id", device_id);
}

Result<model::Device> Dao::GetDeviceByID(int64_t id) {
  return firstOf<model::Device>(db_, Table<model::Device>::Select(),
                                sql::Where().And("id = ?", {id}));
}

// The number is compared as its decimal text, since device_id is matched against a string here.
Result<model::Device> Dao::GetDeviceByDeviceID(int64_t device_id) {
  return firstOf<model::Device>(db_, Table<model::Device>::Select(),
                                sql::Where().And("device_id = ?", {std::to_string(device_id)}));
}

// This is a real DELETE, so the row is gone rather than soft-deleted.
Error Dao::DeleteDevice(int64_t id) {
  return deviceWritten(ExecOnly(db_.Exec("DELETE FROM devices WHERE id = ?", {id})));
}

Result<Page<model::Device>> Dao::DeviceList(std::string_view ip, std::string_view name,
                                            int64_t page, int64_t page_size,
                                            const std::vector<int64_t>& ids) {
  // The filters are ANDed. Ip and name use substring matches. An empty ids list adds no id filter.
  sql::Where where;
  if (!ip.empty()) where.And(sql::Contains("ip", ip));
  if (!name.empty()) where.And(sql::Contains("name", name));
  if (!ids.empty()) where.And(sql::In("id", ids));
  Page<model::Device> out;
  // Counted at most once a second per filter, as the other lists.
  const std::string key = fmt::format("{}\x1f{}\x1f{}", ip, name, fmt::join(ids, ","));
  // The lambda counts the matching rows when device_lists_ calls it. The page rows below are read
  // fresh on every call.
  auto view = device_lists_.Get(key, 0, [&]() -> Result<int64_t> {
    int64_t n = 0;
    if (Error err = db_.First("SELECT COUNT(*) FROM devices" + where.Sql(), where.args(), {&n})) {
      return Fail(err);
    }
    return n;
  });
  if (!view) return Fail(view.error());
  out.Total = view->total;
  // Ordering by id keeps the pages stable. In the tests, PaginateWithZero treats a page below 0 as
  // the first page and a size below 1 as 20.
  std::string q = fmt::format("{}{} ORDER BY id{}", Table<model::Device>::Select(), where.Sql(),
                              tools::db::PaginateWithZero(page, page_size).Sql());
  if (Error err = QueryAll(db_, q, where.args(), out.List)) return Fail(err);
  return out;
}

// Keyset paging: returns rows whose id is above after_id, in id order. Rows deleted or inserted
// between calls therefore never shift the walk or repeat a row.
Result<std::vector<model::Device>> Dao::DevicesAfter(int64_t after_id, int64_t limit,
                                                     const std::vector<int64_t>& ids) {
  sql::Where where;
  where.And("id > ?", {after_id});
  if (!ids.empty()) where.And(sql::In("id", ids));
  std::vector<model::Device> out;
  std::string q = fmt::format("{}{} ORDER BY id LIMIT {}", Table<model::Device>::Select(),
                              where.Sql(), std::max<int64_t>(1, limit));
  if (Error err = QueryAll(db_, q, where.args(), out)) return Fail(err);
  return out;
}

Result<std::vector<model::Device>> Dao::CurrentDeviceList(const std::vector<int64_t>& ids,
                                                          bool all) {
  sql::Where where;
  // When all is set, ids is ignored. In the tests, an empty ids list without all yields no rows.
  if (!all) where.And(sql::In("id", ids));
  std::vector<model::Device> out;
  if (Error err = QueryAll(db_, std::string(Table<model::Device>::Select()) + where.Sql(),
                           where.args(), out)) {
    return Fail(err);
  }
  return out;
}

// ---------------------------------------------------------------- site settings

namespace {

// The site settings are the lowest-id row that is not soft-deleted.
Result<model::Basic> firstBasic(sql::Db& db) {
  return firstOf<model::Basic>(db, Table<model::Basic>::Select(),
                               sql::Where().And(sql::NotDeleted()));
}

Error insertBasic(sql::Db& db, std::string_view name, std::string_view logo,
                  std::string_view watermark) {
  const model::Time now = Now();
  const model::Basic row{.Name = std::string(name),
                         .Logo = std::string(logo),
                         .Watermark = std::string(watermark),
                         .CreatedAt = now,
                         .UpdatedAt = now};
  using T = Table<model::Basic>;
  return ExecOnly(db.Exec(db.dialect().InsertSql(T::kName, T::Columns()), T::Values(row)));
}

}  // namespace

// Updates the live row in place, or inserts one when none exists, so repeated saves keep a single
// live row. Any other lookup error is returned as it is.
Error Dao::SaveBasic(std::string_view name, std::string_view logo, std::string_view watermark) {
  auto first = firstBasic(db_);
  if (!first) {
    if (first.error().Is(sql::ErrRecordNotFound())) return insertBasic(db_, name, logo, watermark);
    return first.error();
  }
  return ExecOnly(
      db_.Exec("UPDATE basics SET name = ?, logo = ?, watermark = ?, updated_at = ? WHERE id = ?",
               {name, logo, watermark, Now(), first->ID}));
}

Result<model::Basic> Dao::GetBasic() { return firstBasic(db_); }

// When no live row exists, this inserts an empty row and does not apply the host. A later call
// then rewrites that empty logo.
Error Dao::UpdateLogoHost(std::string_view host) {
  auto first = firstBasic(db_);
  if (!first) {
    if (first.error().Is(sql::ErrRecordNotFound())) return insertBasic(db_, "", "", "");
    return first.error();
  }
  // Going by the tests, only the host and port of the logo URL change; the scheme, path and query
  // are kept.
  auto logo = util::ReplaceHost(first->Logo, host);
  if (!logo) return logo.error();
  return ExecOnly(db_.Exec("UPDATE basics SET logo = ?, updated_at = ? WHERE id = ?",
                           {*logo, Now(), first->ID}));
}

// ---------------------------------------------------------------- audit log

Error Dao::SaveLog(const model::AuditLog& given) {
  const model::Time now = Now();
  model::AuditLog log = given;
  rows::Fit(log);
  // An id of 0 means a new row. It keeps a given created_at, or takes now when none is given.
  if (log.ID == 0) {
    using T = Table<model::AuditLog>;
    if (log.CreatedAt == model::Time()) log.CreatedAt = now;
    log.UpdatedAt = now;
    if (Error err =
            ExecOnly(db_.Exec(db_.dialect().InsertSql(T::kName, T::Columns()), T::Values(log)))) {
      return err;
    }
    audit_lists_.Changed();
    return {};
  }
  // A full save keeps the row's creation time unless the record brings one.
  std::string q = db_.dialect().UpdateSql(
      "audit_logs",
      {"user_id", "username", "ip", "action", "description", "payload", "response", "updated_at"});
  sql::Args args = {log.UserID,      log.Username, log.IP,       log.Action,
                    log.Description, log.Payload,  log.Response, now};
  if (log.CreatedAt != model::Time()) {
    q += ", created_at = ?";
    args.emplace_back(log.CreatedAt);
  }
  args.emplace_back(log.ID);
  // The update never touches a soft-deleted row. The cached counts are marked stale even when the
  // update fails.
  Error err = ExecOnly(db_.Exec(q + " WHERE id = ? AND deleted_at IS NULL", args));
  audit_lists_.Changed();
  return err;
}

Result<Page<model::AuditLog>> Dao::LogList(const LogQuery& req) {
  sql::Where where;
  where.And(sql::NotDeleted());
  // Both bounds are inclusive and are passed as the caller's text. In the tests, a bare date
  // bounds at that day's midnight.
  if (!req.EndDate.empty()) where.And("created_at <= ?", {req.EndDate});
  if (!req.StartDate.empty()) where.And("created_at >= ?", {req.StartDate});
  if (!req.Search.empty()) where.And(sql::Contains("action", req.Search));
  // The cache key holds only the filters, not the page, so every page of one filter shares a
  // single total.
  const std::string key = fmt::format("{}\x1f{}\x1f{}", req.EndDate, req.StartDate, req.Search);
  auto page = rows::ListPage<model::AuditLog>(db_, audit_lists_, key, where,
                                              tools::db::PaginateWithZero(req.Page, req.Limit));
  if (!page) return Fail(page.error());
  return Page<model::AuditLog>{std::move(page->first), page->second};
}

Result<int64_t> Dao::LogCount() {
  int64_t n = 0;
  // Counted fresh on every call, without the list cache, so soft deletes made outside the Dao show
  // at once.
  if (Error err = db_.First("SELECT COUNT(*) FROM audit_logs WHERE deleted_at IS NULL", {}, {&n})) {
    return Fail(err);
  }
  return n;
}

// ---------------------------------------------------------------- record numbers

Result<std::string> Dao::CreateRecord(std::string_view teacher_sn, std::string_view teacher_name,
                                      std::string_view course_name, std::string_view space_name,
                                      int64_t space_id) {
  model::Record r;
  r.TeacherSN = std::string(teacher_sn);
  r.TeacherName = std::string(teacher_name);
  r.CourseName = std::string(course_name);
  r.SpaceName = std::string(space_name);
  r.SpaceID = space_id;

  auto failed = [](const Error& err) {
    return Fail(Error(fmt::format("create record failed, err:{}", err), err));
  };
  // The clock is cut to whole milliseconds before it stamps the row and picks the number.
  const model::Time now = floor<std::chrono::milliseconds>(now_());
  auto sn = takeRecordSN(now);
  if (!sn) return failed(sn.error());
  r.SN = std::move(*sn);
  r.CreatedAt = r.UpdatedAt = now;
  using T = Table<model::Record>;
  // The insert runs outside record_mu_, after the number has been taken.
  auto done = db_.Exec(db_.dialect().InsertSql(T::kName, T::Columns()), T::Values(r));
  if (!done) return failed(done.error());
  return r.SN;
}

Result<std::string> Dao::takeRecordSN(model::Time now) {
  // Only the number is taken under the lock, so inserts run side by side;
  // a number whose insert fails is never handed out again.
  std::lock_guard lock(record_mu_);
  // The greatest stored number is read once per Dao. MAX ignores deleted_at, so soft-deleted rows
  // count. After that, numbers follow last_record_sn_ alone.
  if (!record_sn_read_) {
    std::optional<std::string> greatest;
    if (Error err = db_.First("SELECT MAX(sn) FROM records", {}, {&greatest})) return Fail(err);
    last_record_sn_ = greatest.value_or("");
    record_sn_read_ = true;
  }
  // In the tests, this gives the clock's second when it is past the last number, and otherwise the
  // last number plus one second. For example, a clock at 08:00:00.300 after ...080000 gives
  // ...080001.
  last_record_sn_ = model::NextRecordSN(now, last_record_sn_);
  return last_record_sn_;
}

}  // namespace internal::dao
