// Purges of the whole binary on the layouts schools' trees really have, on
// both engines: a purge removes only its own lesson, never one beside it,
// inside it or around it, and a tree it cannot read fails it with every row
// kept, so it can be tried again.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// A meta file naming media (in one channel) and a cover; none for a meta
// file with no recording, as a stray one in a day folder.
std::string Meta(const std::vector<std::string>& media, const std::string& cover) {
  // With no media the fileList stays an empty array, which is how case 1's day/stray.json gets a
  // meta file naming no recording; each media entry gets the same size, duration and start time,
  // and all of them sit in channel ch1.
  nlohmann::json files = nlohmann::json::array();
  if (!media.empty()) {
    nlohmann::json subs = nlohmann::json::array();
    for (const auto& m : media) {
      subs.push_back(
          {{"name", m}, {"size", 100}, {"duration", 60}, {"startTime", "2024-03-01 08:00:01:000"}});
    }
    files.push_back({{"channelName", "ch1"}, {"previewImageName", cover}, {"subFileList", subs}});
  }
  // liveId and creationTime are the same for every lesson written, so two lessons differ only in
  // their paths and the files they name.
  return nlohmann::json{
      {"liveId", "live"}, {"creationTime", "2024-03-01 08:00:00:250"}, {"fileList", files}}
      .dump();
}

// Every file below dir with its content, by path relative to dir.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing directory gives an empty map rather than an iterator error, so a directory a purge
  // removed still compares cleanly.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    std::ifstream in(e.path());
    // Keys are paths relative to dir, so "o/ch1/a.mp4" keeps its sub-folder; the map holds files
    // only, and directories are checked separately.
    out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

struct Lesson {
  // The ingest looks this path up in courses.json_path as dir / meta, which is how SnAt finds the
  // lesson.
  std::string meta;                // relative to the case's directory
  std::vector<std::string> media;  // relative to the lesson's directory
  // Empty means no cover: Write then creates no cover file.
  std::string cover;
};

// The server runs as root of a user namespace of its own, as a server not
// run as root: a directory given to another user is as unreadable to it.
class PurgeTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The suite's parameter picks the database engine, so every test runs once against each engine.
  PurgeTest() : db_(GetParam(), false), redis_(platform::redis::testing::ServerOptions()) {}

  void SetUp() override {
    root_ = box_.root() / "ftp";
    fs::create_directories(root_);
    // The server's ftp path is root_, so it catalogues the meta files Write puts below it.
    box_.WriteConfig("config.yaml", "project:\n  env: test\nftp:\n  path: " + root_.string() +
                                        "\n" + DataConfig(db_) + BusConfig());
    // The admin session lives in Redis under user:token:<token> for an hour; Post sends it as the
    // Token header, and TearDown deletes the key.
    token_ = platform::redis::testing::UniquePrefix("purge") + "admin";
    const internal::protocol::SiteLoginResponseUser admin{
        .ID = 7, .PrivilegeList = "9001,9008", .Name = "管理员"};
    ASSERT_TRUE(redis_.Do(
        {"SET", "user:token:" + token_, internal::protocol::ToJSON(admin), "EX", "3600"}));
  }
  // The result is ignored so that a key already gone does not fail the teardown.
  void TearDown() override { (void)redis_.Do({"DEL", "user:token:" + token_}); }

  std::unique_ptr<support::Process> Start() {
    auto p = box_.StartWithWatchLimit(10000);
    // On a timeout this records a failure with the server's stderr but still returns the process,
    // so the caller can still stop it.
    EXPECT_TRUE(support::WaitUntil(
        [&] { return tools::api::testing::Call(28888, "OPTIONS", "/site/login").status == 204; },
        60s))
        << p->Stderr();
    return p;
  }

  // The reply's body of a POST as the admin.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    auto r = tools::api::testing::Call(28888, "POST", path, {{"Token", token_}}, body.dump());
    // Parsing does not throw on a body that is not JSON.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  void Bin(const std::string& sn) {
    // Each purge in these tests follows this call, so the course is always binned first.
    EXPECT_EQ(Post("/record/delete", {{"record_id", sn}}).value("status", -1), 0) << sn;
  }
  // By either route.
  nlohmann::json Purge(const std::string& sn, bool batch) {
    // The batch route takes a one-element list, so both routes purge exactly one course.
    return batch ? Post("/record/batch", {{"record_ids", {sn}}, {"action", 3}})
                 : Post("/record/remove-medias", {{"record_id", sn}});
  }

  // Writes the lesson's meta file and the files it names, each holding its path.
  void Write(const fs::path& dir, const Lesson& l, const std::string& meta_text = "") const {
    const fs::path meta = dir / l.meta;
    fs::create_directories(meta.parent_path());
    // A non-empty meta_text replaces the generated JSON; the files it would name are still
    // written, so a refused meta file still sits among real media.
    std::ofstream(meta) << (meta_text.empty() ? Meta(l.media, l.cover) : meta_text);
    std::vector<std::string> named = l.media;
    if (!l.cover.empty()) named.push_back(l.cover);
    for (const auto& f : named) {
      const fs::path p = meta.parent_path() / f;
      fs::create_directories(p.parent_path());
      // Each file holds its own full path; in case 2 both lessons write l/c.jpg with the same
      // text, so the second write changes nothing.
      std::ofstream(p) << p.string();
    }
  }

  std::string SnAt(const fs::path& meta) {
    std::string sn;
    (void)db_.engine_handle().First("SELECT sn FROM courses WHERE json_path = ?", {meta.string()},
                                    {&sn});
    // Empty when no course has that path, because First's result is ignored; callers assert it is
    // non-empty.
    return sn;
  }
  int64_t Count(const std::string& q, const std::string& arg) {
    int64_t n = -1;
    (void)db_.engine_handle().First(q, {arg}, {&n});
    // Stays -1 when the query fills nothing, which never equals an expected 0.
    return n;
  }
  int64_t LiveCourses(const std::string& sn) {
    return Count("SELECT COUNT(*) FROM courses WHERE sn = ? AND deleted_at IS NULL", sn);
  }
  // A course's row and its media rows as text, deleted ones too.
  std::string RowsOf(const std::string& sn) {
    std::string out, path, cover, deleted;
    int32_t state = -1;
    (void)db_.engine_handle().Query(
        "SELECT json_path, state, CASE WHEN deleted_at IS NULL THEN 'live' ELSE 'gone' END "
        "FROM courses WHERE sn = ?",
        {sn}, {&path, &state, &deleted},
        [&] { out += fmt::format("{} {} {};", path, state, deleted); });
    (void)db_.engine_handle().Query(
        "SELECT path, cover, CASE WHEN deleted_at IS NULL THEN 'live' ELSE 'gone' END "
        "FROM medias WHERE course_sn = ? ORDER BY id",
        {sn}, {&path, &cover, &deleted},
        [&] { out += fmt::format("{} {} {};", path, cover, deleted); });
    return out;
  }
  // Counts deleted rows too, so it only waits for the ingest and is not meant to be read after a
  // purge.
  int64_t Rows() {
    int64_t n = -1;
    (void)db_.engine_handle().First("SELECT COUNT(*) FROM courses", {}, {&n});
    return n;
  }

  Sandbox box_;
  support::db::Database db_;
  platform::redis::Pool redis_;
  std::string token_;
  fs::path root_;
};

TEST_P(PurgeTest, APurgeRemovesOnlyItsOwnLesson) {
  struct Case {
    std::string what;
    std::vector<Lesson> lessons;       // catalogued; the first is purged
    std::vector<Lesson> uncatalogued;  // meta files the ingest refuses
    // Relative to the case's directory; a directory here stands for everything below it.
    std::vector<std::string> gone;     // what its purge removes
    // Named in the expected log line; when empty, the purge must log no such line at all.
    std::string other;                 // the meta file that keeps its directory; "": none
    bool batch;                        // purged by batch action 3, else /record/remove-medias
  };
  const Case cases[] = {
      {"a folder of two lessons and a meta file of its own",
       {{"day/stray.json", {}, ""},
        {"day/g1_math_wang_T1/index.json", {"a.mp4"}, "c.jpg"},
        {"day/g1_math_li_T2/index.json", {"a.mp4"}, "c.jpg"}},
       {},
       {"day/stray.json"},
       "g1_math_li_T2/index.json",
       false},
      // Two copies of one lesson's meta file name the same cover.
      {"a lesson directory holding two meta files",
       {{"l/a.json", {"a.mp4"}, "c.jpg"}, {"l/b.json", {"b.mp4"}, "c.jpg"}},
       {},
       {"l/a.json", "l/a.mp4"},
       "b.json",
       true},
      {"a lesson directory holding a catalogued one",
       {{"o/index.json", {"ch1/a.mp4"}, "ch1/c.jpg"},
        {"o/g1_math_wang_T1/index.json", {"a.mp4"}, "c.jpg"}},
       {},
       {"o/index.json", "o/ch1"},
       "g1_math_wang_T1/index.json",
       false},
      {"a lesson directory holding one not catalogued",
       {{"o/index.json", {"a.mp4"}, "c.jpg"}},
       {{"o/g1_math_wang_T1/index.json", {"a.mp4"}, "c.jpg"}},
       {"o/index.json", "o/a.mp4", "o/c.jpg"},
       "g1_math_wang_T1/index.json",
       true},
      {"media in a sub-folder and no other meta file",
       {{"l/index.json", {"ch1/a.mp4", "ch1/b.mp4"}, "ch1/c.jpg"}},
       {},
       {"l"},
       "",
       false},
  };
  // Only catalogued lessons count, because the ingest refuses the "not a meta file" text, so
  // Rows() settles at exactly this number.
  size_t catalogued = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path dir = root_ / fmt::format("case{}", i + 1);
    for (const auto& l : cases[i].lessons) Write(dir, l);
    for (const auto& l : cases[i].uncatalogued) Write(dir, l, "not a meta file");
    catalogued += cases[i].lessons.size();
  }
  auto server = Start();
  ASSERT_TRUE(support::WaitUntil([&] { return Rows() == static_cast<int64_t>(catalogued); }, 60s))
      << Rows() << server->Stderr();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path dir = root_ / fmt::format("case{}", i + 1);
    std::vector<std::string> sns;
    for (const auto& l : c.lessons) sns.push_back(SnAt(dir / l.meta));
    // A fatal failure here ends the whole test, since every later check depends on this course.
    ASSERT_FALSE(sns[0].empty()) << c.what;
    std::vector<std::string> others;
    // Snapshots of the other lessons' rows, taken before the purge; others[k - 1] belongs to
    // sns[k].
    for (size_t k = 1; k < sns.size(); ++k) others.push_back(RowsOf(sns[k]));
    std::map<std::string, std::string> stay = Files(dir);
    std::erase_if(stay, [&](const auto& f) {
      for (const auto& g : c.gone) {
        // The "/" guard makes "l" match "l/a.mp4" but not a sibling such as "l2/x".
        if (f.first == g || f.first.starts_with(g + "/")) return true;
      }
      return false;
    });

    Bin(sns[0]);
    nlohmann::json reply = Purge(sns[0], c.batch);
    EXPECT_EQ(reply.value("status", -1), 0) << c.what << ": " << reply;
    // The course and its media must have no live rows left, whether the rows were deleted or only
    // marked.
    EXPECT_EQ(LiveCourses(sns[0]), 0) << c.what;
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM medias WHERE course_sn = ? AND deleted_at IS NULL", sns[0]), 0)
        << c.what;
    // Exact equality fails on a file removed beyond gone and on a file of gone left behind.
    EXPECT_EQ(Files(dir), stay) << c.what;
    // Needed for directories such as "o/ch1", which Files never lists.
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(dir / g)) << c.what << ": " << g;
    for (size_t k = 1; k < sns.size(); ++k) EXPECT_EQ(RowsOf(sns[k]), others[k - 1]) << c.what;

    if (c.other.empty()) {
      EXPECT_EQ(server->Stderr().find(fmt::format("purge of course {}:", sns[0])),
                std::string::npos)
          << c.what;
      continue;
    }
    // The lesson directory is the purged meta file's parent: "day" in case 1, "o" in cases 3 and
    // 4.
    const std::string lesson = (dir / c.lessons[0].meta).parent_path().string();
    const std::string line = platform::Quote(fmt::format(
        "purge of course {}: lesson directory {} left on disk but for the course's own files: it "
        "holds another meta file {}",
        sns[0], platform::Quote(lesson), platform::Quote(c.other)));
    // The line may come after the reply, so it is awaited for up to 10 seconds.
    EXPECT_TRUE(server->WaitForStderr(line, 10s)) << c.what << ": " << server->Stderr();
  }
  server->Signal(SIGTERM);
  // A clean exit on SIGTERM is part of what the test checks.
  EXPECT_EQ(server->Wait(), 0);
}

// A tree that cannot be read: the reply names the error, the rows stay,
// and the same purge works once it can be read.
TEST_P(PurgeTest, APurgeThatCannotReadTheTreeCanBeTriedAgain) {
  // A sibling of root_, so the rename moves the whole tree aside and can move it back.
  const fs::path away = root_.string() + ".away";
  struct Case {
    std::string what;
    std::function<void()> spoil, mend;
    std::string error;  // the cause the reply names
  };
  auto lock = [](const fs::path& p) {
    return std::function<void()>([p] {
      // Owner 12345 with mode 0700 leaves the directory unreadable to the server, as the class
      // comment describes.
      ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0) << p;
    });
  };
  auto unlock = [](const fs::path& p) {
    return std::function<void()>([p] {
      ASSERT_EQ(::chown(p.c_str(), 0, 0), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    });
  };
  // The folder of the third case's lesson, written by the loop below as day3.
  const fs::path day = root_ / "day3";
  const Case cases[] = {
      {"the upload root not there (a disk not mounted)", [&] { fs::rename(root_, away); },
       [&] { fs::rename(away, root_); },
       fmt::format("open {}: no such file or directory", root_.string())},
      {"the upload root of another user", lock(root_), unlock(root_),
       fmt::format("open {}: permission denied", root_.string())},
      {"a day folder of another user", lock(day), unlock(day),
       fmt::format("open {}: permission denied", day.string())},
  };
  std::vector<fs::path> metas;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path dir = root_ / fmt::format("day{}", i + 1);
    metas.push_back(dir / "g1_math_wang_T1" / "index.json");
    // One lesson per case, in day1 to day3, so each case purges a course of its own.
    Write(dir, {"g1_math_wang_T1/index.json", {"a.mp4"}, "c.jpg"});
  }
  auto server = Start();
  ASSERT_TRUE(support::WaitUntil([&] { return Rows() == static_cast<int64_t>(metas.size()); }, 60s))
      << Rows() << server->Stderr();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string sn = SnAt(metas[i]);
    ASSERT_FALSE(sn.empty()) << c.what;
    Bin(sn);
    const std::string rows = RowsOf(sn);
    // Taken after Bin, so the checks below compare against the binned state the failed purge must
    // keep.
    const auto files = Files(metas[i].parent_path());
    c.spoil();
    // Only the second case uses the batch route, so both routes are checked failing.
    nlohmann::json reply = Purge(sn, i % 2 == 1);
    // Mending before any check lets RowsOf and Files read the tree and leaves it readable for the
    // next case, even when a check below fails.
    c.mend();
    EXPECT_EQ(reply.value("status", -1), 1) << c.what << ": " << reply;
    // The reply carries a fixed prefix, then the course and the cause, such as "open <root>:
    // permission denied".
    EXPECT_EQ(reply.value("message", ""),
              fmt::format("服务器内部错误: purge of course {}: {}", sn, c.error))
        << c.what;
    EXPECT_EQ(RowsOf(sn), rows) << c.what;
    EXPECT_EQ(Files(metas[i].parent_path()), files) << c.what;

    // The retry always goes by /record/remove-medias, whatever route failed.
    nlohmann::json again = Post("/record/remove-medias", {{"record_id", sn}});
    EXPECT_EQ(again.value("status", -1), 0) << c.what << ": " << again;
    EXPECT_EQ(LiveCourses(sn), 0) << c.what;
    // The lesson directory holds no other meta file, so a successful purge removes it whole.
    EXPECT_FALSE(fs::exists(metas[i].parent_path())) << c.what;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// EngineName names each instance after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, PurgeTest, ::testing::Values("mysql", "postgres"),
                         support::db::EngineName);

}  // namespace
}  // namespace tests::e2e
