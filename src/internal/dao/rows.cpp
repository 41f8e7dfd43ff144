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
  if (skip <= 0) {
    return fmt::format("{}{} ORDER BY id DESC LIMIT {}", select, w.Sql(), page.limit);
  }
  // MySQL takes no LIMIT in an IN subquery, but does in a derived table.
  return fmt::format(
      "{} WHERE id IN (SELECT id FROM (SELECT id FROM {}{} ORDER BY id DESC LIMIT {} OFFSET {}) "
      "AS p) ORDER BY id DESC",
      select, table, w.Sql(), page.limit, skip);
}

}  // namespace internal::dao::rows
