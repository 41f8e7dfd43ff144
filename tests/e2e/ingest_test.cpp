// The file ingest of the whole binary across a crash and restarts, on both
// engines: lessons that arrive while the server is killed are catalogued
// when it is back, none twice, and a restart brings nothing back from the
// recycle bin; lessons deeper than the catalogue holds stay on disk, and
// purges remove only their own lesson's directory; the layouts recorders
// and their operators leave, each lesson catalogued once and no watch kept
// for what is done; and on a host whose watch limit the tree outgrew.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "internal/model/model.h"
#include "internal/protocol/protocol.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "platform/text.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/db/db.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLessons = 300;

std::string Meta(int i, const std::string& media = "a.mp4") {
  return fmt::format(
      R"({{"liveId":"live-{}","creationTime":"2024-03-01 08:00:00:250","fileList":[)"
      R"({{"channelName":"ch1","previewImageName":"c.jpg","subFileList":[)"
      R"({{"name":"{}","size":100,"duration":60,"startTime":"2024-03-01 08:00:01:000"}}]}}]}})",
      i, media);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return tests::support::WaitUntil(done, timeout);
}

// How often the server logged message (at any level).
size_t Logged(const support::Process& p, const std::string& message) {
  const std::string text = p.Stderr(), line = "msg=" + platform::Quote(message);
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class IngestTest : public ::testing::TestWithParam<std::string> {
 protected:
  IngestTest() : db_(GetParam(), false) {}

  void SetUp() override {
    root_ = box_.root() / "ftp";
    fs::create_directories(root_ / "day");
    box_.WriteConfig("config.yaml", "project:\n  env: test\nftp:\n  path: " + root_.string() +
                                        "\n" + DataConfig(db_) + BusConfig());
  }

  std::unique_ptr<support::Process> Start() {
    auto p = box_.Start();
    // Up once the web API answers: every service has been initialised.
    EXPECT_TRUE(WaitFor(
        [&] { return tools::api::testing::Call(28888, "OPTIONS", "/site/login").status == 204; },
        60s))
        << p->Stderr();
    return p;
  }

  fs::path Lesson(int i, const std::string& day = "day") const {
    return root_ / day / fmt::format("g1_math_teacher{}_T{:03}", i, i) / "index.json";
  }
  void Write(int i, const std::string& day = "day") const {
    fs::create_directories(Lesson(i, day).parent_path());
    std::ofstream(Lesson(i, day)) << Meta(i);
  }

  int64_t Count(const std::string& q) {
    int64_t n = -1;
    (void)db_.engine_handle().First(q, {}, {&n});
    return n;
  }
  int64_t Rows() { return Count("SELECT COUNT(*) FROM courses"); }
  int64_t Distinct() { return Count("SELECT COUNT(DISTINCT json_path) FROM courses"); }
  // The courses of a meta file's path: all of them, or those not purged.
  int64_t CoursesAt(const fs::path& meta, bool live) {
    int64_t n = -1;
    (void)db_.engine_handle().First(
        std::string("SELECT COUNT(*) FROM courses WHERE json_path = ?") +
            (live ? " AND deleted_at IS NULL" : ""),
        {meta.string()}, {&n});
    return n;
  }

  // A web API call as an administrator: the reply's status.
  int Post(const std::string& path, const std::string& sn) {
    if (token_.empty()) {
      token_ = platform::redis::testing::UniquePrefix("ingest") + "admin";
      const internal::protocol::SiteLoginResponseUser admin{
          .ID = 7, .PrivilegeList = "9001,9008", .Name = "管理员"};
      EXPECT_TRUE(redis_.Do(
          {"SET", "user:token:" + token_, internal::protocol::ToJSON(admin), "EX", "3600"}));
    }
    auto r = tools::api::testing::Call(28888, "POST", path, {{"Token", token_}},
                                       fmt::format(R"({{"record_id":"{}"}})", sn));
    return nlohmann::json::parse(r.body, nullptr, false).value("status", -1);
  }
  void TearDown() override {
    if (!token_.empty()) (void)redis_.Do({"DEL", "user:token:" + token_});
  }

  Sandbox box_;
  support::db::Database db_;
  fs::path root_;
  platform::redis::Pool redis_{platform::redis::testing::ServerOptions()};
  std::string token_;
};

TEST_P(IngestTest, KilledWhileLessonsArriveLosesNoneAndRestartsBringNothingBack) {
  auto server = Start();
  ASSERT_NE(Rows(), -1) << server->Stderr();

  // Lessons arrive over about 3 s; the server is killed a third of the way in.
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLessons; ++i) {
      fs::create_directories(Lesson(i).parent_path());
      std::ofstream(Lesson(i)) << Meta(i);
      ++written;
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return written >= kLessons / 3; }, 30s));
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(), -SIGKILL);
  writer.join();
  const int64_t before = Rows();
  EXPECT_LT(before, kLessons);

  const auto restart = std::chrono::steady_clock::now();
  server = Start();
  EXPECT_TRUE(WaitFor([&] { return Rows() >= kLessons; }, 30s)) << Rows() << " of " << kLessons;
  EXPECT_LE(std::chrono::steady_clock::now() - restart, 30s);
  // Whatever was still on its way would show as a second row.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Rows(), kLessons);
  EXPECT_EQ(Distinct(), kLessons);

  // One lesson into the recycle bin, one purged while its files stayed.
  ASSERT_TRUE(db_.engine_handle().Exec("UPDATE courses SET state = 1 WHERE json_path = ?",
                                       {Lesson(7).string()}));
  ASSERT_TRUE(db_.engine_handle().Exec("UPDATE courses SET deleted_at = ? WHERE json_path = ?",
                                       {std::chrono::system_clock::now(), Lesson(8).string()}));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  server = Start();
  // The start-up catalogue has run once the server logs what it found, or
  // after a wait that covers it when it found nothing.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Rows(), kLessons);
  EXPECT_EQ(Distinct(), kLessons);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM courses WHERE state = 1 AND deleted_at IS NULL"), 1);
  EXPECT_EQ(server->Stderr().find("meta files not catalogued yet"), std::string::npos)
      << server->Stderr();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A second instance beside a running one gives up at the pid file before any
// ingest: its own tree holds a lesson that no row holds, which it catalogues
// only once it runs alone.
TEST_P(IngestTest, SecondInstanceCataloguesNothing) {
  auto first = Start();
  ASSERT_NE(Rows(), -1) << first->Stderr();

  // The running instance read its tree at start; a rewritten file reaches
  // only the next one.
  const fs::path other = box_.root() / "other" / "day" / "g1_math_teacherX_T999" / "index.json";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << Meta(999);
  box_.WriteConfig("config.yaml",
                   "project:\n  env: test\nftp:\n  path: " + (box_.root() / "other").string() +
                       "\n" + DataConfig(db_) + BusConfig());
  auto second = box_.Start({"-log", "debug"});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_NE(second->Stderr().find("[COMM-APP] init pid file failed"), std::string::npos)
      << second->Stderr();
  // Past the size check and the store the lesson would have taken.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Rows(), 0);
  for (const char* ingest :
       {"meta files not catalogued yet", "create file:", "file watcher: event"}) {
    EXPECT_EQ(second->Stderr().find(ingest), std::string::npos) << ingest << second->Stderr();
  }

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  auto alone = Start();
  EXPECT_TRUE(WaitFor([&] { return Rows() == 1; }, 30s)) << alone->Stderr();
  EXPECT_EQ(
      Count(fmt::format("SELECT COUNT(*) FROM courses WHERE json_path = '{}'", other.string())), 1);
  alone->Signal(SIGTERM);
  EXPECT_EQ(alone->Wait(), 0);
}

// A tree as deep as recorders' FTP accounts can build it: a lesson whose
// meta path is longer than its column is not catalogued and left as it is,
// and a purge removes exactly the directory of a lesson's own meta file,
// nothing above it, whatever path a row holds.
TEST_P(IngestTest, DeepLessonsStayUncataloguedAndPurgesRemoveOnlyTheirOwnDirectory) {
  // Six levels, four names of 200 characters and two of 100, the lesson at
  // the bottom; a file at every level.
  std::vector<fs::path> levels;
  fs::path at = root_;
  int n = 0;
  for (size_t width : {200, 200, 100, 200, 200}) {
    at /= std::string(width, static_cast<char>('a' + n++));
    levels.push_back(at);
  }
  const std::string name = "g1_math_wang_T1_";
  levels.push_back(at / (name + std::string(100 - name.size(), 'x')));
  const fs::path deep = levels.back() / "index.json";
  ASSERT_GT(deep.string().size(), 1024u);
  // Three levels down, beside the deep one: a lesson like any.
  const fs::path near = levels[1] / "g1_math_wang_T1_near" / "index.json";

  auto server = Start();
  std::vector<fs::path> files;
  for (size_t i = 0; i < levels.size(); ++i) {
    fs::create_directories(levels[i]);
    files.push_back(levels[i] / fmt::format("f{}.txt", i + 1));
    std::ofstream(files.back()) << "x";
  }
  for (const fs::path& meta : {deep, near}) {
    fs::create_directories(meta.parent_path());
    std::ofstream(meta.parent_path() / "a.mp4") << "mp4";
    std::ofstream(meta.parent_path() / "c.jpg") << "jpg";
    std::ofstream(meta) << Meta(1);
    if (meta == deep) {
      for (const char* f : {"index.json", "a.mp4", "c.jpg"}) files.push_back(levels.back() / f);
    }
  }
  const std::string refusal = fmt::format(
      R"(lesson directory \"{}\" is not catalogued: courses.json_path of {} characters is )"
      "longer than its 1024",
      levels.back().string(), deep.string().size());
  EXPECT_TRUE(server->WaitForStderr(refusal, 30s)) << server->Stderr();
  ASSERT_TRUE(WaitFor([&] { return Rows() == 1; }, 30s)) << server->Stderr();
  EXPECT_EQ(
      Count(fmt::format("SELECT COUNT(*) FROM courses WHERE json_path = '{}'", near.string())), 1);

  // A row whose meta path was cut inside a name, as they once were: its
  // "directory" is an ancestor of the lesson's, which holds no such file.
  internal::dao::Dao dao(db_.engine_handle(), nullptr, nullptr, root_);
  const std::string cut = (levels[3] / levels[4].filename().string().substr(0, 50)).string();
  internal::model::Course c{
      .SN = "cut", .JSONPath = cut, .State = 1, .StartedAt = std::chrono::system_clock::now()};
  c.Medias = {{.Path = (levels[4] / "f5.txt").string(), .StartedAt = c.StartedAt}};
  ASSERT_FALSE(dao.SaveCourse("", c));
  EXPECT_EQ(Post("/record/remove-medias", "cut"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM courses WHERE sn = 'cut' AND deleted_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM medias WHERE course_sn = 'cut' AND deleted_at IS NULL"), 0);
  EXPECT_TRUE(server->WaitForStderr(
      fmt::format(R"(purge of course cut: lesson directory \"{}\" left on disk: it holds no )"
                  R"(meta file \"{}\")",
                  levels[3].string(), levels[4].filename().string().substr(0, 50)),
      10s))
      << server->Stderr();

  // The lesson's own purge: into the bin, then for good.
  std::string sn;
  ASSERT_FALSE(db_.engine_handle().First("SELECT sn FROM courses WHERE json_path = ?",
                                         {near.string()}, {&sn}));
  EXPECT_EQ(Post("/record/delete", sn), 0);
  EXPECT_EQ(Post("/record/remove-medias", sn), 0);
  EXPECT_FALSE(fs::exists(near.parent_path()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM courses WHERE deleted_at IS NULL"), 0);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string out = server->Stderr();
  size_t times = 0;
  for (size_t pos = out.find(refusal); pos != std::string::npos; pos = out.find(refusal, pos + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << out;
}

// The layouts a school's recorders and operators leave, one after another
// in one server: each lesson is catalogued once, a path holds one course
// that is not purged, and the watches (counted from /proc/<pid>/fdinfo)
// follow what can still bring lessons. A restart then catalogues nothing
// more, refuses the same lessons again, and holds no watch for them.
TEST_P(IngestTest, LayoutsCatalogueEachLessonOnceAndKeepNoWatchForWhatIsDone) {
  const fs::path day = root_ / "day";
  // Recorders' folders, named as no lesson directory is.
  const fs::path room = root_ / "room-v", other_room = root_ / "room-w";
  const std::string gbk = "\xb9\xcc";  // 固 in GBK
  auto lesson = [&](const fs::path& in, const std::string& name) {
    return in / name / "index.json";
  };
  auto write = [](const fs::path& meta, const std::string& content, const std::string& media) {
    fs::create_directories((meta.parent_path() / media).parent_path());
    std::ofstream(meta.parent_path() / media) << "mp4";
    std::ofstream(meta.parent_path() / "c.jpg") << "jpg";
    std::ofstream(meta) << content;
  };
  auto renameOnto = [](const fs::path& meta, const std::string& content) {
    std::ofstream(meta.parent_path() / "upload.part") << content;
    fs::rename(meta.parent_path() / "upload.part", meta);
  };
  auto again = [](const fs::path& meta) {
    return "file watcher: " + meta.string() + " is catalogued already, not stored again";
  };
  auto refusal = [](const fs::path& meta) {
    return "parse file error:lesson directory " + platform::Quote(meta.parent_path().string()) +
           " is not catalogued: courses.json_path is not valid UTF-8";
  };
  std::unique_ptr<support::Process> server;
  auto catalogued = [&](const fs::path& meta) {
    EXPECT_TRUE(WaitFor([&] { return CoursesAt(meta, true) == 1; }, 30s)) << meta << "\n"
                                                                          << server->Stderr();
  };
  auto logged = [&](const std::string& message) {
    EXPECT_TRUE(WaitFor([&] { return Logged(*server, message) == 1; }, 30s)) << message << "\n"
                                                                             << server->Stderr();
  };

  std::vector<fs::path> gbk_lessons;
  std::vector<std::pair<fs::path, int64_t>> ch1_lessons;
  for (int i = 0; i < 20; ++i) {
    gbk_lessons.push_back(lesson(day, fmt::format("g1_{}_wang_T{}_9", gbk, i)));
    ch1_lessons.push_back({lesson(day, fmt::format("g1_math_ch_T{}", i)), 1});
  }
  const fs::path outer = lesson(day, "g1_math_outer_T1");
  const fs::path inner = lesson(outer.parent_path(), "g1_math_inner_T2");
  const fs::path rewritten = lesson(day, "g1_math_again_T3");
  struct Case {
    std::string what;
    std::function<void()> act;
    // Each with one course not purged, and as many in all.
    std::vector<std::pair<fs::path, int64_t>> courses;
    int more_watches;  // at most, once the case is done
  };
  const Case cases[] = {
      {"folders' own meta files catalogued first, then lessons made in them and in a folder "
       "made ahead",
       [&] {
         fs::create_directories(other_room / "ahead");
         write(room / "index.json", Meta(1), "a.mp4");
         write(other_room / "index.json", Meta(1), "a.mp4");
         catalogued(room / "index.json");
         catalogued(other_room / "index.json");
         write(lesson(room, "g1_math_wang_T1"), Meta(2), "a.mp4");
         write(lesson(other_room / "ahead", "g1_math_wang_T2"), Meta(3), "a.mp4");
       },
       {{room / "index.json", 1},
        {other_room / "index.json", 1},
        {lesson(room, "g1_math_wang_T1"), 1},
        {lesson(other_room / "ahead", "g1_math_wang_T2"), 1}},
       3},
      {"20 lessons with their media in a ch1/ sub-folder",
       [&] {
         for (const auto& [meta, n] : ch1_lessons) write(meta, Meta(10, "ch1/a.mp4"), "ch1/a.mp4");
       },
       ch1_lessons, 2},
      {"a lesson inside a lesson: the inner one, refused, is still seen when it is fixed",
       [&] {
         write(inner, R"({"liveId": })", "a.mp4");
         write(outer, Meta(4), "a.mp4");
         catalogued(outer);
         renameOnto(inner, Meta(5));
       },
       {{outer, 1}, {inner, 1}},
       0},
      {"20 lesson directories named in GBK",
       [&] {
         for (const auto& meta : gbk_lessons) write(meta, Meta(6), "a.mp4");
         for (const auto& meta : gbk_lessons) logged(refusal(meta));
       },
       {},
       2},
      {"a catalogued lesson directory removed and written again with the same name and files",
       [&] {
         write(rewritten, Meta(7), "a.mp4");
         catalogued(rewritten);
         fs::remove_all(rewritten.parent_path());
         write(rewritten, Meta(7), "a.mp4");
         logged(again(rewritten));
       },
       {{rewritten, 1}},
       0},
      {"a meta file renamed onto a catalogued one",
       [&] {
         renameOnto(other_room / "index.json", Meta(8));
         logged(again(other_room / "index.json"));
       },
       {{other_room / "index.json", 1}},
       0},
      {"a purged lesson's path written again: a new course",
       [&] {
         std::string sn;
         ASSERT_FALSE(db_.engine_handle().First(
             "SELECT sn FROM courses WHERE json_path = ? AND deleted_at IS NULL",
             {rewritten.string()}, {&sn}));
         EXPECT_EQ(Post("/record/delete", sn), 0);
         EXPECT_EQ(Post("/record/remove-medias", sn), 0);
         EXPECT_FALSE(fs::exists(rewritten.parent_path()));
         write(rewritten, Meta(9), "a.mp4");
       },
       {{rewritten, 2}},
       0},
  };

  fs::create_directories(day);
  server = Start();
  const pid_t pid = server->pid();
  // The start-up walk is done once a lesson of the day is catalogued.
  write(lesson(day, "g1_math_first_T0"), Meta(0), "a.mp4");
  catalogued(lesson(day, "g1_math_first_T0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = InotifyWatches(pid);
    c.act();
    for (const auto& [meta, all] : c.courses) {
      catalogued(meta);
      EXPECT_TRUE(WaitFor([&] { return CoursesAt(meta, false) == all; }, 10s))
          << meta << ": " << CoursesAt(meta, false);
    }
    EXPECT_TRUE(WaitFor([&] { return InotifyWatches(pid) <= before + c.more_watches; }, 10s))
        << InotifyWatches(pid) << " watches, " << before << " before";
  }
  // Whatever was still on its way would show as one more row.
  std::this_thread::sleep_for(3s);
  const int64_t rows = Rows();
  EXPECT_EQ(rows, 1 + 4 + 20 + 2 + 2);  // the purged course's row too
  EXPECT_EQ(Logged(*server, again(rewritten)), 1u);
  EXPECT_EQ(Logged(*server, again(other_room / "index.json")), 1u);
  for (const auto& meta : gbk_lessons) EXPECT_EQ(Logged(*server, refusal(meta)), 1u) << meta;
  const int watches = InotifyWatches(pid);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);

  server = Start();
  for (const auto& meta : gbk_lessons) logged(refusal(meta));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Rows(), rows);
  for (const auto& meta : gbk_lessons) EXPECT_EQ(Logged(*server, refusal(meta)), 1u) << meta;
  EXPECT_TRUE(WaitFor([&] { return InotifyWatches(server->pid()) <= watches; }, 10s))
      << InotifyWatches(server->pid()) << " watches, " << watches << " before the restart";
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// Years of lessons on a host whose watch limit the tree outgrew: the server
// in a user namespace allowing 100 watches. Every lesson is still
// catalogued, the archive holds no watch, and where no watch is to be had
// the directory is listed every minute instead.
class WatchLimitTest : public IngestTest {};

TEST_P(WatchLimitTest, LessonsBeyondTheWatchLimitAreAllCatalogued) {
  constexpr int kAtStart = 150, kLater = 20, kStarved = 5;
  const std::string warning = "directories of the upload tree are not watched";
  auto warnings = [&](const support::Process& p) {
    const std::string err = p.Stderr();
    size_t n = 0;
    for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < kAtStart; ++i) Write(i);
  auto server = box_.StartWithWatchLimit(100);
  ASSERT_TRUE(WaitFor(
      [&] { return tools::api::testing::Call(28888, "OPTIONS", "/site/login").status == 204; },
      60s))
      << server->Stderr();
  const pid_t pid = server->pid();

  EXPECT_TRUE(WaitFor([&] { return Rows() == kAtStart; }, 90s)) << Rows() << server->Stderr();
  EXPECT_EQ(Distinct(), kAtStart);
  // The root, "day" and the configuration loader's: catalogued lessons hold none.
  EXPECT_TRUE(WaitFor([&] { return InotifyWatches(pid) <= 5; }, 10s)) << InotifyWatches(pid);

  for (int i = 0; i < kLater; ++i) Write(i, "day2");
  EXPECT_TRUE(WaitFor([&] { return Rows() == kAtStart + kLater; }, 90s)) << Rows();
  EXPECT_TRUE(WaitFor([&] { return InotifyWatches(pid) <= 6; }, 10s)) << InotifyWatches(pid);

  // No watch is left for what comes next, below the directories that can still bring lessons.
  const int held = InotifyWatches(pid);
  ASSERT_TRUE(box_.SetWatchLimit(pid, held));
  const size_t warned = warnings(*server);
  const auto starved = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarved; ++i) {
    Write(i, "day3");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(WaitFor([&] { return Rows() == kAtStart + kLater + kStarved; }, 80s))
      << Rows() << server->Stderr();
  EXPECT_LE(std::chrono::steady_clock::now() - starved, 75s);
  EXPECT_EQ(Distinct(), kAtStart + kLater + kStarved);
  // The warning of the start counts for the hour, though every directory
  // was watched in between.
  EXPECT_EQ(warnings(*server), warned) << server->Stderr();
  EXPECT_EQ(warned, 1u);
  EXPECT_NE(server->Stderr().find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(InotifyWatches(pid), held);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The watches are the same whatever the engine.
INSTANTIATE_TEST_SUITE_P(Engines, WatchLimitTest, ::testing::Values("postgres"),
                         support::db::EngineName);

INSTANTIATE_TEST_SUITE_P(Engines, IngestTest, ::testing::Values("mysql", "postgres"),
                         support::db::EngineName);

}  // namespace
}  // namespace tests::e2e
