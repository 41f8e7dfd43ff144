#include "internal/dao/rows.h"

namespace internal::dao::rows {

std::string PageSql(std::string_view select, std::string_view table,
                    const platform::sql::Where& where, const platform::sql::Page& page,
                    const std::optional<ListCache::Mark>& mark, Args& args) {
  platform::sql::Where w = where;
  int64_t skip = page.offset;
  if (mark) {
    w.And("id < ?", {mark->below});
    skip = page.offset - mark->offset;
  }
  args = w.args();
  if (!mark && skip <= 0) {
    return fmt::format("{}{} ORDER BY id DESC LIMIT {}", select, w.Sql(), page.limit);
  }
  // The ids first, from an index alone: asked for whole rows below a mark,
  // MariaDB reads the filter's index entries from the top down to the mark
  // instead of starting at it. MySQL takes no LIMIT in an IN subquery, but
  // does in a derived table.
  return fmt::format(
      "{} WHERE id IN (SELECT id FROM (SELECT id FROM {}{} ORDER BY id DESC LIMIT {}{}) "
      "AS p) ORDER BY id DESC",
      select, table, w.Sql(), page.limit, skip > 0 ? fmt::format(" OFFSET {}", skip) : "");
}

std::string_view CourseAtPathSql(platform::sql::Kind kind) {
  if (kind == platform::sql::Kind::kMySQL) {
    return "SELECT json_path FROM courses WHERE json_path_md5 = UNHEX(MD5(?)) AND deleted_at IS "
           "NULL";
  }
  return "SELECT json_path FROM courses WHERE json_path = ? AND deleted_at IS NULL";
}

}  // namespace internal::dao::rows
