// What differs between the two engines, and the small statement pieces the
// data-access code builds its queries from.
//
// Identifiers (tables, columns) are never user input: they come from fixed
// lists in the calling code, and a name that is not a plain identifier is a
// programming fault (std::invalid_argument).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"

namespace platform::sql {

enum class Kind { kMySQL, kPostgres };

// "mysql" or "postgres".
std::string_view KindName(Kind kind);

class Dialect {
 public:
  explicit Dialect(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // `name` or "name"; "table.column" quotes both parts.
  std::string Quote(std::string_view identifier) const;

  // INSERT INTO t (a, b) VALUES (?, ?), (?, ?): one group per row.
  std::string InsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                        std::size_t rows = 1) const;
  // InsertSql, and on a conflict of the unique key made of conflict_columns
  // the existing row takes update_columns from the new one (MySQL goes by
  // whichever unique key conflicts, so the table should have only that one).
  // No update columns: the existing row is left as it is.
  std::string UpsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                        std::size_t rows, const std::vector<std::string_view>& conflict_columns,
                        const std::vector<std::string_view>& update_columns) const;
  // UPDATE t SET a = ?, b = ?  (the caller appends its WHERE).
  std::string UpdateSql(std::string_view table, const std::vector<std::string_view>& columns) const;

 private:
  Kind kind_;
};

// A piece of a WHERE clause with its values.
struct Cond {
  std::string sql;
  Args args;
};

// column IN (...); an empty list matches nothing.
Cond In(std::string_view column, const Value& list);
// column NOT IN (...); an empty list matches everything.
Cond NotIn(std::string_view column, const Value& list);
// The soft-delete condition: the row has no deletion time.
Cond NotDeleted(std::string_view column = "deleted_at");
// column holds part as it stands: "%", "_" and the escape character in part
// match only themselves, on both engines.
Cond Contains(std::string_view column, std::string_view part);

// Conditions joined with AND, in the order added.
class Where {
 public:
  Where& And(std::string sql, Args args = {});
  Where& And(Cond cond);

  bool empty() const { return sql_.empty(); }
  // "" or " WHERE (a) AND (b)".
  std::string Sql() const;
  const Args& args() const { return args_; }

 private:
  std::string sql_;
  Args args_;
};

// One page of a list: pages count from 0.
struct Page {
  int64_t offset = 0;
  int64_t limit = 20;
  // " LIMIT n OFFSET m", which both engines take.
  std::string Sql() const;
};

// A page below 0 counts as 0 and a size below 1 as 20; offset = size × page.
Page PaginateWithZero(int64_t page, int64_t page_size);

}  // namespace platform::sql
