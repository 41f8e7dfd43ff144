#include "platform/sql/text.h"
#include "tests/support/zone.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace platform::sql::text {
namespace {

using namespace std::chrono;

using tests::support::ScopedZone;

TEST(ConnectStringTest, SettingsAreQuotedAndEmptyOnesLeftOut) {
  struct Case {
    const char* what;
    Options options;
    std::string pg;
    std::string mysql;
  };
  const std::string pg_options =
      "options=-c%20TimeZone%3DAsia%2FShanghai%20-c%20DateStyle%3DISO%20-c%"
      "20client_min_messages%3Dwarning";
  const Case cases[] = {
      {"full",
       {.host = "db.local",
        .port = 5433,
        .user = "u@x",
        .password = R"(p w'\@=:/?)",
        .database = "d b",
        .ssl_mode = "disable"},
       "postgresql://u%40x:p%20w%27%5C%40%3D%3A%2F%3F@db.local:5433/"
       "d%20b?connect_timeout=10&client_encoding=UTF8&sslmode=disable&" +
           pg_options,
       R"(host='db.local' port='5433' user='u@x' password='p w\'\\@=:/?' dbname='d b' charset='utf8mb4' connect_timeout='10')"},
      // Port 0, no password, no database, no sslmode: left to the client's
      // defaults; an empty host is the loopback over TCP.
      {"bare",
       {.host = "", .port = 0, .user = "u"},
       "postgresql://u@localhost/?connect_timeout=10&client_encoding=UTF8&" + pg_options,
       "host='127.0.0.1' user='u' charset='utf8mb4' connect_timeout='10'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostgresURI(c.options), c.pg) << c.what;
    EXPECT_EQ(MySQLConnectString(c.options), c.mysql) << c.what;
  }
  Options local{.host = "localhost"};
  EXPECT_EQ(MySQLConnectString(local).substr(0, 16), "host='127.0.0.1'");
  Options socket{.host = "10.0.0.5", .unix_socket = "/run/my sql/mysqld.sock", .port = 3307};
  EXPECT_TRUE(MySQLConnectString(socket).starts_with(
      "host='localhost' unix_socket='/run/my sql/mysqld.sock' charset="))
      << MySQLConnectString(socket);
}

TEST(BindTest, PlaceholdersAreNumberedOutsideLiteralsAndComments) {
  struct Case {
    Kind kind;
    std::string in;
    Args args;
    std::string out;
  };
  const Case cases[] = {
      {Kind::kMySQL,
       "SELECT a FROM t WHERE b = ? AND c = ?",
       {1, "x"},
       "SELECT a FROM t WHERE b = :p1 AND c = :p2"},
      {Kind::kMySQL,
       "SELECT '?', 'it''s ?', 'a\\'?' FROM t WHERE b = ?",
       {1},
       "SELECT '?', 'it''s ?', 'a\\'?' FROM t WHERE b = :p1"},
      // PostgreSQL strings do not take backslash escapes, E'...' ones do.
      {Kind::kPostgres,
       R"(SELECT 'a\' , ?, E'b\'?', ?)",
       {1, 2},
       R"(SELECT 'a\' , :p1, E'b\'?', :p2)"},
      {Kind::kMySQL,
       "SELECT 1 -- why?\nFROM t # what?\nWHERE x = ? /* ? */",
       {1},
       "SELECT 1  \nFROM t  \nWHERE x = :p1  "},
      {Kind::kPostgres,
       "SELECT \"odd?name\" FROM t WHERE x::text = ?",
       {"1"},
       "SELECT \"odd?name\" FROM t WHERE x::text = :p1"},
      {Kind::kMySQL,
       "SELECT `a?` FROM t WHERE id IN (?) AND n = ?",
       {std::vector<int>{4, 5, 6}, 7},
       "SELECT `a?` FROM t WHERE id IN (:p1, :p2, :p3) AND n = :p4"},
      {Kind::kPostgres, "SELECT $$ ? $$, ?", {1}, "SELECT $$ ? $$, :p1"},
  };
  for (const auto& c : cases) {
    auto got = Bind(c.kind, c.in, c.args);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->sql, c.out);
  }

  // The values point into the arguments, which must outlive the statement.
  const Args args = {std::vector<std::string>{"x", "y"}, 3};
  auto list = Bind(Kind::kMySQL, "a IN (?) AND b = ?", args);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(list->values[1]->rep()), "y");
  EXPECT_EQ(std::get<int64_t>(list->values[2]->rep()), 3);
}

TEST(BindTest, RefusesWhatWouldBindWrongly) {
  struct Case {
    Kind kind;
    std::string in;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {Kind::kMySQL, "SELECT ?", {}, "sql: 0 values for 1 placeholders"},
      {Kind::kMySQL, "SELECT 1", {1}, "sql: 1 values for 0 placeholders"},
      {Kind::kMySQL,
       "SELECT ? IN (?)",
       {1, std::vector<int>{}},
       "sql: empty list bound to a placeholder"},
      // SOCI would take ":name" for a placeholder of its own.
      {Kind::kMySQL,
       "SELECT :name",
       {},
       "sql: ':' outside a string literal is not supported; bind values with '?'"},
      {Kind::kPostgres,
       "SELECT \"a:b\"",
       {},
       "sql: ':' or ''' inside a quoted name or \"...\" is not supported"},
      {Kind::kMySQL, "SELECT 'abc", {}, "sql: unterminated string literal"},
  };
  for (const auto& c : cases) {
    auto got = Bind(c.kind, c.in, c.args);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
  }
}

TEST(TimeTextTest, FormatsToTheMillisecond) {
  ScopedZone tz("Asia/Shanghai");
  Time t = sys_days(2024y / 9 / 29) + 7h + 6min + 50s + 123ms + 999us;
  EXPECT_EQ(FormatTime(Kind::kMySQL, t), "2024-09-29 15:06:50.123");
  EXPECT_EQ(FormatTime(Kind::kPostgres, t), "2024-09-29 07:06:50.123+00");
  // Before 1970 the milliseconds still count up from the second below.
  Time before = sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 250ms;
  EXPECT_EQ(FormatTime(Kind::kPostgres, before), "1969-12-31 23:59:59.250+00");
}

TEST(TimeTextTest, ReadsWhatTheServersWrite) {
  ScopedZone tz("Asia/Shanghai");
  Time want = sys_days(2024y / 1 / 2) + 3h + 4min + 5s + 678ms;
  const std::pair<std::string, Time> cases[] = {
      {"2024-01-02 11:04:05.678+08", want},     // PostgreSQL, session zone
      {"2024-01-02 03:04:05.678+00", want},     // PostgreSQL, UTC
      {"2024-01-02 08:34:05.678+05:30", want},  // a zone with minutes
      {"2024-01-02 11:04:05.678", want},        // MySQL DATETIME: local time
      {"2024-01-02T03:04:05.678Z", want},
      {"2024-01-02 11:04:05", want - 678ms},
      {"2024-01-02 11:04:05.6", want - 78ms},
      {"2024-01-02", sys_days(2024y / 1 / 1) + 16h},  // local midnight
  };
  for (const auto& [text, time] : cases) {
    auto got = ParseTime(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, time) << text;
  }
  for (std::string bad : {"", "2024-13-02 00:00:00", "2024-01-02 25:00:00", "2024/01/02",
                          "2024-01-02 11:04:05+8x", "infinity"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(TimeTextTest, LocalTimesFollowTheZonesOffsetChanges) {
  struct Case {
    const char* zone;
    const char* text;
    Time want;
  };
  const Case cases[] = {
      // Well away from a change of offset.
      {"Europe/Berlin", "2024-01-15 12:00:00", sys_days(2024y / 1 / 15) + 11h},
      {"Europe/Berlin", "2024-07-01 12:00:00.5", sys_days(2024y / 7 / 1) + 10h + 500ms},
      {"America/New_York", "2024-07-04 20:00:00", sys_days(2024y / 7 / 5)},
      {"Australia/Lord_Howe", "2024-07-01 12:00:00", sys_days(2024y / 7 / 1) + 1h + 30min},
      {"Australia/Lord_Howe", "2024-01-15 12:00:00", sys_days(2024y / 1 / 15) + 1h},
      // Within a day of Berlin's spring change (2024-03-31 01:00 UTC).
      {"Europe/Berlin", "2024-03-30 12:00:00", sys_days(2024y / 3 / 30) + 11h},
      {"Europe/Berlin", "2024-03-31 01:59:59", sys_days(2024y / 3 / 31) + 59min + 59s},
      {"Europe/Berlin", "2024-03-31 03:00:00", sys_days(2024y / 3 / 31) + 1h},
      {"Europe/Berlin", "2024-04-01 00:30:00", sys_days(2024y / 3 / 31) + 22h + 30min},
      // A day past the month's end runs on into the next.
      {"Asia/Shanghai", "2024-02-30 08:00:00", sys_days(2024y / 3 / 1)},
  };
  for (const auto& c : cases) {
    ScopedZone tz(c.zone);
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got) << c.zone << " " << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.zone << " " << c.text;
  }

  // In the hour that autumn repeats, either reading is that wall time.
  ScopedZone tz("Europe/Berlin");
  auto got = ParseTime("2024-10-27 02:30:00");
  ASSERT_TRUE(got);
  Time cest = sys_days(2024y / 10 / 27) + 30min;
  EXPECT_TRUE(*got == cest || *got == cest + 1h);
}

}  // namespace
}  // namespace platform::sql::text
