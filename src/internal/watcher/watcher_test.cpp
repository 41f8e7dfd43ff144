// The file-ingest service on a real upload tree, storing into both engines.
#include "internal/watcher/watcher.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/model/model.h"
#include "internal/watcher/meta.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/sql/sql.h"
#include "platform/taskqueue/taskqueue.h"
#include "platform/text.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/db/db.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/wait.h"
#include "tests/support/zone.h"
#include "tools/recorddevice/mapper.h"

namespace internal::watcher {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::redis::testing;
using namespace std::chrono;
using model::Course;
using nlohmann::json;

constexpr char kUserMd5[] = "21232f297a57a5a743894a0e4a801fc3";
constexpr char kPassMd5[] = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// 2024-03-01 08:00:00 in Shanghai.
const model::Time kMarch1At8 = sys_days(2024y / 3 / 1);

// One channel of a meta file: its name, cover and (name, duration) files.
struct Channel {
  std::string name;
  std::string cover;
  std::vector<std::pair<std::string, int64_t>> files;
};

std::string Meta(const std::string& creation, const std::vector<Channel>& channels,
                 const std::string& media_start = "2024-03-01 08:00:01:000") {
  json list = json::array();
  for (const auto& c : channels) {
    json subs = json::array();
    int index = 0;
    for (const auto& [name, duration] : c.files) {
      subs.push_back({{"subIndex", index++},
                      {"name", name},
                      {"size", 1000 + duration},
                      {"duration", duration},
                      {"startTime", media_start},
                      {"endTime", "2024-03-01 09:00:00:000"},
                      {"recPath", "/mnt/rec"}});
    }
    list.push_back({{"channel", 1},
                    {"channelName", c.name},
                    {"streamType", "main"},
                    {"cameraType", 2},
                    {"previewImageName", c.cover},
                    {"subFileList", subs}});
  }
  return json{{"metaFile", "ignored.json"},
              {"recordId", "r-1"},
              {"liveId", "live-9"},
              {"creationTime", creation},
              {"fileList", list},
              {"extendInfo", {{"ftpServerAddr", "10.0.0.1"}, {"ftpServerDir", "/"}}}}
      .dump();
}

std::string SimpleMeta() { return Meta("2024-03-01 08:00:00:250", {{"ch1", "", {{"a.mp4", 60}}}}); }

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

bool WaitFor(const std::function<bool()>& done, milliseconds timeout = 20s) {
  return tests::support::WaitUntil(done, timeout);
}

class WatcherTest : public tests::support::db::DbTest {
 protected:
  WatcherTest() : dir_("watcher_") {}

  // Times are read in Shanghai whatever the host's zone.
  tests::support::ScopedZone zone_{"UTC"};

  void SetUp() override {
    DbTest::SetUp();
    root_ = dir_.path() / "ftp";
    fs::create_directories(root_);
    pool_ = std::make_shared<platform::redis::Pool>(rt::ServerOptions());
    prefix_ = rt::UniquePrefix("watcher");
    auto queue = std::make_shared<platform::taskqueue::Client>(pool_, prefix_);
    dao_ = std::make_shared<dao::Dao>(engine(), pool_, queue, root_);
    helper_ = std::make_shared<helper::Helper>(dao_, helper::HelperOptions{.mapper = &mapper_});
  }

  void TearDown() override {
    watcher_.reset();
    if (HasFailure()) {
      for (const auto& line : logs_.Lines()) std::cerr << line << "\n";
    }
    helper_.reset();
    dao_.reset();
    rt::DeleteKeys(*pool_, prefix_);
    DbTest::TearDown();
  }

  void Start(milliseconds settle = 40ms) { Start(FileWatcher::Options{.settle = settle}); }
  void Start(FileWatcher::Options options) {
    options.root = root_;
    watcher_ = std::make_unique<FileWatcher>(helper_, options);
    ASSERT_TRUE(watcher_->Init());
    watcher_->Run();
    ASSERT_TRUE(watcher_->WaitRegistered(10s));
  }
  // The Dao and Helper through another engine (a proxy's).
  void Reconnect(tools::db::Engine db) {
    dao_ = std::make_shared<dao::Dao>(
        std::move(db), pool_, std::make_shared<platform::taskqueue::Client>(pool_, prefix_), root_);
    helper_ = std::make_shared<helper::Helper>(dao_, helper::HelperOptions{.mapper = &mapper_});
  }
  // The Dao and Helper through a proxy to the database, which the test can
  // cut; none when it cannot be had.
  std::unique_ptr<tests::support::TcpProxy> ThroughProxy() {
    auto proxy = std::make_unique<tests::support::TcpProxy>(database().server().host,
                                                            database().server().port);
    platform::sql::Options o = database().Options();
    o.port = proxy->port();
    auto db = proxy->port() != 0 ? platform::sql::Db::Open(o) : platform::Fail("no proxy");
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return nullptr;
    Reconnect(tools::db::Engine(std::move(*db), database().Config(), GetParam()));
    return proxy;
  }

  // Every stored course with its media, by meta-file path.
  std::map<std::string, Course> Courses() {
    std::vector<std::string> sns;
    std::string sn;
    EXPECT_FALSE(engine().Query("SELECT sn FROM courses ORDER BY id", {}, {&sn},
                                [&] { sns.push_back(sn); }));
    std::map<std::string, Course> out;
    for (const auto& s : sns) {
      auto c = dao_->RecordDetail(s);
      EXPECT_TRUE(c) << s;
      if (!c) continue;
      EXPECT_FALSE(out.contains(c->JSONPath)) << "catalogued twice: " << c->JSONPath;
      out[c->JSONPath] = *c;
    }
    return out;
  }
  int64_t CourseCount() {
    int64_t n = -1;
    EXPECT_FALSE(engine().First("SELECT COUNT(*) FROM courses", {}, {&n}));
    return n;
  }
  // Rows of every state, deleted ones too, per meta-file path.
  std::map<std::string, int> Rows() {
    std::map<std::string, int> out;
    std::string path;
    EXPECT_FALSE(
        engine().Query("SELECT json_path FROM courses", {}, {&path}, [&] { ++out[path]; }));
    return out;
  }
  // Log lines that end in message, at that level.
  size_t Count(std::string_view level, std::string_view message) const {
    const std::string tail = fmt::format("level={} msg={}", level, platform::Quote(message));
    size_t n = 0;
    for (const auto& line : logs_.Lines()) n += line.ends_with(tail);
    return n;
  }
  // Waits until the course of path is stored, then until nothing is in
  // flight, so that the lessons written before it have been dealt with too.
  void Settle(const fs::path& control) {
    ASSERT_TRUE(WaitFor([&] {
      int64_t n = 0;
      (void)engine().First("SELECT COUNT(*) FROM courses WHERE json_path = ?", {control.string()},
                           {&n});
      return n > 0;
    })) << control;
    ASSERT_TRUE(watcher_->WaitIdle(20s));
  }

  // A whole log line's level and message.
  bool Logged(std::string_view level, std::string_view message) const {
    const std::string tail = fmt::format("level={} msg={}", level, platform::Quote(message));
    for (const auto& line : logs_.Lines()) {
      if (line.ends_with(tail)) return true;
    }
    return false;
  }

  tests::support::LogCapture logs_;
  tests::support::TempDir dir_;
  fs::path root_;
  std::string prefix_;
  std::shared_ptr<platform::redis::Pool> pool_;
  tools::recorddevice::Mapper mapper_;
  std::shared_ptr<dao::Dao> dao_;
  std::shared_ptr<helper::Helper> helper_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_P(WatcherTest, LessonNamesDurationsAndSpace) {
  tests::fakes::FakeRecorder recorder;
  recorder.AcceptLogin(kUserMd5, kPassMd5, "tok-1");
  recorder.Answer("/sdk/GetCourseConfig", 1, "", json{{"classRoom", "Room 101"}});
  ASSERT_FALSE(dao_->CreateDevice({.Name = "r1",
                                   .IP = recorder.Address(),
                                   .Position = "East wing",
                                   .DeviceID = "777",
                                   .Username = kUserMd5,
                                   .Password = kPassMd5}));
  fs::create_directories(root_ / "day");
  Start();

  struct Case {
    std::string dir;
    std::string grade, name, teacher, teacher_sn, device, space;
  };
  const Case cases[] = {
      {"g1_math_teacherA_T001_12345", "g1", "math", "teacherA", "T001", "12345", ""},
      {"g1_math_teacherA_T001_12345_x", "g1", "math", "teacherA", "T001", "12345", ""},
      {"g2_art_teacherB_T002", "g2", "art", "teacherB", "T002", "", ""},
      {"555_b_c", "", "", "", "", "555", ""},
      {"two_parts", "", "", "", "", "", ""},
      {"g3_music_teacherC_T003_777", "g3", "music", "teacherC", "T003", "777", "Room 101"},
  };
  const std::string meta = Meta(
      "2024-03-01 08:00:00:250",
      {{"teacher", "t.jpg", {{"t1.mp4", 10}, {"t2.mp4", 20}}}, {"student", "", {{"s1.mp4", 25}}}});
  for (const auto& c : cases) WriteFile(root_ / "day" / c.dir / "index.json", meta);
  Settle(root_ / "day" / cases[5].dir / "index.json");

  auto courses = Courses();
  ASSERT_EQ(courses.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const fs::path lesson = root_ / "day" / c.dir;
    auto it = courses.find((lesson / "index.json").string());
    ASSERT_NE(it, courses.end());
    const Course& got = it->second;
    EXPECT_EQ(got.Grade, c.grade);
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.TeacherName, c.teacher);
    EXPECT_EQ(got.TeacherSN, c.teacher_sn);
    EXPECT_EQ(got.DeviceID, c.device);
    EXPECT_EQ(got.SpaceName, c.space);
    EXPECT_EQ(got.RecordSN, "");
    EXPECT_EQ(got.LiveID, "live-9");
    EXPECT_EQ(got.StartedAt, kMarch1At8 + 250ms);
    EXPECT_EQ(got.State, 0);
    EXPECT_EQ(got.Duration, 30);
    EXPECT_EQ(got.MediaDuration, 55);
    EXPECT_EQ(got.MediasCount, 3);
    ASSERT_EQ(got.Medias.size(), 3u);
    std::map<std::string, model::Media> media;
    for (const auto& m : got.Medias) media[m.Path] = m;
    const auto& t1 = media[(lesson / "t1.mp4").string()];
    EXPECT_EQ(t1.CourseSN, got.SN);
    EXPECT_EQ(t1.Channel, "teacher");
    EXPECT_EQ(t1.Cover, (lesson / "t.jpg").string());
    EXPECT_EQ(t1.Size, 1010);
    EXPECT_EQ(t1.Duration, 10);
    EXPECT_EQ(t1.Status, 1);
    EXPECT_EQ(t1.StartedAt, kMarch1At8 + 1s);
    const auto& s1 = media[(lesson / "s1.mp4").string()];
    EXPECT_EQ(s1.Channel, "student");
    EXPECT_EQ(s1.Cover, "");
  }
  EXPECT_TRUE(Logged("warning", "invalid file name:two_parts"));
  // No device row for 12345: stored without a space, the failure logged.
  EXPECT_TRUE(Logged("error", "get space error:获取设备失败：record not found"));
}

// A lesson is catalogued with its paths as they are on disk, or not at all:
// a lesson directory, media or cover named in GBK leaves it uncatalogued,
// logged once with its directory and left on disk. Free texts of the meta
// file too long, in GBK or holding NULs are stored fitted. Restarts change
// neither.
TEST_P(WatcherTest, PathsAreStoredExactAndFreeTextsFitted) {
  const std::string gbk = "\xb9\xcc";  // 固 in GBK
  auto meta = [&](std::string_view media, std::string_view cover) {
    std::string m = Meta("2024-03-01 08:00:00:250", {{"CHANNEL", "COVER", {{"MEDIA", 60}}}});
    auto put = [&](std::string_view from, std::string_view to) {
      m.replace(m.find(from), from.size(), to);
    };
    put("live-9", "live\\u0000-" + std::string(5000, '9'));
    put("CHANNEL", "ch" + gbk + "\\u00001");
    put("MEDIA", media);
    put("COVER", cover);
    return m;
  };
  struct Lesson {
    fs::path dir;
    std::string media, cover;
    std::string refusal;  // "" for a lesson that is catalogued
  };
  const fs::path day = root_ / "day";
  const Lesson lessons[] = {
      {day / ("g1_" + gbk + "_王老师_T1_9"), "a.mp4", "c.jpg",
       "courses.json_path is not valid UTF-8"},
      {day / "media_in_gbk", gbk + ".mp4", "c.jpg", "medias.path is not valid UTF-8"},
      {day / "cover_in_gbk", "a.mp4", gbk + ".jpg", "medias.cover is not valid UTF-8"},
      {day / "g1_课_王老师_T1_9", "a.mp4", "c.jpg", ""},
  };
  fs::create_directories(day);
  Start();
  for (const auto& l : lessons) {
    WriteFile(l.dir / l.media, "mp4");
    WriteFile(l.dir / l.cover, "jpg");
    WriteFile(l.dir / "index.json", meta(l.media, l.cover));
  }
  const fs::path good = lessons[3].dir / "index.json";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    if (start == 0) {
      Settle(good);
    } else {
      watcher_.reset();
      Start();
      ASSERT_TRUE(watcher_->WaitReconciled(20s));
      ASSERT_TRUE(watcher_->WaitIdle(20s));
    }
    auto courses = Courses();
    ASSERT_EQ(courses.size(), 1u);
    const Course& got = courses.begin()->second;
    EXPECT_EQ(got.JSONPath, good.string());
    EXPECT_EQ(got.LiveID, "live-" + std::string(250, '9'));
    EXPECT_EQ(got.Grade, "g1");
    EXPECT_EQ(got.Name, "课");
    EXPECT_EQ(got.TeacherName, "王老师");
    ASSERT_EQ(got.Medias.size(), 1u);
    EXPECT_EQ(got.Medias[0].Channel,
              "ch\uFFFD\uFFFD"
              "1");
    EXPECT_EQ(got.Medias[0].Path, (lessons[3].dir / "a.mp4").string());
    EXPECT_EQ(got.Medias[0].Cover, (lessons[3].dir / "c.jpg").string());
    // Each refusal once per start: a lesson no row holds is looked at again
    // when the server starts, as any.
    for (const auto& l : lessons) {
      if (l.refusal.empty()) continue;
      EXPECT_EQ(
          Count("warning", "parse file error:lesson directory " + platform::Quote(l.dir.string()) +
                               " is not catalogued: " + l.refusal),
          static_cast<size_t>(start + 1))
          << l.refusal;
      for (const auto& name : {std::string("index.json"), l.media, l.cover}) {
        EXPECT_TRUE(fs::exists(l.dir / name)) << l.refusal << ": " << name;
      }
    }
  }
}

TEST_P(WatcherTest, StartTimesAreReadInShanghai) {
  Start();
  struct Case {
    std::string creation;
    std::string media_start;
    std::optional<model::Time> started;  // nullopt: not catalogued
  };
  const Case cases[] = {
      {"2024-03-01 08:00:00:250", "2024-03-01 08:00:01:000", kMarch1At8 + 250ms},
      {"2024-12-31 23:59:59:999", "2024-03-01 08:00:01:000",
       sys_days(2024y / 12 / 31) + 15h + 59min + 59s + 999ms},
      {"2024-01-01 00:00:00:000", "2024-03-01 08:00:01:000", sys_days(2023y / 12 / 31) + 16h},
      {"2024-03-01 08:00:00", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-03-01 08:00:00:25", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-03-01 08:00:00:2500", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-3-01 08:00:00:250", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-02-30 08:00:00:250", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-03-01T08:00:00:250", "2024-03-01 08:00:01:000", std::nullopt},
      {"", "2024-03-01 08:00:01:000", std::nullopt},
      {"2024-03-01 08:00:00:250", "2024-03-01 08:00:01", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    WriteFile(root_ / "day" / ("lesson" + std::to_string(i)) / "index.json",
              Meta(cases[i].creation, {{"ch1", "", {{"a.mp4", 60}}}}, cases[i].media_start));
  }
  fs::path control = root_ / "day" / "control" / "index.json";
  WriteFile(control, SimpleMeta());
  Settle(control);

  auto courses = Courses();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].creation + " / " + cases[i].media_start);
    auto it =
        courses.find((root_ / "day" / ("lesson" + std::to_string(i)) / "index.json").string());
    if (!cases[i].started) {
      EXPECT_EQ(it, courses.end());
      continue;
    }
    ASSERT_NE(it, courses.end());
    EXPECT_EQ(it->second.StartedAt, *cases[i].started);
  }
  EXPECT_TRUE(Logged("warning",
                     "parse file error:parse time error: parsing time \"2024-03-01 08:00.00\" as "
                     "\"2006-01-02 15:04:05.000\": cannot parse"));
  EXPECT_TRUE(Logged("warning",
                     "parse file error:parse media time error: parsing time \"2024-03-01 "
                     "08:00.01\" as \"2006-01-02 15:04:05.000\": cannot parse"));
}

TEST_P(WatcherTest, MetaFilesOfTheTreeAndThoseThatArriveAreCatalogued) {
  const fs::path old_dir = root_ / "old";
  WriteFile(old_dir / "present" / "index.json", SimpleMeta());
  fs::create_directories(old_dir / "later");
  Start();

  // A meta file at the root has no lesson directory.
  WriteFile(root_ / "stray.json", SimpleMeta());
  // Other files are no meta files.
  WriteFile(old_dir / "later" / "index.txt", SimpleMeta());
  // A whole lesson moved in at once: its meta file was there before its
  // directory was watched, and no event will name it.
  const fs::path outside = dir_.path() / "staging" / "day" / "moved";
  WriteFile(outside / "index.json", SimpleMeta());
  fs::rename(dir_.path() / "staging", root_ / "staging");
  // New directories whose meta files race their directory's registration:
  // some are written before the watch, some after it but before the walk,
  // some after both.
  for (int i = 0; i < 20; ++i) {
    WriteFile(root_ / "fresh" / std::to_string(i) / "index.json", SimpleMeta());
  }
  const std::string simple = SimpleMeta();
  fs::create_directories(root_ / "many" / "lesson");
  for (int i = 0; i < 200; ++i) {
    std::ofstream(root_ / "many" / "lesson" / (std::to_string(i) + ".json")) << simple;
  }
  const fs::path later = old_dir / "later" / "index.json";
  WriteFile(later, SimpleMeta());
  Settle(later);
  ASSERT_TRUE(WaitFor([&] { return CourseCount() >= 223; }));
  ASSERT_TRUE(watcher_->WaitIdle(20s));

  auto courses = Courses();
  EXPECT_TRUE(courses.contains(later.string()));
  EXPECT_TRUE(courses.contains((root_ / "staging" / "day" / "moved" / "index.json").string()));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(courses.contains((root_ / "fresh" / std::to_string(i) / "index.json").string()))
        << i;
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(
        courses.contains((root_ / "many" / "lesson" / (std::to_string(i) + ".json")).string()))
        << i;
  }
  // There at start and in no row: taken by the start-up catalogue.
  EXPECT_TRUE(courses.contains((old_dir / "present" / "index.json").string()));
  EXPECT_FALSE(courses.contains((root_ / "stray.json").string()));
  std::string parts = (root_ / "stray.json").string();
  std::replace(parts.begin(), parts.end(), '/', ' ');
  EXPECT_TRUE(Logged("warning", "invalid file name: [" + parts + "]"));
  EXPECT_EQ(CourseCount(), 223);

  // A file renamed over a catalogued meta file is that lesson again (its
  // directory, named as no lesson directory is, is still watched).
  WriteFile(old_dir / "present" / "upload.tmp", SimpleMeta());
  fs::rename(old_dir / "present" / "upload.tmp", old_dir / "present" / "index.json");
  EXPECT_TRUE(WaitFor([&] {
    return Count("info", "file watcher: " + (old_dir / "present" / "index.json").string() +
                             " is catalogued already, not stored again") == 1;
  }));
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  EXPECT_EQ(CourseCount(), 223);
}

TEST_P(WatcherTest, FileWrittenInBurstsIsCataloguedOnceAndComplete) {
  fs::create_directories(root_ / "day" / "burst");
  Start(300ms);
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < 40; ++i) files.emplace_back("part" + std::to_string(i) + ".mp4", 5);
  const std::string meta = Meta("2024-03-01 08:00:00:250", {{"ch1", "", files}});
  const fs::path path = root_ / "day" / "burst" / "index.json";
  {
    std::ofstream out(path);
    // Pauses shorter than the settle interval: the size never holds still
    // over one pass until the last byte is written.
    for (size_t at = 0; at < meta.size(); at += meta.size() / 20 + 1) {
      out << meta.substr(at, meta.size() / 20 + 1) << std::flush;
      std::this_thread::sleep_for(20ms);
    }
  }
  Settle(path);
  auto courses = Courses();
  ASSERT_EQ(courses.size(), 1u);
  EXPECT_EQ(courses.begin()->second.MediasCount, 40);
  EXPECT_EQ(courses.begin()->second.Medias.size(), 40u);
  EXPECT_FALSE(logs_.Contains("unmarshal json error:"));
}

TEST_P(WatcherTest, NamesThatLeaveTheLessonDirectoryRefuseTheLesson) {
  Start();
  struct Case {
    std::string media, cover, error;
  };
  const Case cases[] = {
      {"/etc/passwd", "", R"(invalid media name: "/etc/passwd")"},
      {"../../outside.mp4", "", R"(invalid media name: "../../outside.mp4")"},
      {"sub/../../x.mp4", "", R"(invalid media name: "sub/../../x.mp4")"},
      {std::string("a\0b.mp4", 7), "", R"(invalid media name: "a\x00b.mp4")"},
      {"a.mp4", "../cover.jpg", R"(invalid cover name: "../cover.jpg")"},
      {"a.mp4", "/tmp/cover.jpg", R"(invalid cover name: "/tmp/cover.jpg")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    WriteFile(root_ / "day" / ("bad" + std::to_string(i)) / "index.json",
              Meta("2024-03-01 08:00:00:250", {{"ch1", cases[i].cover, {{cases[i].media, 60}}}}));
  }
  // Names inside the lesson directory, sub-directories included, are fine.
  const fs::path good = root_ / "day" / "good" / "index.json";
  WriteFile(good, Meta("2024-03-01 08:00:00:250", {{"ch1", "c/x..y.jpg", {{"ch1/a..b.mp4", 60}}}}));
  Settle(good);

  auto courses = Courses();
  EXPECT_EQ(courses.size(), 1u);
  ASSERT_TRUE(courses.contains(good.string()));
  EXPECT_EQ(courses[good.string()].Medias.at(0).Path,
            (root_ / "day" / "good" / "ch1/a..b.mp4").string());
  for (const auto& c : cases) {
    EXPECT_TRUE(Logged("warning", "parse file error:" + c.error)) << c.error;
  }
}

// At start, the meta files of the tree that no row holds are catalogued; a
// row in the recycle bin, or deleted, holds its lesson for good.
TEST_P(WatcherTest, StartCataloguesWhatTheRowsLack) {
  const fs::path day = root_ / "day";
  std::map<std::string, int32_t> held = {{"kept", 0}, {"binned", 1}, {"purged", 0}};
  for (const auto& [name, state] : held) {
    const fs::path meta = day / name / "index.json";
    WriteFile(meta, SimpleMeta());
    Course c{.SN = "held-" + name, .JSONPath = meta.string(), .State = state};
    ASSERT_FALSE(dao_->SaveCourse("", c));
  }
  ASSERT_TRUE(engine().Exec("UPDATE courses SET deleted_at = ? WHERE sn = ?",
                            {system_clock::now(), "held-purged"}));
  std::vector<fs::path> missing;
  for (int i = 0; i < 30; ++i) {
    missing.push_back(day / ("lost" + std::to_string(i)) / "index.json");
    WriteFile(missing.back(), SimpleMeta());
  }
  WriteFile(day / "broken" / "index.json", "{\"liveId\": }");
  // Two starts, as after a crash and a restart: the second finds nothing to do.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Start();
    ASSERT_TRUE(watcher_->WaitReconciled(20s));
    ASSERT_TRUE(watcher_->WaitIdle(20s));
    auto rows = Rows();
    for (const auto& [name, state] : held) EXPECT_EQ(rows[(day / name / "index.json").string()], 1);
    for (const auto& m : missing) EXPECT_EQ(rows[m.string()], 1) << m;
    EXPECT_EQ(rows.size(), held.size() + missing.size());
    watcher_.reset();
  }
  // A bad file is logged at each start, and not looked at in between.
  EXPECT_EQ(Count("error", "unmarshal json error:json: syntax error at offset 11"), 2u);
  EXPECT_TRUE(Logged("info", "file watcher: 31 meta files not catalogued yet"));
  EXPECT_TRUE(Logged("info", "file watcher: 1 meta files not catalogued yet"));
}

// A meta file that ends early is looked at again when it is written to or
// closed, and reported only once its writer has closed it.
TEST_P(WatcherTest, MetaFilesThatEndEarlyWaitForTheirWriter) {
  auto path = [&](const char* lesson) { return root_ / "day" / lesson / "index.json"; };
  // Watched before their files come, so that every write and close is seen.
  for (const char* lesson : {"held", "touched", "cut"}) {
    fs::create_directories(path(lesson).parent_path());
  }
  Start();
  const std::string meta = SimpleMeta();
  auto open_new = [&](const char* lesson) {
    return ::open(path(lesson).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  };
  auto write_all = [](int fd, std::string_view data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  // Created empty and held open, as an upload that stalls before its first bytes.
  int held = open_new("held");
  // Created empty and closed, then written again.
  ::close(open_new("touched"));
  // Cut short and closed: bad until it is written again.
  int cut = open_new("cut");
  write_all(cut, meta.substr(0, meta.size() / 2));
  ::close(cut);
  std::this_thread::sleep_for(3s);

  write_all(held, meta);
  ::close(held);
  int touched = ::open(path("touched").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  write_all(touched, meta);
  ::close(touched);
  Settle(path("held"));
  Settle(path("touched"));
  auto rows = Rows();
  EXPECT_EQ(rows[path("held").string()], 1);
  EXPECT_EQ(rows[path("touched").string()], 1);
  EXPECT_EQ(rows.count(path("cut").string()), 0u);
  EXPECT_EQ(Count("error", "unmarshal json error:unexpected end of JSON input"), 2u);
  EXPECT_EQ(
      Count("warning", "parse file error:parse meta file error: unexpected end of JSON input"), 2u);

  cut = ::open(path("cut").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  write_all(cut, meta.substr(meta.size() / 2));
  ::close(cut);
  Settle(path("cut"));
  // Its closes came after it had been read whole: nothing more.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  rows = Rows();
  EXPECT_EQ(rows[path("cut").string()], 1);
  EXPECT_EQ(rows[path("held").string()], 1);
  EXPECT_EQ(rows[path("touched").string()], 1);
  EXPECT_EQ(rows.size(), 3u);
}

// A meta file refused for how it ended or for what it held is read again
// when a whole one is renamed over it (upload-then-rename servers, an
// operator's fix), whether its writer still holds it or not.
TEST_P(WatcherTest, RefusedMetaFilesReplacedByARenameAreCatalogued) {
  auto path = [&](const std::string& lesson) { return root_ / "day" / lesson / "index.json"; };
  const std::string meta = SimpleMeta();
  struct Case {
    std::string lesson;
    std::string content;
    bool held_open;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"cut", meta.substr(0, meta.size() / 2), false},
      {"held", meta.substr(0, meta.size() / 2), true},
      {"broken", "{\"liveId\": }", false},
  };
  // Watched before their files come, so that every write and close is seen.
  for (const auto& c : cases) fs::create_directories(path(c.lesson).parent_path());
  Start();
  std::vector<int> held;
  for (const auto& c : cases) {
    int fd = ::open(path(c.lesson).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    if (c.held_open) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  ASSERT_TRUE(WaitFor([&] {
    return Count("error", "unmarshal json error:unexpected end of JSON input") == 2 &&
           Count("error", "unmarshal json error:json: syntax error at offset 11") == 1;
  }));
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  EXPECT_TRUE(Rows().empty());

  for (const auto& c : cases) {
    const fs::path part = path(c.lesson).parent_path() / "upload.part";
    WriteFile(part, meta);
    fs::rename(part, path(c.lesson));
  }
  for (const auto& c : cases) Settle(path(c.lesson));
  auto rows = Rows();
  for (const auto& c : cases) EXPECT_EQ(rows[path(c.lesson).string()], 1) << c.lesson;
  EXPECT_EQ(rows.size(), std::size(cases));
  for (int fd : held) ::close(fd);
}

// A rename onto a meta file while the old one is being read: the new one is
// read after it, whatever became of the old.
TEST_P(WatcherTest, ARenameWhileTheOldFileIsReadIsReadAfterIt) {
  const fs::path path = root_ / "day" / "lesson" / "index.json";
  fs::create_directories(path.parent_path());
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, go_on = false;
  int events = 0;  // of the meta file, counted by the event loop
  FileWatcher::Options options{.settle = 40ms};
  options.on_read = [&](const std::string& read) {
    if (read != path.string()) return;
    std::unique_lock lock(mu);
    if (reading) return;  // the second read goes through
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  options.on_event = [&](const std::string& at) {
    if (at != path.string()) return;
    std::lock_guard lock(mu);
    ++events;
    cv.notify_all();
  };
  Start(options);
  auto put = [&](const std::string& live_id) {
    std::string meta = SimpleMeta();
    meta.replace(meta.find("live-9"), 6, live_id);
    WriteFile(path.parent_path() / "upload.part", meta);
    fs::rename(path.parent_path() / "upload.part", path);
  };
  put("live-old");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reading; }));
  }
  put("live-new");
  {
    // Counted by the event loop, between the read and its settle.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return events == 2; })) << events;
    go_on = true;
  }
  cv.notify_all();
  Settle(path);
  auto courses = Courses();
  ASSERT_EQ(courses.size(), 1u);
  EXPECT_EQ(courses.begin()->second.LiveID, "live-new");
}

// Thousands of lessons leave nothing behind in the watcher: no claim, no
// store, no watch of their directories; a lesson refused for its content
// keeps its directory's watch until it is fixed, and a restart over the
// catalogued tree watches only what can still bring lessons.
TEST_P(WatcherTest, CataloguedLessonsLeaveNoStateAndNoWatch) {
  constexpr int kLessons = 2000;
  const fs::path day = root_ / "day";
  fs::create_directories(day);
  Start();
  const std::string meta = SimpleMeta();
  for (int i = 0; i < kLessons; ++i) {
    WriteFile(day / fmt::format("g1_math_l{:04}", i) / "index.json", meta);
  }
  const fs::path bad = day / "g1_math_bad" / "index.json";
  WriteFile(bad, "{\"liveId\": }");
  ASSERT_TRUE(WaitFor([&] { return CourseCount() == kLessons; }, 100s)) << CourseCount();
  // A lesson of the day's own: the day, which holds lessons, stays watched.
  WriteFile(day / "day.json", meta);
  Settle(day / "day.json");
  auto idle = [&](size_t watched) {
    return WaitFor([&] {
      auto e = watcher_->PathEntries();
      return e.claims == 0 && e.stores == 0 && e.unwatched == 0 && e.watched == watched;
    });
  };
  // The root, the day and the refused lesson.
  EXPECT_TRUE(idle(3)) << watcher_->PathEntries().watched;

  WriteFile(bad.parent_path() / "upload.part", meta);
  fs::rename(bad.parent_path() / "upload.part", bad);
  Settle(bad);
  EXPECT_TRUE(idle(2)) << watcher_->PathEntries().watched;
  EXPECT_EQ(CourseCount(), kLessons + 2);

  watcher_.reset();
  Start();
  ASSERT_TRUE(watcher_->WaitReconciled(20s));
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  EXPECT_TRUE(idle(2)) << watcher_->PathEntries().watched;
  EXPECT_EQ(CourseCount(), kLessons + 2);
  // A new lesson of the same day is still seen.
  const fs::path next = day / "g1_math_next" / "index.json";
  WriteFile(next, meta);
  Settle(next);
  EXPECT_EQ(CourseCount(), kLessons + 3);
  // The day's own meta file written again in place, in the watched day: its
  // lesson is stored, so only the new lesson after it is catalogued.
  WriteFile(day / "day.json", meta);
  const fs::path last = day / "g1_math_last" / "index.json";
  WriteFile(last, meta);
  Settle(last);
  EXPECT_EQ(CourseCount(), kLessons + 4);
  EXPECT_EQ(Count("info", "file watcher: " + (day / "day.json").string() +
                              " is catalogued already, not stored again"),
            1u);
  EXPECT_TRUE(idle(2)) << watcher_->PathEntries().watched;
}

// The watch limit of the user namespace this process runs in.
bool SetWatchLimit(int n) {
  std::ofstream out("/proc/sys/user/max_inotify_watches");
  out << n;
  out.close();
  return static_cast<bool>(out);
}

// Where no watch is to be had, the tree is still walked whole and the
// unwatched directories are listed at each rescan; they are watched again
// once a watch is free, and a warning counts them while they last. Run in
// a user namespace of its own, where the test may set the watch limit: the
// test starts itself again there.
TEST_P(WatcherTest, DirectoriesBeyondTheWatchLimitAreListedInstead) {
  if (std::getenv("QUARN_WATCH_LIMIT_CHILD") == nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tests::support::Process child(
        {"unshare", "--user", "--map-root-user", fs::read_symlink("/proc/self/exe").string(),
         fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
        {"QUARN_WATCH_LIMIT_CHILD=1"}, dir_.path());
    EXPECT_EQ(child.Wait(90s), 0) << child.Stdout() << child.Stderr();
    EXPECT_NE(child.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << child.Stdout();
    return;
  }
  auto warning = [](size_t n) {
    return fmt::format(
        "file watcher: {} directories of the upload tree are not watched, the watch limit is "
        "reached (raise fs.inotify.max_user_watches); they are listed every 0.3 s instead",
        n);
  };
  const fs::path day = root_ / "day";
  auto lesson = [&](const char* in_day, int i) {
    return root_ / in_day / fmt::format("g1_math_l{}", i) / "index.json";
  };
  for (int i = 0; i < 10; ++i) WriteFile(lesson("day", i), SimpleMeta());
  // The root, the day and six lessons.
  ASSERT_TRUE(SetWatchLimit(8));
  Start(FileWatcher::Options{.settle = 40ms, .rescan = 300ms, .warn_every = 1500ms});
  ASSERT_TRUE(WaitFor([&] { return CourseCount() == 10; }));
  EXPECT_EQ(Count("warning", warning(4)), 1u);
  ASSERT_TRUE(WaitFor([&] {
    auto e = watcher_->PathEntries();
    return e.claims == 0 && e.stores == 0 && e.unwatched == 0 && e.watched == 2;
  })) << watcher_->PathEntries().watched;

  // None left: a new day and its lessons are found by the rescans.
  ASSERT_TRUE(SetWatchLimit(2));
  for (int i = 0; i < 3; ++i) {
    WriteFile(lesson("day2", i), SimpleMeta());
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(WaitFor([&] { return CourseCount() == 13; }, 10s));
  // A catalogued lesson removed and written again there: the rescan finds
  // it, and it is that lesson again.
  fs::remove_all(lesson("day2", 0).parent_path());
  WriteFile(lesson("day2", 0), SimpleMeta());
  ASSERT_TRUE(WaitFor([&] {
    return Count("info", "file watcher: " + lesson("day2", 0).string() +
                             " is catalogued already, not stored again") == 1;
  }));
  // The day stays unwatched: the warning again once its interval has passed
  // since the first, though every directory was watched in between, and at
  // most once per interval.
  ASSERT_TRUE(WaitFor([&] { return watcher_->PathEntries().unwatched == 1; }));
  auto warned = [&] {
    size_t n = 0;
    for (const auto& line : logs_.Lines()) {
      n += line.find("directories of the upload tree are not watched") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return warned() >= 2; }, 5s));
  const size_t before = warned();
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(warned() - before, 1u);
  EXPECT_LE(warned() - before, 2u);
  const fs::path later = root_ / "day2" / "g1_math_later" / "index.json";
  WriteFile(later, SimpleMeta());
  ASSERT_TRUE(WaitFor([&] { return CourseCount() == 14; }, 10s));

  // A watch free again: the day is watched, and what comes is seen at once.
  ASSERT_TRUE(SetWatchLimit(8));
  ASSERT_TRUE(WaitFor([&] { return watcher_->PathEntries().unwatched == 0; }, 5s));
  const fs::path last = root_ / "day2" / "g1_math_last" / "index.json";
  WriteFile(last, SimpleMeta());
  Settle(last);
  EXPECT_EQ(CourseCount(), 15);
  EXPECT_EQ(Rows().size(), 15u);
}

TEST_P(WatcherTest, MetaFilesOverTheBoundAreRefusedUnread) {
  fs::create_directories(root_ / "day");
  Start();
  const std::string meta = SimpleMeta();
  struct Case {
    const char* lesson;
    uint64_t size;  // padded with blanks after the document
    bool catalogued;
  };
  const Case cases[] = {
      {"at-bound", kMaxMetaFile, true},
      {"over-bound", kMaxMetaFile + 1, false},
      {"huge", 100ull << 20, false},
  };
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = tests::support::StatusKiB("VmHWM");
  for (const auto& c : cases) {
    const fs::path p = root_ / "day" / c.lesson / "index.json";
    fs::create_directories(p.parent_path());
    // Renamed into place whole, so that no look sees it half written.
    const fs::path part = p.parent_path() / "upload.part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, meta.data(), meta.size()), static_cast<ssize_t>(meta.size()));
    // Blanks all the way: JSON allows them after the document.
    std::string blanks(1 << 20, ' ');
    for (uint64_t at = meta.size(); at < c.size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(blanks.size(), c.size - at));
      ASSERT_EQ(::write(fd, blanks.data(), n), static_cast<ssize_t>(n));
      at += n;
    }
    ::close(fd);
    fs::rename(part, p);
  }
  Settle(root_ / "day" / "at-bound" / "index.json");
  ASSERT_TRUE(WaitFor([&] {
    return Count("error", fmt::format("read file error:read {}: {} bytes, larger than {} bytes",
                                      (root_ / "day" / "huge" / "index.json").string(),
                                      100ull << 20, kMaxMetaFile)) == 1;
  }));
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  // Not one copy of the large ones was made.
  EXPECT_LT(tests::support::StatusKiB("VmHWM") - before, 40 * 1024);
  auto rows = Rows();
  for (const auto& c : cases) {
    const fs::path p = root_ / "day" / c.lesson / "index.json";
    EXPECT_EQ(rows.count(p.string()), c.catalogued ? 1u : 0u) << c.lesson;
    if (!c.catalogued) {
      EXPECT_EQ(
          Count("error", fmt::format("read file error:read {}: {} bytes, larger than {} bytes",
                                     p.string(), c.size, kMaxMetaFile)),
          1u)
          << c.lesson;
    }
  }
}

// The database away while lessons arrive, also at start, and between a
// lesson's look-up and its store: every lesson is stored once it is back,
// none twice, and content errors are not retried.
TEST_P(WatcherTest, StoresThatFailForAPassingReasonAreTriedAgain) {
  auto proxy = ThroughProxy();
  ASSERT_TRUE(proxy);

  // Lessons read once their paths were looked up, held there.
  std::mutex mu;
  std::condition_variable cv;
  size_t held = 0;
  tests::support::Gate stores;
  FileWatcher::Options options{.settle = 40ms};
  options.on_read = [&](const std::string& path) {
    if (path.find("_s_T") == std::string::npos) return;
    {
      std::lock_guard lock(mu);
      ++held;
      cv.notify_all();
    }
    stores.Pass();
  };
  // Before the start: catalogued once the rows can be read.
  const fs::path early = root_ / "day" / "early" / "index.json";
  WriteFile(early, SimpleMeta());
  proxy->Cut();
  Start(options);
  // Arriving meanwhile, they wait at the look-up of their paths.
  std::vector<fs::path> lessons;
  for (int i = 0; i < 20; ++i) {
    lessons.push_back(root_ / "day" / ("g1_math_t_T" + std::to_string(i)) / "index.json");
    WriteFile(lessons.back(), SimpleMeta());
  }
  // Refused for its content once it can be looked at.
  WriteFile(root_ / "day" / "bad" / "index.json", "{\"liveId\": }");
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(Rows().size(), 0u);
  proxy->Restore();
  lessons.push_back(early);
  ASSERT_TRUE(WaitFor([&] { return Rows().size() == lessons.size(); }, 90s));

  // Looked up and read, then the database goes before they are stored.
  for (int i = 0; i < 5; ++i) {
    lessons.push_back(root_ / "day" / ("g1_math_s_T" + std::to_string(i)) / "index.json");
    WriteFile(lessons.back(), SimpleMeta());
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held == 5; })) << held;
  }
  proxy->Cut();
  stores.Open();
  std::this_thread::sleep_for(3s);
  proxy->Restore();

  ASSERT_TRUE(WaitFor([&] { return Rows().size() == lessons.size(); }, 90s));
  ASSERT_TRUE(watcher_->WaitIdle(90s));
  auto rows = Rows();
  for (const auto& l : lessons) EXPECT_EQ(rows[l.string()], 1) << l;
  EXPECT_EQ(rows.size(), lessons.size());
  EXPECT_EQ(Count("error", "unmarshal json error:json: syntax error at offset 11"), 1u);
  // The first failure of each lesson is logged, not every retry.
  auto failures = [&](std::string_view what) {
    size_t n = 0;
    for (const auto& line : logs_.Lines()) n += line.find(what) != std::string::npos;
    return n;
  };
  EXPECT_EQ(failures("level=error msg=\"file watcher: look-up of "), 21u);
  EXPECT_EQ(failures("level=error msg=\"save course error:"), 5u);
}

// A look-up of a meta file's path that fails (the database restarting)
// keeps the claim and is tried again: a catalogued lesson written again
// meanwhile is that lesson again, never a second course.
TEST_P(WatcherTest, AFailedLookUpIsTriedAgainAndMakesNoSecondCourse) {
  auto proxy = ThroughProxy();
  ASSERT_TRUE(proxy);
  // A folder named as no lesson directory is: it stays watched once its
  // own lesson is stored, and sees that meta file written again.
  const fs::path meta = root_ / "room-v" / "index.json";
  fs::create_directories(meta.parent_path());
  Start(FileWatcher::Options{.settle = 40ms, .retry_first = 500ms});
  WriteFile(meta, SimpleMeta());
  Settle(meta);

  proxy->Cut();
  WriteFile(meta, SimpleMeta());
  const std::string failed =
      "level=error msg=\"file watcher: look-up of " + meta.string() + " error:";
  auto failures = [&] {
    size_t n = 0;
    for (const auto& line : logs_.Lines()) n += line.find(failed) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return failures() == 1; })) << failures();
  EXPECT_EQ(watcher_->PathEntries().claims, 1u);
  proxy->Restore();
  ASSERT_TRUE(WaitFor([&] {
    return Count("info", "file watcher: " + meta.string() +
                             " is catalogued already, not stored again") == 1;
  }));
  ASSERT_TRUE(watcher_->WaitIdle(20s));
  auto rows = Rows();
  EXPECT_EQ(rows[meta.string()], 1);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(watcher_->PathEntries().claims, 0u);
}

// Sets or clears the immutable flag; false where the file system has none.
bool SetImmutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_P(WatcherTest, NeighbouringFilesAreMadeReadableButLinksAreNotFollowed) {
  const fs::path day = root_ / "day";
  const fs::path target = dir_.path() / "secret";  // outside the tree
  WriteFile(target, "secret");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(day / "plain.mp4", "x");
  fs::permissions(day / "plain.mp4", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, day / "link.mp4");
  WriteFile(day / "zz-locked.mp4", "x");
  fs::permissions(day / "zz-locked.mp4", fs::perms::owner_read);
  const bool immutable = SetImmutable(day / "zz-locked.mp4", true);
  // The temp tree must stay removable whatever happens.
  struct Unlock {
    fs::path path;
    bool on;
    ~Unlock() {
      if (on) SetImmutable(path, false);
    }
  } unlock{day / "zz-locked.mp4", immutable};
  Start();

  // The locked file sorts last: its failure is the last mode change made.
  const fs::path meta = day / "lesson" / "index.json";
  WriteFile(meta, SimpleMeta());
  Settle(meta);

  EXPECT_EQ(Mode(day / "plain.mp4"), 0644u);
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_TRUE(fs::is_symlink(day / "link.mp4"));
  EXPECT_TRUE(Courses().contains(meta.string()));
  if (immutable) {
    EXPECT_EQ(Mode(day / "zz-locked.mp4"), 0400u);
    EXPECT_TRUE(Logged("warning", "chmod error:chmod " + (day / "zz-locked.mp4").string() +
                                      ": operation not permitted"));
  }
}

QUARN_DB_ENGINES(WatcherTest);

// Bytes that are not UTF-8 come out of the meta file as they went in, and
// so do the noncharacters the reader could have used to carry them.
TEST(MetaFileTest, TextsKeepBytesThatAreNotUTF8) {
  const std::string gbk = "\xb9\xcc";
  const std::string text = "{\"liveId\":\"\xef\xb7\x90 \\uFDD1 " + gbk +
                           "\",\"fileList\":[{\"channelName\":\"\xff\",\"previewImageName\":\"" +
                           gbk + ".jpg\",\"subFileList\":[{\"name\":\"" + gbk + "\\n" + gbk +
                           ".mp4\"}]}]}";
  WatcherFileMetaFile meta;
  ASSERT_FALSE(FromJSON(text, &meta));
  EXPECT_EQ(meta.LiveID, "\xef\xb7\x90 \xef\xb7\x91 " + gbk);
  ASSERT_EQ(meta.FileList.size(), 1u);
  EXPECT_EQ(meta.FileList[0].ChannelName, "\xff");
  EXPECT_EQ(meta.FileList[0].PreviewImageName, gbk + ".jpg");
  ASSERT_EQ(meta.FileList[0].SubFileList.size(), 1u);
  EXPECT_EQ(meta.FileList[0].SubFileList[0].Name, gbk + "\n" + gbk + ".mp4");
  // Outside a text, such a byte is no JSON.
  EXPECT_TRUE(FromJSON("{\"liveId\":1\xff}", &meta));
}

}  // namespace
}  // namespace internal::watcher
