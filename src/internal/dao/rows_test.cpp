// The widths of the text columns, against the migrations and the stores
// that use them, on both engines.
#include "internal/dao/rows.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"

namespace internal::dao {
namespace {

using namespace std::chrono;
using rows::Table;
using rows::Width;
using testing::DaoDbTest;

std::string times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A text longer than a column of width w holds, opening with a NUL and a
// byte that is not UTF-8, and what the column keeps of it. Columns too wide
// to fill in a test get only the opening.
struct Overflow {
  std::string sent, kept;
};
Overflow overflow(Width w) {
  const std::string head("a\0\xff", 3);
  const std::string kept = "a\uFFFD";  // two characters, four bytes
  if (w.chars != util::kNoLimit) {
    return {head + times("课", w.chars + 3), kept + times("课", w.chars - 2)};
  }
  if (w.bytes <= 65535) {
    const size_t fit = (w.bytes - kept.size()) / 3;
    return {head + times("课", fit + 2), kept + times("课", fit)};
  }
  return {head + "课", kept + "课"};
}

// The longest path a column of width w holds: as many characters, of
// three bytes each.
std::string longestPath(Width w) { return "/" + times("课", w.chars - 1); }

// Every free text of Table<R>::kWidths set to its overflow, every name to
// the longest it may be.
template <class R>
void fill(R& r) {
  for (const auto& t : Table<R>::kWidths) {
    r.*(t.field) = t.text == rows::Text::kName ? longestPath(t.width) : overflow(t.width).sent;
  }
}
template <class R>
void expectKept(const R& r, std::string_view what) {
  for (const auto& t : Table<R>::kWidths) {
    const std::string want =
        t.text == rows::Text::kName ? longestPath(t.width) : overflow(t.width).kept;
    EXPECT_TRUE(r.*(t.field) == want) << what << " " << R::TableName() << "." << t.name << " holds "
                                      << (r.*(t.field)).size() << " bytes";
  }
}

class RowsTest : public DaoDbTest {
 protected:
  // The text columns of a table as the database describes them: for each,
  // its declared length (characters) for VARCHAR, bytes for MySQL's TEXT
  // kinds, nullopt for PostgreSQL's TEXT.
  std::map<std::string, std::pair<std::string, std::optional<int64_t>>> TextColumns(
      std::string_view table) {
    const std::string q =
        mysql() ? "SELECT column_name, data_type, CAST(CASE WHEN data_type = 'varchar' THEN "
                  "character_maximum_length ELSE character_octet_length END AS SIGNED) FROM "
                  "information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
                  "AND data_type IN ('varchar', 'char', 'text', 'mediumtext', 'longtext', "
                  "'tinytext')"
                : "SELECT column_name::text, data_type::text, CAST(character_maximum_length AS "
                  "BIGINT) FROM information_schema.columns WHERE table_schema = current_schema() "
                  "AND table_name = ? AND data_type IN ('character varying', 'character', "
                  "'text')";
    std::map<std::string, std::pair<std::string, std::optional<int64_t>>> out;
    std::string name, type;
    std::optional<int64_t> length;
    EXPECT_FALSE(engine().Query(q, {table}, {&name, &type, &length}, [&] {
      out[name] = {type, length};
    }));
    return out;
  }

  template <class R>
  void ExpectWidthsOfTheSchema() {
    auto columns = TextColumns(R::TableName());
    ASSERT_FALSE(columns.empty()) << R::TableName();
    std::map<std::string, Width> widths;
    for (const auto& t : Table<R>::kWidths) widths[std::string(t.name)] = t.width;
    for (const auto& [name, column] : columns) {
      const auto& [type, length] = column;
      SCOPED_TRACE(std::string(R::TableName()) + "." + name + " " + type);
      auto it = widths.find(name);
      ASSERT_NE(it, widths.end()) << "a text column without its width";
      const Width w = it->second;
      if (type == "varchar" || type == "character varying") {
        EXPECT_EQ(w.chars, static_cast<size_t>(length.value_or(-1)));
        EXPECT_EQ(w.bytes, util::kNoLimit);
      } else if (mysql()) {
        EXPECT_EQ(w.chars, util::kNoLimit);
        EXPECT_EQ(w.bytes, static_cast<size_t>(length.value_or(-1)));
      } else {
        EXPECT_EQ(type, "text");
        EXPECT_FALSE(length);  // no bound here; MySQL's is the width
      }
    }
    EXPECT_EQ(widths.size(), columns.size()) << "a width for a column that is no text";
  }
};

TEST_P(RowsTest, WidthsAreThoseOfTheMigrations) {
  ExpectWidthsOfTheSchema<model::AuditLog>();
  ExpectWidthsOfTheSchema<model::Course>();
  ExpectWidthsOfTheSchema<model::Media>();
}

// Free texts too long, not UTF-8 or holding a NUL are stored fitted: by an
// insert and by a full save of the audit log, and with a course and its
// media, which the caller gets back as they read. Paths as long as their
// columns allow are stored exactly.
TEST_P(RowsTest, StoresKeepWhatTheColumnsHold) {
  model::AuditLog log{.UserID = 7};
  fill(log);
  ASSERT_FALSE(dao().SaveLog(log));
  auto page = dao().LogList({.Limit = 10});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->List.size(), 1u);
  expectKept(page->List[0], "inserted");

  model::AuditLog again = page->List[0];
  fill(again);
  ASSERT_FALSE(dao().SaveLog(again));
  page = dao().LogList({.Limit = 10});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->List.size(), 1u);
  expectKept(page->List[0], "saved over");

  model::Course course{.StartedAt = system_clock::now()};
  fill(course);
  model::Media media{.StartedAt = course.StartedAt};
  fill(media);
  course.Medias = {media, media};
  ASSERT_FALSE(dao().SaveCourse("", course));
  expectKept(course, "handed back");
  ASSERT_EQ(course.Medias.size(), 2u);
  for (const auto& m : course.Medias) expectKept(m, "handed back");

  auto stored = dao().RecordDetail(overflow(rows::Varchar(64)).kept);
  ASSERT_TRUE(stored) << stored.error().Message();
  expectKept(*stored, "read");
  ASSERT_EQ(stored->Medias.size(), 2u);
  for (const auto& m : stored->Medias) expectKept(m, "read");

  // The path a row holds is what the start-up catalogue compares.
  auto paths = dao().CoursePaths();
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->contains(longestPath(rows::Varchar(1024))));
}

// A path names a file only as it is: one that its column cannot hold so
// refuses the whole course, on either engine, and nothing is stored.
TEST_P(RowsTest, PathsAreStoredWholeOrNotAtAll) {
  const std::string too_long = longestPath(rows::Varchar(1024)) + "x";
  const std::string gbk = "/srv/ftp/\xb9\xcc/index.json";  // 固 in GBK
  const std::string nul("/srv/ftp/a\0b/a.mp4", 18);
  struct Case {
    std::string what;
    std::string model::Course::*course_path;
    std::string model::Media::*media_path;
    std::string value, error;
  };
  const Case cases[] = {
      {"meta path too long", &model::Course::JSONPath, nullptr, too_long,
       "courses.json_path of 1025 characters is longer than its 1024"},
      {"meta path in GBK", &model::Course::JSONPath, nullptr, gbk,
       "courses.json_path is not valid UTF-8"},
      {"media path too long", nullptr, &model::Media::Path, too_long,
       "medias.path of 1025 characters is longer than its 1024"},
      {"media path in GBK", nullptr, &model::Media::Path, gbk, "medias.path is not valid UTF-8"},
      {"cover with a NUL", nullptr, &model::Media::Cover, nul, "medias.cover holds a NUL"},
  };
  for (const auto& c : cases) {
    model::Course course{.SN = "p1", .JSONPath = "/srv/ftp/day/g/index.json"};
    course.Medias = {{.Path = "/srv/ftp/day/g/a.mp4"}, {.Path = "/srv/ftp/day/g/b.mp4"}};
    if (c.course_path != nullptr) course.*(c.course_path) = c.value;
    if (c.media_path != nullptr) course.Medias[1].*(c.media_path) = c.value;
    EXPECT_EQ(Dao::CheckCoursePaths(course).Message(), c.error) << c.what;
    const model::Course sent = course;
    EXPECT_EQ(dao().SaveCourse("", course).Message(), c.error) << c.what;
    // Handed back as it was sent.
    EXPECT_EQ(course.ID, 0) << c.what;
    EXPECT_TRUE(course.JSONPath == sent.JSONPath && course.Medias[1].Path == sent.Medias[1].Path &&
                course.Medias[1].Cover == sent.Medias[1].Cover)
        << c.what;
  }
  EXPECT_EQ(Count("courses"), 0);
  EXPECT_EQ(Count("medias"), 0);
}

// A meta file's path is looked up through an index that takes every path
// its column holds, 1,024 characters of four bytes, on either engine, and
// compared exactly (MySQL's collation takes all such characters as equal).
// A course in the recycle bin holds its path; a purged one no longer does.
TEST_P(RowsTest, TheLongestPathIsFoundThroughItsIndex) {
  const std::string longest = "/" + times("\U00020000", 1023);
  const std::string neighbour = "/" + times("\U00020000", 1022) + "\U00020001";
  ASSERT_EQ(longest.size(), 1u + 1023 * 4);
  model::Course course{.SN = "long", .JSONPath = longest, .StartedAt = system_clock::now()};
  ASSERT_FALSE(dao().SaveCourse("", course));
  auto held = [&](const std::string& path) {
    auto r = dao().CourseAtPath(path);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  EXPECT_TRUE(held(longest));
  EXPECT_FALSE(held(neighbour));
  ASSERT_FALSE(dao().DeleteCourse("long"));
  EXPECT_TRUE(held(longest));
  ASSERT_TRUE(
      engine().Exec("UPDATE courses SET deleted_at = ? WHERE sn = 'long'", {system_clock::now()}));
  EXPECT_FALSE(held(longest));

  // Read through the index among many rows, not by a scan.
  const std::string fill =
      mysql() ? "INSERT INTO courses (sn, json_path, started_at) "
                "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 20000) "
                "SELECT CONCAT('f', g), CONCAT('/ftp/day/g1_math_t', g, '/index.json'), NOW() "
                "FROM s"
              : "INSERT INTO courses (sn, json_path, started_at) "
                "SELECT 'f' || g, '/ftp/day/g1_math_t' || g || '/index.json', now() "
                "FROM generate_series(1, 20000) g";
  ASSERT_TRUE(
      engine().Exec(mysql() ? "SET SESSION max_recursive_iterations = 100000" : "SELECT 1"));
  ASSERT_TRUE(engine().Exec(fill));
  ASSERT_TRUE(engine().Exec(mysql() ? "ANALYZE TABLE courses" : "VACUUM ANALYZE courses"));
  EXPECT_TRUE(held("/ftp/day/g1_math_t777/index.json"));
  const std::string q(rows::CourseAtPathSql(mysql() ? platform::sql::Kind::kMySQL
                                                    : platform::sql::Kind::kPostgres));
  std::string plan, line;
  ASSERT_FALSE(engine().Query(mysql() ? "EXPLAIN FORMAT=JSON " + q : "EXPLAIN " + q, {longest},
                              {&line}, [&] { plan += line + "\n"; }));
  EXPECT_NE(plan.find(mysql() ? "idx_courses_json_path_md5" : "idx_courses_json_path"),
            std::string::npos)
      << plan;
}

QUARN_DB_ENGINES(RowsTest);

}  // namespace
}  // namespace internal::dao
