/*
 * Checks the generated SQL text exactly. The tests cover upserts on each engine, identifier
 * quoting and rejection, empty and filled list conditions, WHERE composition with its argument
 * count, and page clamping including overflow.
 */
#include "platform/sql/dialect.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace platform::sql {
namespace {

TEST(DialectTest, UpsertPerEngine) {
  const std::vector<std::string_view> cols = {"device_id", "ip", "name"};
  // Two rows repeat the value group. MySQL's clause does not name the conflict columns, while
  // PostgreSQL's does.
  EXPECT_EQ(Dialect(Kind::kMySQL).UpsertSql("devices", cols, 2, {"device_id", "ip"}, {"name"}),
            "INSERT INTO `devices` (`device_id`, `ip`, `name`) VALUES (?, ?, ?), (?, ?, ?) "
            "ON DUPLICATE KEY UPDATE `name` = VALUES(`name`)");
  EXPECT_EQ(Dialect(Kind::kPostgres).UpsertSql("devices", cols, 1, {"device_id", "ip"}, {"name"}),
            "INSERT INTO \"devices\" (\"device_id\", \"ip\", \"name\") VALUES (?, ?, ?) "
            "ON CONFLICT (\"device_id\", \"ip\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"");
  EXPECT_EQ(Dialect(Kind::kPostgres).UpsertSql("t", {"a"}, 1, {"a"}, {}),
            "INSERT INTO \"t\" (\"a\") VALUES (?) ON CONFLICT (\"a\") DO NOTHING");
  // With no update columns, MySQL assigns the first conflict column to itself and PostgreSQL gets
  // DO NOTHING.
  EXPECT_EQ(Dialect(Kind::kMySQL).UpsertSql("t", {"a"}, 1, {"a"}, {}),
            "INSERT INTO `t` (`a`) VALUES (?) ON DUPLICATE KEY UPDATE `a` = `a`");
}

TEST(DialectTest, IdentifiersComeOnlyFromFixedNames) {
  Dialect d(Kind::kMySQL);
  EXPECT_EQ(d.Quote("medias.course_sn"), "`medias`.`course_sn`");
  EXPECT_EQ(d.UpdateSql("courses", {"name", "state"}),
            "UPDATE `courses` SET `name` = ?, `state` = ?");
  // These names all throw: empty, digit-led, spaced, quote-bearing, statement-bearing and two-dot.
  for (std::string_view bad : {"", "1a", "a b", "a`b", "name; DROP TABLE x", "a.b.c"}) {
    EXPECT_THROW(d.Quote(bad), std::invalid_argument) << bad;
  }
  // A column name carrying SQL text is rejected before any condition is built.
  EXPECT_THROW(In("id) OR (1=1", std::vector<int>{1}), std::invalid_argument);
}

TEST(ConditionTest, ListsAndSoftDelete) {
  auto empty = In("id", std::vector<int64_t>{});
  EXPECT_EQ(empty.sql, "1 = 0");
  EXPECT_TRUE(empty.args.empty());
  EXPECT_EQ(NotIn("id", std::vector<int64_t>{}).sql, "1 = 1");
  auto some = In("sn", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(some.sql, "sn IN (?)");
  ASSERT_EQ(some.args.size(), 1u);
  // The list stays a single argument that holds both items.
  EXPECT_EQ(some.args[0].Items().size(), 2u);

  Where w;
  EXPECT_EQ(w.Sql(), "");
  w.And("ip LIKE ?", {"%10.%"}).And(some).And(NotDeleted());
  EXPECT_EQ(w.Sql(), " WHERE (ip LIKE ?) AND (sn IN (?)) AND (deleted_at IS NULL)");
  // There are two arguments, the LIKE pattern and the list; NotDeleted adds none.
  EXPECT_EQ(w.args().size(), 2u);
}

TEST(PaginateWithZeroTest, Pages) {
  struct Case {
    int64_t page, size, offset, limit;
  };
  // Each case is page, size, expected offset and expected limit.
  const Case cases[] = {
      {-3, 0, 0, 20},
      {2, 10, 20, 10},
      {0, 1, 0, 1},
      {0, -5, 0, 20},
      // Far past the end stays past the end instead of wrapping around.
      {std::numeric_limits<int64_t>::max(), 20, std::numeric_limits<int64_t>::max(), 20},
  };
  for (const auto& c : cases) {
    Page p = PaginateWithZero(c.page, c.size);
    EXPECT_EQ(p.offset, c.offset) << c.page << "/" << c.size;
    EXPECT_EQ(p.limit, c.limit) << c.page << "/" << c.size;
  }
  EXPECT_EQ(PaginateWithZero(2, 10).Sql(), " LIMIT 10 OFFSET 20");
}

}  // namespace
}  // namespace platform::sql
