// Courses, media and uploads, on both engines.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "internal/dao/rows.h"
#include "platform/file/file.h"
#include "platform/sql/sql.h"
#include "platform/text.h"
#include "tests/support/log_capture.h"

namespace internal::dao {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using model::Course;
using model::Media;
using testing::DaoDbTest;

// 2024-09-29 00:00 in Shanghai, the zone the fixture pins.
const model::Time kDay = sys_days(2024y / 9 / 29) - 8h;

Course MakeCourse(const std::string& sn, int media_count = 0) {
  Course c{.SN = sn, .Name = "Course " + sn, .StartedAt = kDay + 9h};
  for (int i = 0; i < media_count; ++i) {
    c.Medias.push_back({.Channel = "ch" + std::to_string(i + 1),
                        .Path = "/ftp/" + sn + "/" + std::to_string(i + 1) + ".mp4",
                        .Size = 100 + i,
                        .Duration = 60,
                        .StartedAt = kDay + 9h + seconds(i)});
  }
  return c;
}

class CourseTest : public DaoDbTest {
 protected:
  Course Save(Course c) {
    EXPECT_FALSE(dao().SaveCourse("", c)) << c.SN;
    return c;
  }
  std::vector<std::string> Sns(const std::vector<Course>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.SN);
    return out;
  }
  int32_t State(const std::string& sn) {
    auto c = dao().RecordDetail(sn);
    EXPECT_TRUE(c) << sn;
    return c ? c->State : -1;
  }
};

TEST_P(CourseTest, SavedCourseReadsBackWithItsMediaToTheMillisecond) {
  Course c = MakeCourse("C1", 2);
  c.StartedAt = kDay + 9h + 123ms;
  c.Medias[1].StartedAt = kDay + 9h + 5s + 7ms;
  ASSERT_FALSE(dao().SaveCourse("", c));
  EXPECT_GT(c.ID, 0);
  ASSERT_EQ(c.Medias.size(), 2u);
  EXPECT_GT(c.Medias[0].ID, 0);
  EXPECT_EQ(c.Medias[0].CourseSN, "C1");

  auto got = dao().RecordDetail("C1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, c.ID);
  EXPECT_EQ(got->StartedAt, c.StartedAt);
  EXPECT_EQ(got->CreatedAt, c.CreatedAt);
  ASSERT_EQ(got->Medias.size(), 2u);
  EXPECT_EQ(got->Medias[1].StartedAt, c.Medias[1].StartedAt);
  EXPECT_EQ(got->Medias[1].Path, c.Medias[1].Path);
  EXPECT_EQ(got->Medias[1].Size, 101);

  // Saved again with its ids, it is written over, not added.
  c.Name = "renamed";
  c.Medias[0].Channel = "left";
  ASSERT_FALSE(dao().SaveCourse("", c));
  EXPECT_EQ(Count("courses"), 1);
  EXPECT_EQ(Count("medias"), 2);
  got = dao().RecordDetail("C1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->Medias.at(0).Channel, "left");

  // Deleted media are not loaded, and a deleted course is not found.
  ASSERT_TRUE(engine().Exec("UPDATE medias SET deleted_at = ? WHERE id = ?",
                            {system_clock::now(), c.Medias[0].ID}));
  got = dao().RecordDetail("C1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Medias.size(), 1u);
  EXPECT_EQ(got->Medias[0].ID, c.Medias[1].ID);
  auto listed = dao().MediaList("C1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(engine().Exec("UPDATE courses SET deleted_at = ?", {system_clock::now()}));
  EXPECT_TRUE(dao().RecordDetail("C1").error().Is(platform::sql::ErrRecordNotFound()));
}

TEST_P(CourseTest, SaveCourseIsAllOrNothing) {
  // Texts too long are stored cut, so rows that fail need a rule of their own.
  ASSERT_TRUE(engine().Exec(
      "ALTER TABLE courses ADD CONSTRAINT spoiled_course CHECK (name <> 'spoiled')", {}));
  ASSERT_TRUE(engine().Exec(
      "ALTER TABLE medias ADD CONSTRAINT spoiled_media CHECK (channel <> 'spoiled')", {}));
  struct Case {
    std::string what;
    std::function<void(Course&)> spoil;
  };
  const Case cases[] = {
      {"the course fails", [](Course& c) { c.Name = "spoiled"; }},
      {"its second media fails", [](Course& c) { c.Medias[1].Channel = "spoiled"; }},
  };
  for (const auto& k : cases) {
    Course c = MakeCourse("C1", 2);
    k.spoil(c);
    EXPECT_TRUE(dao().SaveCourse("", c)) << k.what;
    EXPECT_EQ(Count("courses"), 0) << k.what;
    EXPECT_EQ(Count("medias"), 0) << k.what;
    // The caller's record is left as it was.
    EXPECT_EQ(c.ID, 0) << k.what;
    EXPECT_EQ(c.Medias[0].ID, 0) << k.what;
  }
}

TEST_P(CourseTest, SaveCourseUnderARecordNumberTakesItsSpace) {
  auto number = dao().CreateRecord("T001", "Alice", "Maths", "Room 1", 42);
  ASSERT_TRUE(number);
  Course c = MakeCourse("C1");
  c.SpaceID = 5;
  c.SpaceName = "elsewhere";
  ASSERT_FALSE(dao().SaveCourse(*number, c));
  auto got = dao().RecordDetail("C1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SpaceID, 42);
  EXPECT_EQ(got->SpaceName, "Room 1");
  EXPECT_EQ(got->RecordSN, *number);
  std::optional<model::Time> used_at;
  ASSERT_FALSE(engine().First("SELECT used_at FROM records", {}, {&used_at}));
  EXPECT_EQ(used_at, c.StartedAt);

  // A number that names no record: no space; without a number the caller's stays.
  Course other = MakeCourse("C2");
  other.SpaceID = 5;
  ASSERT_FALSE(dao().SaveCourse("20000101000000", other));
  EXPECT_EQ(dao().RecordDetail("C2")->SpaceID, 0);
  Course plain = MakeCourse("C3");
  plain.SpaceID = 5;
  plain.SpaceName = "own";
  ASSERT_FALSE(dao().SaveCourse("", plain));
  EXPECT_EQ(dao().RecordDetail("C3")->SpaceName, "own");
  EXPECT_EQ(Count("records"), 1);
}

TEST_P(CourseTest, ListFiltersAndDayBounds) {
  struct Row {
    std::string sn, name, teacher, teacher_sn, space;
    int32_t state;
    model::Time started;
  };
  const Row rows[] = {
      {"c1", "Maths A", "Alice", "T001", "Room 1", 0, kDay},
      {"c2", "Physics", "Bob", "T002", "Room 2", 0, kDay + 24h - 1ms},
      {"c3", "Maths B", "Alice", "T001", "Lab", 0, kDay + 24h},
      // Inside the next day, though before 08:00: the end of the day in UTC.
      {"c4", "Chemistry", "Carol", "T003", "Room 1", 0, kDay + 24h + 7h + 59min},
      {"c5", "Binned", "Alice", "T001", "Room 1", 1, kDay + 12h},
  };
  for (const auto& r : rows) {
    Course c{.SN = r.sn,
             .Name = r.name,
             .TeacherSN = r.teacher_sn,
             .TeacherName = r.teacher,
             .State = r.state,
             .StartedAt = r.started,
             .SpaceName = r.space};
    Save(c);
  }
  struct Case {
    std::string what;
    CourseQuery req;
    bool show_all;
    std::string teacher_sn;
    std::vector<std::string> sns;
    int64_t total;
  };
  const Case cases[] = {
      {"the list, newest first", {}, true, "", {"c4", "c3", "c2", "c1"}, 4},
      {"the recycle bin", {.Del = 1}, true, "", {"c5"}, 1},
      {"course name part", {.CourseName = "Maths"}, true, "", {"c3", "c1"}, 2},
      {"teacher name part", {.TeacherName = "Bo"}, true, "", {"c2"}, 1},
      {"space name part", {.SpaceName = "Room"}, true, "", {"c4", "c2", "c1"}, 3},
      {"start from", {.TimeStart = "2024-09-29 23:00:00"}, true, "", {"c4", "c3", "c2"}, 3},
      {"end day ends at local midnight", {.TimeEnd = "2024-09-29"}, true, "", {"c2", "c1"}, 2},
      {"next end day", {.TimeEnd = "2024-09-30"}, true, "", {"c4", "c3", "c2", "c1"}, 4},
      {"own courses only", {}, false, "T001", {"c3", "c1"}, 2},
      {"every course with the right", {}, true, "T001", {"c4", "c3", "c2", "c1"}, 4},
      {"no number, no filter", {}, false, "", {"c4", "c3", "c2", "c1"}, 4},
      {"second page", {.Page = 1, .Limit = 3}, true, "", {"c1"}, 4},
  };
  for (const auto& c : cases) {
    auto page = dao().RecordList(c.req, c.show_all, 7, c.teacher_sn);
    ASSERT_TRUE(page) << c.what << ": " << page.error().Message();
    EXPECT_EQ(Sns(page->List), c.sns) << c.what;
    EXPECT_EQ(page->Total, c.total) << c.what;
  }

  // The end date is exactly YYYY-MM-DD and a real day.
  const std::pair<std::string, std::string> bad[] = {
      {"2024-13-01", "month out of range"},    {"2024-02-30", "day out of range"},
      {"2023-02-29", "day out of range"},      {"2024-9-29", "want YYYY-MM-DD"},
      {"2024-09-29 00:00", "want YYYY-MM-DD"}, {"2024-09-2x", "want YYYY-MM-DD"},
  };
  for (const auto& [text, why] : bad) {
    auto page = dao().RecordList({.TimeEnd = text}, true, 7, "");
    ASSERT_FALSE(page) << text;
    EXPECT_EQ(page.error().Message(),
              "parse time failed, err:parsing time \"" + text + "\": " + why);
  }
  EXPECT_TRUE(dao().RecordList({.TimeEnd = "2024-02-29"}, true, 7, ""));
}

// Totals are counted at most once per kListRecount, exact for the server's
// own writes; pages after the first start from where the one before ended.
TEST_P(CourseTest, ListTotalsAndDeepPagesStayRightAroundWrites) {
  std::vector<std::string> newest_first;
  for (int i = 0; i < 30; ++i) {
    Course c = MakeCourse("k" + std::to_string(i));
    c.TeacherSN = i % 3 == 0 ? "T1" : "T2";
    Save(c);
    newest_first.insert(newest_first.begin(), c.SN);
  }
  auto list = [&](int64_t page, int64_t limit, int32_t del = 0) {
    auto r = dao().RecordList(
        {.Del = del, .Page = static_cast<uint32_t>(page), .Limit = static_cast<uint32_t>(limit)},
        true, 7, "");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Page<Course>();
  };
  auto slice = [](const std::vector<std::string>& all, size_t from, size_t n) {
    std::vector<std::string> out;
    for (size_t i = from; i < all.size() && i < from + n; ++i) out.push_back(all[i]);
    return out;
  };
  // Each page against the same slice of all rows: jumped to (nothing read
  // before it), walked in turn (from where the page before ended), read
  // again, and one starting short of a known end.
  auto expectPages = [&](const std::string& what) {
    for (int64_t p : {3, 0, 1, 2, 4, 2, 4, 3}) {
      Page<Course> page = list(p, 7);
      EXPECT_EQ(Sns(page.List), slice(newest_first, static_cast<size_t>(p) * 7, 7))
          << what << ", page " << p;
      EXPECT_EQ(page.Total, static_cast<int64_t>(newest_first.size())) << what;
    }
    EXPECT_EQ(Sns(list(5, 6).List), slice(newest_first, 30, 6)) << what;
  };
  expectPages("as saved");

  // Own writes show at once: into the bin, out again, a new course, a purge.
  ASSERT_FALSE(dao().DeleteCourse("k28"));
  std::erase(newest_first, "k28");
  expectPages("one in the bin");
  EXPECT_EQ(list(0, 7, 1).Total, 1);
  ASSERT_FALSE(dao().BatchAction({"k28"}, 2));
  newest_first.insert(newest_first.begin() + 1, "k28");
  expectPages("back from the bin");
  Save(MakeCourse("k30"));
  newest_first.insert(newest_first.begin(), "k30");
  expectPages("a new course");
  ASSERT_FALSE(dao().BatchRemoveMedias({"k5", "k6"}));
  std::erase(newest_first, "k5");
  std::erase(newest_first, "k6");
  expectPages("two purged");
  EXPECT_EQ(list(0, 7, 1).Total, 0);

  // Another filter keeps a total of its own.
  auto teacher = dao().RecordList({}, false, 7, "T1");
  ASSERT_TRUE(teacher);
  EXPECT_EQ(teacher->Total, 9);

  // A change from outside shows once the total is counted again.
  ASSERT_TRUE(engine().Exec("UPDATE courses SET deleted_at = ? WHERE sn IN ('k3', 'k20')",
                            {system_clock::now()}));
  std::this_thread::sleep_for(Dao::kListRecount + 100ms);
  std::erase(newest_first, "k3");
  std::erase(newest_first, "k20");
  expectPages("two deleted outside");
  EXPECT_EQ(dao().RecordList({}, false, 7, "T1")->Total, 8);
}

// The page of the course list, its first and its keyset steps, is read in
// id order from an index on either engine, never sorted beyond its own rows:
// with many courses a sort of every match costs seconds. A step from a mark
// starts the index read at the mark's id; read down from the top instead, a
// deep step costs as much as skipping every row before it.
TEST_P(CourseTest, ListPagesAreReadInIdOrder) {
  const std::string fill =
      mysql() ? "INSERT INTO courses (sn, teacher_sn, state, started_at, deleted_at) "
                "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 20000) "
                "SELECT CONCAT('e', g), CONCAT('T', g % 40), IF(g % 10 = 0, 1, 0), NOW(), "
                "IF(g % 97 = 0, NOW(), NULL) FROM s"
              : "INSERT INTO courses (sn, teacher_sn, state, started_at, deleted_at) "
                "SELECT 'e' || g, 'T' || (g % 40), CASE WHEN g % 10 = 0 THEN 1 ELSE 0 END, now(), "
                "CASE WHEN g % 97 = 0 THEN now() END FROM generate_series(1, 20000) g";
  ASSERT_TRUE(
      engine().Exec(mysql() ? "SET SESSION max_recursive_iterations = 100000" : "SELECT 1"));
  ASSERT_TRUE(engine().Exec(fill));
  ASSERT_TRUE(engine().Exec(mysql() ? "ANALYZE TABLE courses" : "VACUUM ANALYZE courses"));

  struct Case {
    std::string what;
    int32_t state;
    std::string teacher_sn;
    std::optional<ListCache::Mark> mark;
    int64_t offset;
  };
  const Case cases[] = {
      {"first page", 0, "", std::nullopt, 0},
      {"recycle bin", 1, "", std::nullopt, 0},
      {"own courses", 0, "T3", std::nullopt, 0},
      {"deep page", 0, "", std::nullopt, 10000},
      {"step from a mark", 0, "", ListCache::Mark{400, 15000}, 400},
      {"step from a mark with rows to skip", 0, "", ListCache::Mark{400, 15000}, 440},
      {"own courses from a mark", 0, "T3", ListCache::Mark{40, 12000}, 40},
  };
  constexpr int64_t kLimit = 20;
  for (const auto& c : cases) {
    platform::sql::Where where;
    where.And(platform::sql::NotDeleted()).And("state = ?", {c.state});
    if (!c.teacher_sn.empty()) where.And("teacher_sn = ?", {c.teacher_sn});
    platform::sql::Args args;
    const platform::sql::Page page{.offset = c.offset, .limit = kLimit};
    const std::string q =
        rows::PageSql(rows::Table<Course>::Select(), "courses", where, page, c.mark, args);
    std::string plan, line;
    ASSERT_FALSE(engine().Query(mysql() ? "EXPLAIN FORMAT=JSON " + q : "EXPLAIN " + q, args,
                                {&line}, [&] { plan += line + "\n"; }))
        << c.what;
    bool bounded_by_mark = false;  // an index read that starts at the mark's id
    if (mysql()) {
      // Every read of the table, and every sort with the table it sorts.
      std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
        if (node.is_array()) {
          for (const auto& item : node) visit(item);
          return;
        }
        if (!node.is_object()) return;
        if (node.value("table_name", "") == "courses") {
          EXPECT_NE(node.value("access_type", ""), "ALL") << c.what << "\n" << plan;
          const auto parts = node.value("used_key_parts", nlohmann::json::array());
          if (node.value("access_type", "") == "range" &&
              std::find(parts.begin(), parts.end(), "id") != parts.end()) {
            bounded_by_mark = true;
          }
        }
        if (node.contains("filesort")) {
          // Only the page's own ids, a derived table under a LIMIT (its row
          // estimate counts what the LIMIT reads, not what it gives).
          const auto& sorted = node["filesort"]["table"];
          EXPECT_TRUE(sorted.value("table_name", "").starts_with("<")) << c.what << "\n" << plan;
        }
        for (const auto& [key, child] : node.items()) visit(child);
      };
      visit(nlohmann::json::parse(plan));
    } else {
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << c.what << "\n" << plan;
      std::istringstream lines(plan);
      for (std::string l; std::getline(lines, l);) {
        if (const auto at = l.find("Sort  (cost="); at != std::string::npos) {
          const auto rows = l.find("rows=", at);
          ASSERT_NE(rows, std::string::npos) << l;
          EXPECT_LE(std::stoll(l.substr(rows + 5)), kLimit) << c.what << "\n" << plan;
        }
        if (l.find("Index Cond:") != std::string::npos && l.find("id < ") != std::string::npos) {
          bounded_by_mark = true;
        }
      }
    }
    if (c.mark) {
      EXPECT_TRUE(bounded_by_mark) << c.what << "\n" << plan;
    }
  }
}

// "%", "_" and the escape characters of either engine, in every text filter
// that becomes a LIKE pattern: each matches only the names holding it.
TEST_P(CourseTest, TextFiltersTakeWildcardsAsThemselves) {
  const std::vector<std::string> names = {"100%", "a_b", "back\\slash", "bang!", "plain"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i);
    Save(Course{.SN = "c" + n, .Name = names[i], .TeacherName = names[i], .SpaceName = names[i]});
    ASSERT_FALSE(dao().CreateDevice({.Name = names[i], .IP = "10.0.0." + n, .DeviceID = n}));
    ASSERT_FALSE(dao().SaveLog({.UserID = static_cast<int64_t>(i), .Action = names[i]}));
  }
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"%", {"100%"}},
      {"_", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"!", {"bang!"}},
      {"0%", {"100%"}},
      {"a_", {"a_b"}},
      {"k\\s", {"back\\slash"}},
      {"g!", {"bang!"}},
      {"a%b", {}},
      {"a", {"a_b", "back\\slash", "bang!", "plain"}},
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& [part, want] : cases) {
    SCOPED_TRACE(part);
    for (auto req : {CourseQuery{.CourseName = part}, CourseQuery{.TeacherName = part},
                     CourseQuery{.SpaceName = part}}) {
      auto page = dao().RecordList(req, true, 7, "");
      ASSERT_TRUE(page) << page.error().Message();
      std::vector<std::string> got;
      for (const auto& c : page->List) got.push_back(c.Name);
      EXPECT_EQ(sorted(got), want);
    }
    auto devices = dao().DeviceList("", part, 0, 100);
    ASSERT_TRUE(devices) << devices.error().Message();
    std::vector<std::string> got;
    for (const auto& d : devices->List) got.push_back(d.Name);
    EXPECT_EQ(sorted(got), want);
    auto logs = dao().LogList({.Limit = 100, .Search = part});
    ASSERT_TRUE(logs) << logs.error().Message();
    got.clear();
    for (const auto& l : logs->List) got.push_back(l.Action);
    EXPECT_EQ(sorted(got), want);
  }
}

TEST_P(CourseTest, ListAndDetailLoadOnlyTheUsersUploads) {
  Course c = Save(MakeCourse("C1", 2));
  ASSERT_FALSE(
      dao().SaveUpload({.Fsid = "f1", .NetPath = "/a", .MediaID = c.Medias[0].ID, .UserId = 7}));
  ASSERT_FALSE(
      dao().SaveUpload({.Fsid = "f2", .NetPath = "/b", .MediaID = c.Medias[1].ID, .UserId = 8}));
  auto page = dao().RecordList({}, true, 7, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->List.size(), 1u);
  const auto& medias = page->List[0].Medias;
  ASSERT_EQ(medias.size(), 2u);
  ASSERT_EQ(medias[0].Uploads.size(), 1u);
  EXPECT_EQ(medias[0].Uploads[0].Fsid, "f1");
  EXPECT_TRUE(medias[1].Uploads.empty());

  auto detail = dao().RecordDetailWithUpload(8, "C1");
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->Medias[0].Uploads.empty());
  ASSERT_EQ(detail->Medias[1].Uploads.size(), 1u);
  EXPECT_EQ(detail->Medias[1].Uploads[0].NetPath, "/b");
  EXPECT_TRUE(dao().RecordDetail("C1")->Medias[1].Uploads.empty());
}

TEST_P(CourseTest, SaveUploadOverwritesTheUsersRowOfAMedia) {
  Course c = Save(MakeCourse("C1", 1));
  const int64_t media = c.Medias[0].ID;
  ASSERT_FALSE(dao().SaveUpload({.Fsid = "f1", .NetPath = "/a", .MediaID = media, .UserId = 7}));
  ASSERT_TRUE(engine().Exec("UPDATE uploads SET status = 5"));
  ASSERT_FALSE(dao().SaveUpload({.Fsid = "f2", .NetPath = "/b", .MediaID = media, .UserId = 7}));
  EXPECT_EQ(Count("uploads"), 1);
  std::string fsid, net_path;
  int64_t status = -1;
  ASSERT_FALSE(engine().First("SELECT fsid, net_path, status FROM uploads", {},
                              {&fsid, &net_path, &status}));
  EXPECT_EQ(fsid, "f2");
  EXPECT_EQ(net_path, "/b");
  EXPECT_EQ(status, 0);  // the column's default again
  ASSERT_FALSE(dao().SaveUpload({.Fsid = "f3", .MediaID = media, .UserId = 8}));
  EXPECT_EQ(Count("uploads"), 2);
}

TEST_P(CourseTest, ModifyCourseTakesOnlyEditableColumns) {
  Save(MakeCourse("C1"));
  const std::string odd = "O'Brien \"x\"; --";
  ASSERT_FALSE(dao().ModifyCourse("C1", {{"name", odd}, {"teacher_name", ""}, {"space_id", 9}}));
  auto got = dao().RecordDetail("C1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, odd);
  EXPECT_EQ(got->TeacherName, "");
  EXPECT_EQ(got->SpaceID, 9);
  EXPECT_GT(got->UpdatedAt, got->CreatedAt);

  for (const char* key : {"json_path", "sn", "deleted_at", "name = name, sn"}) {
    auto err = dao().ModifyCourse("C1", {{"name", "changed"}, {key, "x"}});
    ASSERT_TRUE(err) << key;
    EXPECT_EQ(err.Message(), std::string("modify course: column \"") + key + "\" cannot be edited");
  }
  EXPECT_EQ(dao().RecordDetail("C1")->Name, odd);
}

TEST_P(CourseTest, RecycleBinMoves) {
  for (const char* sn : {"a", "b", "c"}) Save(MakeCourse(sn));
  ASSERT_FALSE(dao().DeleteCourse("a"));
  EXPECT_EQ(State("a"), 1);
  ASSERT_FALSE(dao().BackCourse("a"));
  EXPECT_EQ(State("a"), 0);
  EXPECT_FALSE(dao().DeleteCourse("nonexistent"));

  ASSERT_FALSE(dao().BatchAction({"a", "b"}, 1));
  EXPECT_EQ(State("a"), 1);
  EXPECT_EQ(State("b"), 1);
  EXPECT_EQ(State("c"), 0);
  ASSERT_FALSE(dao().BatchAction({"a", "c"}, 4));
  EXPECT_EQ(State("a"), 1);
  EXPECT_EQ(State("c"), 0);
  ASSERT_FALSE(dao().BatchAction({"a", "b"}, 2));
  EXPECT_EQ(State("a"), 0);
  EXPECT_EQ(State("b"), 0);
}

// A purge removes exactly the directory of the stored meta file, and only
// while it lies below the root and holds that file; otherwise it removes
// nothing, says so, and the rows go all the same.
TEST_P(CourseTest, PurgeRemovesOnlyTheDirectoryThatHoldsTheMetaFile) {
  tests::support::LogCapture logs;
  const fs::path root = ftp_root();
  const fs::path outside = root.parent_path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.mp4") << "x";
  fs::create_directories(root / "2024");
  fs::create_directory_symlink(outside, root / "2024" / "link");
  std::ofstream(root / "top.mp4") << "x";
  std::ofstream(root / "2024" / "day.mp4") << "x";
  const fs::path lesson = root / "2024" / "a_b_c";
  auto quoted = [](const fs::path& p) { return platform::Quote(p.string()); };

  struct Case {
    std::string what;
    int32_t state;
    fs::path meta;  // the course's json_path
    bool make_lesson;
    std::vector<fs::path> stay;  // must exist afterwards
    fs::path gone;               // must not exist afterwards
    std::string left;            // the purge's log line; "" for none
  };
  const std::string below = " left on disk: not strictly below the upload root " + quoted(root);
  const Case cases[] = {
      {"in the bin, with its directory",
       1,
       lesson / "meta.json",
       true,
       {root / "2024" / "day.mp4"},
       lesson,
       ""},
      {"in the bin, directory gone",
       1,
       root / "2024" / "gone" / "meta.json",
       false,
       {root},
       "",
       ""},
      {"not in the bin", 0, lesson / "meta.json", true, {lesson / "1.mp4"}, "", ""},
      {"meta file directly in the root",
       1,
       root / "meta.json",
       false,
       {root / "top.mp4"},
       "",
       "lesson directory " + quoted(root) + below},
      // What a meta path cut inside a name left: its "directory" is an
      // ancestor of the lesson's, which holds no such file.
      {"meta file no longer in its directory",
       1,
       lesson / "me",
       true,
       {lesson / "meta.json", lesson / "1.mp4"},
       "",
       "lesson directory " + quoted(lesson) + " left on disk: it holds no meta file \"me\""},
      {"meta file's name is a directory",
       1,
       root / "2024" / "a_b_c",
       true,
       {lesson / "1.mp4", root / "2024" / "day.mp4"},
       "",
       "lesson directory " + quoted(root / "2024") +
           " left on disk: it holds no meta file \"a_b_c\""},
      {"lesson directory linked out of the tree",
       1,
       root / "2024" / "link" / "meta.json",
       false,
       {outside / "keep.mp4"},
       "",
       "lesson directory " + quoted(root / "2024" / "link") +
           " left on disk: a link or a file on the way"},
      {"outside the root",
       1,
       outside / "meta.json",
       false,
       {outside / "keep.mp4"},
       "",
       "lesson directory " + quoted(outside) + below},
      {"reached through \"..\"",
       1,
       root / "2024" / ".." / "2024" / "a_b_c" / "meta.json",
       true,
       {lesson / "1.mp4"},
       "",
       "lesson directory " + quoted(root / "2024" / ".." / "2024" / "a_b_c") +
           " left on disk: not a plain path below the upload root " + quoted(root)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sn = "p" + std::to_string(++n);
    if (c.make_lesson) {
      fs::create_directories(lesson);
      std::ofstream(lesson / "meta.json") << "{}";
      std::ofstream(lesson / "1.mp4") << "mp4";
    }
    Course course = MakeCourse(sn, 1);
    course.State = c.state;
    course.JSONPath = c.meta.string();
    Save(course);

    // Action 3 of a batch is the purge.
    const size_t lines = logs.Lines().size();
    platform::Error err = dao().BatchAction({sn}, 3);
    EXPECT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(Count("courses", "sn = '" + sn + "' AND deleted_at IS NULL"), 0) << c.what;
    EXPECT_EQ(Count("medias", "course_sn = '" + sn + "' AND deleted_at IS NULL"), 0) << c.what;
    for (const auto& p : c.stay) EXPECT_TRUE(fs::exists(p)) << c.what << ": " << p;
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(c.gone)) << c.what;
    }
    const auto now = logs.Lines();
    std::vector<std::string> purged(now.begin() + static_cast<std::ptrdiff_t>(lines), now.end());
    if (c.left.empty()) {
      EXPECT_TRUE(purged.empty()) << c.what << ": " << ::testing::PrintToString(purged);
    } else {
      ASSERT_EQ(purged.size(), 1u) << c.what << ": " << ::testing::PrintToString(purged);
      EXPECT_TRUE(purged[0].ends_with("level=warning msg=" +
                                      platform::Quote("purge of course " + sn + ": " + c.left)))
          << c.what << ": " << purged[0];
    }
  }
  for (std::string_view path : {"", "meta.json"}) {
    platform::Error err = dao().RemoveDirByChild(path);
    EXPECT_TRUE(err.Is(Dao::ErrLeftOnDisk())) << path << ": " << err.Message();
  }
}

// Of a list, what is its own to remove goes and what is not stays; every
// row goes. A removal that fails part way keeps the rows of the whole list.
TEST_P(CourseTest, PurgeOfAListRemovesWhatIsItsOwn) {
  const fs::path good = ftp_root() / "good";
  fs::create_directories(good);
  std::ofstream(good / "meta.json") << "{}";
  std::ofstream(ftp_root() / "top.mp4") << "x";
  Course a = MakeCourse("a", 1);
  a.State = 1;
  a.JSONPath = (good / "meta.json").string();
  Save(a);
  Course b = MakeCourse("b", 1);
  b.State = 1;
  b.JSONPath = (ftp_root() / "meta.json").string();
  Save(b);
  EXPECT_FALSE(dao().BatchRemoveMedias({"a", "b"}));
  EXPECT_EQ(Count("courses", "deleted_at IS NULL"), 0);
  EXPECT_EQ(Count("medias", "deleted_at IS NULL"), 0);
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(fs::exists(ftp_root() / "top.mp4"));

  // Two lessons of one directory purged together take it with them, the
  // cover they share included, and leave nothing to log.
  tests::support::LogCapture logs;
  const fs::path two = ftp_root() / "two";
  fs::create_directories(two);
  for (const char* f : {"a.json", "b.json", "a.mp4", "b.mp4", "c.jpg"}) std::ofstream(two / f) << f;
  for (const char* sn : {"a2", "b2"}) {
    Course c = MakeCourse(sn);
    c.State = 1;
    c.JSONPath = (two / (std::string(1, sn[0]) + ".json")).string();
    c.Medias = {{.Path = (two / (std::string(1, sn[0]) + ".mp4")).string(),
                 .Cover = (two / "c.jpg").string(),
                 .StartedAt = kDay}};
    Save(c);
  }
  EXPECT_FALSE(dao().BatchAction({"a2", "b2"}, 3));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_EQ(Count("courses", "deleted_at IS NULL"), 0);
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());

  // Nested deeper than a removal goes: the rows stay.
  const fs::path deep = ftp_root() / "deep";
  fs::path p = deep;
  for (int i = 0; i < platform::file::kMaxRemoveDepth; ++i) p /= "d";
  fs::create_directories(p);
  std::ofstream(deep / "meta.json") << "{}";
  Course c = MakeCourse("c", 1);
  c.State = 1;
  c.JSONPath = (deep / "meta.json").string();
  Save(c);
  platform::Error err = dao().RemoveMedias("c");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(Dao::ErrLeftOnDisk())) << err.Message();
  EXPECT_EQ(Count("courses", "deleted_at IS NULL"), 1);
  EXPECT_EQ(Count("medias", "deleted_at IS NULL"), 1);
  EXPECT_TRUE(fs::exists(deep / "meta.json"));
}

// Every lesson of a layout users leave, one purged: only its meta file and
// the files its rows name go (each a regular file below its directory, none
// another course's), then the directories that leaves empty. Its directory
// goes whole only where no other *.json lies below it.
TEST_P(CourseTest, APurgeRemovesOnlyItsOwnLesson) {
  tests::support::LogCapture logs;
  struct Lesson {
    std::string meta;                // relative to the case's directory
    std::vector<std::string> media;  // relative to the lesson's directory
    std::string cover;
  };
  struct Case {
    std::string what;
    std::vector<std::string> files;  // every file of the case
    std::vector<Lesson> lessons;     // catalogued; the first one is purged
    std::vector<std::string> gone;   // what the purge removes
    std::string other;               // the meta file that keeps the directory; "": none
  };
  const Case cases[] = {
      {"a meta file of its own in a folder of lessons",
       {"day/stray.json", "day/loose.mp4", "day/g_m_t_1/index.json", "day/g_m_t_1/a.mp4",
        "day/g_m_t_1/c.jpg", "day/g_m_t_2/index.json", "day/g_m_t_2/a.mp4"},
       {{"day/stray.json", {}, ""},
        {"day/g_m_t_1/index.json", {"a.mp4"}, "c.jpg"},
        {"day/g_m_t_2/index.json", {"a.mp4"}, ""}},
       {"day/stray.json"},
       "g_m_t_1/index.json"},
      // Copies of one lesson name the same cover; a name that is a meta file
      // is never a media of another.
      {"two meta files in one directory",
       {"l/a.json", "l/b.json", "l/a.mp4", "l/b.mp4", "l/c.jpg"},
       {{"l/a.json", {"a.mp4", "b.json"}, "c.jpg"}, {"l/b.json", {"b.mp4"}, "c.jpg"}},
       {"l/a.json", "l/a.mp4"},
       "b.json"},
      {"a catalogued lesson inside, own media in a sub-folder",
       {"o/index.json", "o/ch1/a.mp4", "o/ch1/a.jpg", "o/ch2/keep.mp4", "o/g_m_t_3/index.json",
        "o/g_m_t_3/a.mp4"},
       {{"o/index.json", {"ch1/a.mp4", "ch2/link.mp4"}, "ch1/a.jpg"},
        {"o/g_m_t_3/index.json", {"a.mp4"}, ""}},
       {"o/index.json", "o/ch1"},
       "g_m_t_3/index.json"},
      {"a lesson not catalogued deep inside",
       {"o/index.json", "o/a.mp4", "o/in/ner/x.json", "o/in/ner/x.mp4"},
       {{"o/index.json", {"a.mp4"}, ""}},
       {"o/index.json", "o/a.mp4"},
       "in/ner/x.json"},
      {"media in a sub-folder and no other meta file",
       {"l/index.json", "l/ch1/a.mp4", "l/ch1/a.jpg", "l/notes.txt"},
       {{"l/index.json", {"ch1/a.mp4"}, "ch1/a.jpg"}},
       {"l"},
       ""},
  };
  const fs::path outside = ftp_root().parent_path() / "outside.mp4";
  std::ofstream(outside) << "outside";
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = ftp_root() / ("case" + std::to_string(++n));
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << f;
    }
    // A media that is a link stays, and so does what it names.
    if (fs::exists(dir / "o" / "ch2")) fs::create_symlink(outside, dir / "o" / "ch2" / "link.mp4");
    std::vector<std::string> sns;
    for (const auto& l : c.lessons) {
      sns.push_back("s" + std::to_string(n) + "_" + std::to_string(sns.size()));
      Course course = MakeCourse(sns.back());
      course.JSONPath = (dir / l.meta).string();
      const fs::path lesson = (dir / l.meta).parent_path();
      for (const auto& m : l.media) {
        course.Medias.push_back({.Channel = "ch1",
                                 .Path = (lesson / m).string(),
                                 .Cover = l.cover.empty() ? "" : (lesson / l.cover).string(),
                                 .StartedAt = kDay});
      }
      course.State = 1;  // all in the bin: only the listed one goes
      Save(course);
    }

    const size_t lines = logs.Lines().size();
    ASSERT_FALSE(dao().BatchAction({sns[0]}, 3)) << c.what;
    EXPECT_EQ(Count("courses", "sn = '" + sns[0] + "' AND deleted_at IS NULL"), 0) << c.what;
    for (size_t i = 1; i < sns.size(); ++i) {
      EXPECT_EQ(State(sns[i]), 1) << c.what;
      EXPECT_EQ(Count("medias", "course_sn = '" + sns[i] + "' AND deleted_at IS NULL"),
                static_cast<int64_t>(c.lessons[i].media.size()))
          << c.what;
    }
    auto removed = [&](const std::string& f) {
      return std::any_of(c.gone.begin(), c.gone.end(),
                         [&](const std::string& g) { return f == g || f.starts_with(g + "/"); });
    };
    for (const auto& f : c.files) {
      if (removed(f)) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / f))) << c.what << ": " << f;
      } else {
        std::ifstream in(dir / f);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, f) << c.what;
      }
    }
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(dir / g)) << c.what << ": " << g;
    if (fs::exists(dir / "o" / "ch2")) {
      EXPECT_TRUE(fs::is_symlink(dir / "o" / "ch2" / "link.mp4"));
    }
    EXPECT_TRUE(fs::exists(outside));

    const auto now = logs.Lines();
    std::vector<std::string> purged(now.begin() + static_cast<std::ptrdiff_t>(lines), now.end());
    if (c.other.empty()) {
      EXPECT_TRUE(purged.empty()) << c.what << ": " << ::testing::PrintToString(purged);
      continue;
    }
    ASSERT_EQ(purged.size(), 1u) << c.what << ": " << ::testing::PrintToString(purged);
    const std::string lesson = (dir / c.lessons[0].meta).parent_path().string();
    EXPECT_TRUE(purged[0].ends_with(
        "level=warning msg=" +
        platform::Quote("purge of course " + sns[0] + ": lesson directory " +
                        platform::Quote(lesson) +
                        " left on disk but for the course's own files: it holds another meta "
                        "file " +
                        platform::Quote(c.other))))
        << c.what << ": " << purged[0];
  }
}

// Root without the powers that pass over file permissions, in this thread
// only (the purge runs in its caller's): a tree owned by another user is
// then as unreadable as it is to a server not run as root.
class WithoutFilePowers {
 public:
  WithoutFilePowers() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutFilePowers() { ::syscall(SYS_capset, &header_, saved_); }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// A tree that cannot be read, for any reason but a name missing or a link
// or a file on the way, fails the purge of the whole list before anything
// goes, and the same purge works once it can be read. A removal that fails
// part way keeps the rows too.
TEST_P(CourseTest, APurgeThatCannotReadTheTreeKeepsEveryRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  const fs::path root = ftp_root();
  const fs::path ok = root / "g_m_t_ok", day = root / "day", lesson = day / "g_m_t_1";
  struct Case {
    std::string what;
    fs::path locked;  // given to another user with that mode; empty: the root is moved away
    fs::perms mode;
    bool first;         // the error is the first course's, the readable one
    std::string error;  // after "purge of course <sn>: "
    bool ok_removed;    // the readable lesson went before the failure
  };
  using fs::perms;
  const Case cases[] = {
      {"the upload root not there",
       {},
       perms::none,
       true,
       "open " + root.string() + ": no such file or directory",
       false},
      {"the upload root", root, perms::owner_all, true,
       "open " + root.string() + ": permission denied", false},
      {"a directory on the way", day, perms::owner_all, false,
       "open " + day.string() + ": permission denied", false},
      {"the meta file", lesson, perms::owner_all | perms::others_read, false,
       "stat " + (lesson / "index.json").string() + ": permission denied", false},
      {"a folder of the lesson", lesson / "sub", perms::owner_all, false,
       "open " + (lesson / "sub").string() + ": permission denied", false},
      {"a file that cannot be removed", lesson,
       perms::owner_all | perms::others_read | perms::others_exec, false,
       "remove " + (lesson / "a.mp4").string() + ": permission denied", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    for (const fs::path& f : {ok / "index.json", ok / "a.mp4", lesson / "index.json",
                              lesson / "a.mp4", lesson / "sub" / "b.mp4"}) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "x";
    }
    std::vector<std::string> sns;
    for (const fs::path& meta : {ok / "index.json", lesson / "index.json"}) {
      sns.push_back("u" + std::to_string(n) + "_" + std::to_string(sns.size()));
      Course course = MakeCourse(sns.back(), 1);
      course.JSONPath = meta.string();
      course.Medias[0].Path = (meta.parent_path() / "a.mp4").string();
      course.State = 1;
      Save(course);
    }
    const fs::path moved = root.string() + ".away";
    if (c.locked.empty()) {
      fs::rename(root, moved);
    } else {
      ASSERT_EQ(::chown(c.locked.c_str(), 12345, 12345), 0) << c.what;
      fs::permissions(c.locked, c.mode);
    }
    platform::Error err;
    {
      WithoutFilePowers guard;
      ASSERT_TRUE(guard.ok()) << c.what;
      err = dao().BatchRemoveMedias(sns);
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_FALSE(err.Is(Dao::ErrLeftOnDisk())) << c.what;
    EXPECT_EQ(err.Message(), "purge of course " + sns[c.first ? 0 : 1] + ": " + c.error) << c.what;
    for (const auto& sn : sns) {
      EXPECT_EQ(Count("courses", "sn = '" + sn + "' AND deleted_at IS NULL"), 1) << c.what;
      EXPECT_EQ(Count("medias", "course_sn = '" + sn + "' AND deleted_at IS NULL"), 1) << c.what;
    }
    if (c.locked.empty()) {
      fs::rename(moved, root);
    } else {
      ASSERT_EQ(::chown(c.locked.c_str(), 0, 0), 0) << c.what;
      fs::permissions(c.locked, perms::owner_all | perms::group_read | perms::group_exec |
                                    perms::others_read | perms::others_exec);
    }
    EXPECT_NE(fs::exists(ok / "index.json"), c.ok_removed) << c.what;
    EXPECT_TRUE(fs::exists(lesson / "sub" / "b.mp4")) << c.what;

    // Readable again, the same purge works.
    ASSERT_FALSE(dao().BatchRemoveMedias(sns)) << c.what;
    EXPECT_EQ(Count("courses", "deleted_at IS NULL"), 0) << c.what;
    EXPECT_FALSE(fs::exists(ok)) << c.what;
    EXPECT_FALSE(fs::exists(lesson)) << c.what;
  }
}

TEST_P(CourseTest, DownloadNameOfACataloguedMedia) {
  Course c = MakeCourse("C1", 1);
  c.Grade = "G1";
  c.Name = "Maths";
  c.TeacherName = "Alice";
  c.Medias[0].StartedAt = kDay + 8h + 30min + 5s + 250ms;
  Save(c);
  Course bare = MakeCourse("C2", 1);
  bare.Name = "";
  Save(bare);

  auto name = dao().DownloadMedia("C1", "/ftp/C1/1.mp4");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "G1_Maths_Alice_ch1_2024-09-29T08:30:05");
  EXPECT_EQ(*dao().DownloadMedia("C2", "/ftp/C2/1.mp4"), "ch1_2024-09-29T09:00:00");

  struct Case {
    std::string sn, path, error;
  };
  const Case cases[] = {
      {"C1", "/ftp/C2/1.mp4", "media not found"},
      {"C1", "/FTP/C1/1.MP4", "media not found"},  // equal under MySQL's collation
      {"C1", "/ftp/C1/1.mp4 ", "media not found"},
      {"C9", "/ftp/C1/1.mp4", "record not found"},
  };
  for (const auto& k : cases) {
    auto got = dao().DownloadMedia(k.sn, k.path);
    ASSERT_FALSE(got) << k.path;
    EXPECT_EQ(got.error().Message(), k.error) << k.path;
  }
}

QUARN_DB_ENGINES(CourseTest);

}  // namespace
}  // namespace internal::dao
