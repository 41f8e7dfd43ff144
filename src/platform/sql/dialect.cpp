/*
 * Builds SQL text for MySQL and PostgreSQL from table and column names, placeholders and constant
 * pieces. Every name passes CheckIdentifier before it is written, and Dialect picks the quote
 * character and the upsert syntax for its engine. Each Cond carries its own arguments, and Where
 * joins them with AND while keeping the arguments in placeholder order. PaginateWithZero turns a
 * page number into the LIMIT and OFFSET that Page writes.
 */
#include "platform/sql/dialect.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/sql/text.h"

namespace platform::sql {

namespace {

void CheckIdentifier(std::string_view name, bool dot_allowed) {
  if (!text::IsIdentifier(name, dot_allowed)) {
    throw std::invalid_argument(fmt::format("sql: \"{}\" is not a plain identifier", name));
  }
}

// Nothing inside the name is escaped, so callers pass only names that have already passed
// CheckIdentifier.
std::string QuoteOne(Kind kind, std::string_view name) {
  char q = kind == Kind::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  out += name;
  out += q;
  return out;
}

std::string List(const Dialect& d, const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += d.Quote(columns[i]);
  }
  return out;
}

Cond ListCond(std::string_view column, const Value& list, bool negate) {
  CheckIdentifier(column, true);
  if (!list.IsList()) throw std::invalid_argument("sql: IN needs a list value");
  // An empty list becomes a constant condition with no placeholder: IN matches no row and NOT IN
  // matches every row.
  if (list.Items().empty()) return {negate ? "1 = 1" : "1 = 0", {}};
  // The column is checked but written unquoted. A single placeholder carries the whole list as one
  // argument.
  return {fmt::format("{} {}IN (?)", column, negate ? "NOT " : ""), {list}};
}

}  // namespace

std::string_view KindName(Kind kind) { return kind == Kind::kMySQL ? "mysql" : "postgres"; }

std::string Dialect::Quote(std::string_view identifier) const {
  CheckIdentifier(identifier, true);
  auto dot = identifier.find('.');
  // Splits at the first dot, so "medias.course_sn" becomes two quoted parts joined by a dot.
  if (dot == std::string_view::npos) return QuoteOne(kind_, identifier);
  return QuoteOne(kind_, identifier.substr(0, dot)) + "." +
         QuoteOne(kind_, identifier.substr(dot + 1));
}

std::string Dialect::InsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                               std::size_t rows) const {
  if (columns.empty() || rows == 0) throw std::invalid_argument("sql: empty insert");
  std::string group = "(";
  // Builds one group per row: three columns give "(?, ?, ?)", and two rows give "(?, ?, ?), (?, ?,
  // ?)".
  for (std::size_t i = 0; i < columns.size(); ++i) group += i == 0 ? "?" : ", ?";
  group += ')';
  std::string out = fmt::format("INSERT INTO {} ({}) VALUES ", Quote(table), List(*this, columns));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += group;
  }
  return out;
}

std::string Dialect::UpsertSql(std::string_view table, const std::vector<std::string_view>& columns,
                               std::size_t rows,
                               const std::vector<std::string_view>& conflict_columns,
                               const std::vector<std::string_view>& update_columns) const {
  // InsertSql throws first on empty columns or zero rows, so columns.front() below always has an
  // element.
  std::string out = InsertSql(table, columns, rows);
  // On MySQL, conflict_columns appear in the text only through the no-op assignment below.
  if (kind_ == Kind::kMySQL) {
    out += " ON DUPLICATE KEY UPDATE ";
    if (update_columns.empty()) {
      // A no-op assignment: MySQL has no DO NOTHING.
      std::string key =
          Quote(conflict_columns.empty() ? columns.front() : conflict_columns.front());
      out += key + " = " + key;
      return out;
    }
    for (std::size_t i = 0; i < update_columns.size(); ++i) {
      if (i > 0) out += ", ";
      std::string c = Quote(update_columns[i]);
      // VALUES(c) is the value the conflicting row would have inserted.
      out += c + " = VALUES(" + c + ")";
    }
    return out;
  }
  // PostgreSQL's ON CONFLICT clause here always names its target, so only this engine demands
  // conflict columns.
  if (conflict_columns.empty()) throw std::invalid_argument("sql: upsert without conflict key");
  out += " ON CONFLICT (" + List(*this, conflict_columns) + ") ";
  if (update_columns.empty()) return out + "DO NOTHING";
  out += "DO UPDATE SET ";
  for (std::size_t i = 0; i < update_columns.size(); ++i) {
    if (i > 0) out += ", ";
    std::string c = Quote(update_columns[i]);
    // EXCLUDED is the row that was proposed for insertion.
    out += c + " = EXCLUDED." + c;
  }
  return out;
}

std::string Dialect::UpdateSql(std::string_view table,
                               const std::vector<std::string_view>& columns) const {
  if (columns.empty()) throw std::invalid_argument("sql: empty update");
  std::string out = "UPDATE " + Quote(table) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(columns[i]) + " = ?";
  }
  return out;
}

Cond In(std::string_view column, const Value& list) { return ListCond(column, list, false); }
Cond NotIn(std::string_view column, const Value& list) { return ListCond(column, list, true); }

Cond NotDeleted(std::string_view column) {
  CheckIdentifier(column, true);
  return {fmt::format("{} IS NULL", column), {}};
}

Cond Contains(std::string_view column, std::string_view part) {
  CheckIdentifier(column, true);
  // Not the backslash: it is also a string-literal escape in MySQL but not
  // in PostgreSQL, so no one literal would name it on both.
  constexpr char kEscape = '!';
  std::string pattern = "%";
  for (char c : part) {
    // Each wildcard and the escape character itself get the escape prefix, so part "5%_off"
    // becomes the pattern "%5!%!_off%".
    if (c == '%' || c == '_' || c == kEscape) pattern += kEscape;
    pattern += c;
  }
  pattern += '%';
  return {fmt::format("{} LIKE ? ESCAPE '{}'", column, kEscape), {std::move(pattern)}};
}

Where& Where::And(std::string sql, Args args) {
  // Each condition is wrapped in parentheses, so an OR inside it cannot bind across the AND.
  sql_ += sql_.empty() ? "(" : " AND (";
  sql_ += sql;
  sql_ += ')';
  // Arguments are appended in the order the conditions are added, which matches the order of their
  // placeholders in sql_.
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

Where& Where::And(Cond cond) { return And(std::move(cond.sql), std::move(cond.args)); }

std::string Where::Sql() const { return sql_.empty() ? std::string() : " WHERE " + sql_; }

std::string Page::Sql() const { return fmt::format(" LIMIT {} OFFSET {}", limit, offset); }

Page PaginateWithZero(int64_t page, int64_t page_size) {
  if (page < 0) page = 0;
  if (page_size < 1) page_size = 20;
  // For example, page 2 with size 10 gives limit 10 and offset 20.
  Page p;
  p.limit = page_size;
  // A page number far past the end still reads as "past the end".
  if (__builtin_mul_overflow(page_size, page, &p.offset)) {
    p.offset = std::numeric_limits<int64_t>::max();
  }
  return p;
}

}  // namespace platform::sql
