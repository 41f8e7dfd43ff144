// The device, course and audit-log routes as served, over the real Helper:
// database (both engines), Redis sessions, fake recorders and an upload tree
// of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/stores.h"
#include "api/testing.h"
#include "api/web_server.h"
#include "internal/helper/helper_testing.h"
#include "platform/redis/testing.h"
#include "record/system/tools/datetime.h"
#include "tests/support/log_capture.h"
#include "tools/api/testing.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using internal::helper::testing::HelperDbTest;
using internal::helper::testing::LiveRecorder;
using internal::model::Course;
using internal::model::Media;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

// The start time of every course here: 2024-09-29 15:06:50 in Shanghai.
const internal::model::Time kStart = std::chrono::system_clock::from_time_t(1727593610);

// Turns each "%XX" into the byte with that hex value, so "x%2Ey" becomes "x.y". A '%' followed by
// fewer than two characters is copied as it stands, and '+' is left alone.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The name a download is offered under (its UTF-8 form).
std::string downloadName(const HttpReply& r) {
  std::string cd = r.Header("Content-Disposition");
  // Only the RFC 5987 "filename*" form is read. An answer without it gives an empty name.
  size_t at = cd.find("filename*=UTF-8''");
  // 17 is the length of "filename*=UTF-8''". Everything from there to the end of the header is
  // decoded as the name.
  return at == std::string::npos ? "" : percentDecoded(cd.substr(at + 17));
}

// Parsing does not throw: a plain-text body, such as a 403 reply, yields a discarded value, which
// the tests check with is_discarded.
nlohmann::json body(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class BusinessRoutesTest : public HelperDbTest {
 public:  // the route table of the ownership test calls these
  // Each user's session is written to Redis under a token unique to this run. The server, built
  // afterwards, reads those sessions back through DaoSessionStore.
  void SetUp() override {
    HelperDbTest::SetUp();
    // If the database fixture failed, the rest of set-up is skipped, so no server starts against a
    // half-made database.
    if (HasFatalFailure()) return;
    sessions_ = std::make_shared<testing::RedisSessionStore>(redis());
    prefix_ = platform::redis::testing::UniquePrefix("biz");
    // A limited teacher, teachers who see everything, and an administrator.
    users_ = {
        {"all1", testing::User(11, "全部一", "9001")},
        {"all5", testing::User(12, "全部五", "9005")},
        {"own", testing::User(13, "本人", "9006")},
        {"nosn", testing::User(14, "无编号", "9006")},
        {"admin", testing::User(15, "管理员", "9008,5003,9001")},
    };
    // "own" has rights "9006" and a teacher SN, so it is the one limited user. "nosn" has the same
    // rights but no SN and, as the tests expect, sees every course. Every user except nosn and
    // admin gets the SN "T1".
    for (auto& [name, user] : users_) {
      if (name != "nosn" && name != "admin") user.Sn = "T1";
      // Put returns an error value that is empty on success, hence ASSERT_FALSE. The same holds
      // for every ASSERT_FALSE or EXPECT_FALSE on a store call below.
      ASSERT_FALSE(sessions_->Put(token(name), user));
    }
    // The upload tree must exist before the server is given it as upload_root.
    fs::create_directories(scratch() / "upload");
    // Sixteen worker threads let the repeated requests in the session test land on different
    // workers.
    server_ = std::make_unique<testing::ServingWebServer>(
        std::make_shared<DaoSessionStore>(dao()), std::make_shared<DaoAuditSink>(dao()), helper(),
        WebServer::Options{.upload_root = scratch() / "upload",
                           .ftp_root = ftp_root(),
                           .server = {.threads = 16}});
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    // The server is stopped first, so no worker still reads a session while its key is deleted.
    // Delete failures are ignored.
    server_.reset();
    for (const auto& [name, user] : users_) (void)redis()->Del("user:token:" + token(name));
    HelperDbTest::TearDown();
  }

  // The per-run prefix keeps these tokens apart from those of any other run that shares the Redis
  // server.
  std::string token(const std::string& user) const { return prefix_ + user; }
  int port() const { return server_->port(); }

  HttpReply Post(const std::string& user, const std::string& path, const nlohmann::json& req) {
    // A null request, as written by passing {}, is sent as the empty object "{}".
    return Call(port(), "POST", path, {{"Token", token(user)}}, req.is_null() ? "{}" : req.dump());
  }
  HttpReply Get(const std::string& user, const std::string& target) {
    return Call(port(), "GET", target, {{"Token", token(user)}});
  }

  // A catalogued lesson of teacher_sn below the upload tree: one media file
  // "a.mp4" with its cover "a.jpg" unless told otherwise. Returns the course.
  Course AddCourse(const std::string& teacher_sn, std::vector<std::string> files = {"a.mp4"}) {
    // The counter gives each course its own SN and folder. The folder name joins grade, course,
    // teacher name, teacher SN and SN.
    const std::string sn = "c" + std::to_string(++courses_);
    const fs::path dir = ftp_root() / ("三年级_数学_王老师_" + teacher_sn + "_" + sn);
    fs::create_directories(dir);
    Course c{.SN = sn,
             .Name = "数学",
             .Grade = "三年级",
             .TeacherSN = teacher_sn,
             .TeacherName = "王老师",
             .JSONPath = (dir / "meta.json").string(),
             .Duration = 60,
             .StartedAt = kStart,
             .MediasCount = static_cast<int32_t>(files.size())};
    // Each media file holds "media <name>" and gets a cover named after its stem holding "cover".
    // A media named "raw" thus gets "raw.jpg".
    for (const auto& f : files) {
      std::ofstream(dir / f) << "media " << f;
      const std::string cover = fs::path(f).stem().string() + ".jpg";
      std::ofstream(dir / cover) << "cover";
      c.Medias.push_back(Media{.Channel = "ch1",
                               .Path = (dir / f).string(),
                               .Size = 8,
                               .Duration = 60,
                               .Cover = (dir / cover).string(),
                               .StartedAt = kStart});
    }
    // The course is saved through the Helper, as a recorder's upload would be, before any route
    // sees it.
    EXPECT_FALSE(helper()->SaveCourse("", c));
    return c;
  }
  // The web path of a file of the tree.
  std::string WebPath(const std::string& file) const {
    // Maps a file below the ftp tree to the path the web server serves it under; the tests expect
    // it to start with "/ftp/".
    return helper()->ftp().GetRequestPath(file);
  }

  std::optional<Course> Stored(const std::string& sn) {
    // A failed lookup gives nullopt, so the callers assert before reading a field.
    auto c = dao()->RecordDetail(sn);
    if (!c) return std::nullopt;
    return *c;
  }

  std::vector<internal::model::AuditLog> AuditRows() {
    // The first 100 rows. The tests read front() as the newest row.
    auto page = dao()->LogList(internal::dao::LogQuery{.Limit = 100});
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->List : std::vector<internal::model::AuditLog>();
  }

  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::string prefix_;
  std::map<std::string, internal::protocol::SiteLoginResponseUser> users_;
  int courses_ = 0;
  std::unique_ptr<testing::ServingWebServer> server_;
};

// Every route that names one course, and the files of the tree: a user
// limited to their own courses reaches only those; the others reach all.
TEST_P(BusinessRoutesTest, CourseOwnershipOnEveryCourseRoute) {
  // JSON routes always answer HTTP 200 and put their verdict in the body's "status". Download and
  // file routes answer with the HTTP status itself.
  enum Kind { kJSON, kDownload, kFile };
  struct Route {
    const char* name;
    Kind kind;
    // The request for the course; for files, the target.
    std::function<HttpReply(BusinessRoutesTest&, const std::string&, const Course&)> call;
    // A refused call leaves the course as it was.
    bool mutates;
  };
  // Wraps a request builder into a route call that posts make(c) as the given user.
  auto json = [](const char* path, auto make) {
    return [path, make](BusinessRoutesTest& t, const std::string& user, const Course& c) {
      return t.Post(user, path, make(c));
    };
  };
  auto id = [](const Course& c) { return nlohmann::json{{"record_id", c.SN}}; };
  const Route routes[] = {
      {"info", kJSON, json("/record/info", id), false},
      {"modify", kJSON,
       json("/record/modify",
            [](const Course& c) {
              return nlohmann::json{
                  {"record_id", c.SN}, {"course_name", "改名"}, {"teacher_name", "李老师"}};
            }),
       true},
      {"delete", kJSON, json("/record/delete", id), true},
      {"back", kJSON, json("/record/back", id), false},
      {"share-status", kJSON, json("/record/share-status", id), false},
      {"remove-medias", kJSON, json("/record/remove-medias", id), true},
      {"batch", kJSON,
       json("/record/batch",
            [](const Course& c) {
              // Action 1 is the batch delete, as the description "批量操作：删除" in the audit test
              // shows.
              return nlohmann::json{{"record_ids", {c.SN}}, {"action", 1}};
            }),
       true},
      {"download-media", kDownload,
       [](BusinessRoutesTest& t, const std::string& user, const Course& c) {
         return t.Get(user, "/record/download-media?record_id=" + c.SN +
                                "&file_path=" + t.WebPath(c.Medias[0].Path));
       },
       false},
      {"/ftp media", kFile,
       [](BusinessRoutesTest& t, const std::string& user, const Course& c) {
         return t.Get(user, t.WebPath(c.Medias[0].Path));
       },
       false},
      {"/ftp cover", kFile,
       [](BusinessRoutesTest& t, const std::string& user, const Course& c) {
         return t.Get(user, t.WebPath(c.Medias[0].Cover));
       },
       false},
  };
  // admin is left out here. Only "own" is limited.
  const struct {
    const char* user;
    bool limited;
  } users[] = {{"all1", false}, {"all5", false}, {"own", true}, {"nosn", false}};

  // 4 users × 2 teachers × 10 routes make 80 calls, each on a fresh course, so a route that
  // deletes or changes a course cannot affect the next check.
  for (const auto& u : users) {
    for (const char* teacher : {"T1", "T2"}) {
      // A limited user may reach only courses whose teacher SN is its own, "T1". For example, own
      // on T2's course expects refusal.
      const bool allowed = !u.limited || std::string(teacher) == "T1";
      for (const auto& r : routes) {
        const Course c = AddCourse(teacher);
        HttpReply reply = r.call(*this, u.user, c);
        std::string what = std::string(u.user) + " on " + teacher + "'s course: " + r.name;
        if (r.kind == kJSON) {
          EXPECT_EQ(reply.status, 200) << what;
          // A refusal is status 7 with the fixed message, not an HTTP error.
          EXPECT_EQ(body(reply).value("status", -1), allowed ? 0 : 7) << what << " " << reply.body;
          if (!allowed) {
            EXPECT_EQ(reply.body, R"({"message":"禁止访问","status":7})") << what;
          }
        } else {
          // File and download routes refuse with HTTP 403. An allowed call must return the exact
          // file contents.
          EXPECT_EQ(reply.status, allowed ? 200 : 403) << what << " " << reply.body;
          if (allowed) {
            EXPECT_EQ(reply.body, r.name == std::string("/ftp cover") ? "cover" : "media a.mp4")
                << what;
          }
        }
        // For refused changes the stored course must be untouched: state 0, the original name, and
        // its media still on disk.
        if (!allowed && r.mutates) {
          auto stored = Stored(c.SN);
          ASSERT_TRUE(stored) << what;
          EXPECT_EQ(stored->State, 0) << what;
          EXPECT_EQ(stored->Name, "数学") << what;
          EXPECT_TRUE(fs::exists(c.Medias[0].Path)) << what;
        }
      }
    }
  }

  // A batch with one foreign course among its own changes nothing.
  const Course mine = AddCourse("T1"), theirs = AddCourse("T2");
  // One foreign SN refuses the whole batch. The user's own course is not deleted either.
  HttpReply mixed =
      Post("own", "/record/batch", {{"record_ids", {mine.SN, theirs.SN}}, {"action", 1}});
  EXPECT_EQ(body(mixed).value("status", -1), 7);
  EXPECT_EQ(Stored(mine.SN)->State, 0);
  // Files of the tree that belong to no course are no limited user's.
  std::ofstream(ftp_root() / "loose.mp4") << "x";
  // A file under the tree with no course is refused to the limited user but served to nosn.
  EXPECT_EQ(Get("own", "/ftp/loose.mp4").status, 403);
  EXPECT_EQ(Get("nosn", "/ftp/loose.mp4").status, 200);
  // An unknown course is refused to the limited user, and nothing more.
  EXPECT_EQ(body(Post("own", "/record/info", {{"record_id", "nope"}})).value("status", -1), 7);
  EXPECT_EQ(body(Post("all1", "/record/info", {{"record_id", "nope"}})).value("status", -1), 0);
}

TEST_P(BusinessRoutesTest, ListShowsTheUsersCoursesWithTheirUploadState) {
  const Course t1 = AddCourse("T1"), t2 = AddCourse("T2");
  const struct {
    const char* user;
    std::set<std::string> sns;
  } visible[] = {{"all1", {t1.SN, t2.SN}},
                 {"all5", {t1.SN, t2.SN}},
                 {"own", {t1.SN}},
                 {"nosn", {t1.SN, t2.SN}}};
  for (const auto& v : visible) {
    // "del": 0 asks for courses that are not deleted.
    nlohmann::json list = body(Post(v.user, "/record/list", {{"del", 0}}));
    ASSERT_EQ(list.value("status", -1), 0) << v.user;
    std::set<std::string> got;
    for (const auto& row : list["data"]["list"]) got.insert(row["record_id"]);
    EXPECT_EQ(got, v.sns) << v.user;
    // "count" must match the rows returned, here with no paging in the way.
    EXPECT_EQ(list["data"]["count"], v.sns.size()) << v.user;
  }

  // Uploads of the listing user (all1, id 11) count; others' do not.
  const Course both = AddCourse("T3", {"a.mp4", "b.mp4"});
  const Course one = AddCourse("T3", {"a.mp4", "b.mp4"});
  const Course others = AddCourse("T3", {"a.mp4"});
  const Course none = AddCourse("T3", {});
  for (const auto& m : both.Medias)
    ASSERT_FALSE(dao()->SaveUpload({.MediaID = m.ID, .UserId = 11}));
  ASSERT_FALSE(dao()->SaveUpload({.MediaID = one.Medias[0].ID, .UserId = 11}));
  // User 99 is not the listing user, so this upload must not count.
  ASSERT_FALSE(dao()->SaveUpload({.MediaID = others.Medias[0].ID, .UserId = 99}));
  // Filtered by teacher name "王", which every course here shares.
  nlohmann::json list =
      body(Post("all1", "/record/list", {{"teacher_name", "王"}, {"limit", 0}}))["data"];
  std::map<std::string, int> state;
  for (const auto& row : list["list"]) state[row["record_id"]] = row["upload_state"];
  EXPECT_EQ(state[both.SN], 2);
  EXPECT_EQ(state[one.SN], 1);
  EXPECT_EQ(state[others.SN], 0);
  EXPECT_EQ(state[none.SN], 0);

  // One row as sent: keys in order, times as local text.
  nlohmann::ordered_json row;
  // ordered_json keeps the keys in the order they were sent, which the key check below relies on.
  const auto all = nlohmann::ordered_json::parse(Post("all1", "/record/list", {}).body);
  ASSERT_EQ(all.value("status", -1), 0) << all;
  for (const auto& r : all.at("data").at("list")) {
    if (r["record_id"] == t2.SN) row = r;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"record_id", "live_id", "school", "grade", "teacher_sn",
                                            "teacher_name", "title", "course_name", "course_time",
                                            "space_name", "course_duration", "media_num",
                                            "media_duration", "upload_state", "del", "add_time"}));
  // kStart 1727593610 is 07:06:50 UTC. Shown as 15:06:50, it confirms that times are sent as
  // Shanghai local text.
  EXPECT_EQ(row["course_time"], "2024-09-29 15:06:50");
  EXPECT_EQ(row["teacher_sn"], "T2");
  EXPECT_EQ(row["media_num"], 1);

  // The media list speaks web paths.
  nlohmann::json info = body(Post("all1", "/record/info", {{"record_id", t1.SN}}))["data"];
  // The info data is the course's media list; this course has one media.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["file_path"], WebPath(t1.Medias[0].Path));
  EXPECT_TRUE(info[0]["file_path"].get<std::string>().starts_with("/ftp/"));
  EXPECT_EQ(info[0]["img_path"], WebPath(t1.Medias[0].Cover));
  EXPECT_EQ(info[0]["start_time"], "2024-09-29 15:06:50");
}

// Downloads take a course SN and a web path. Only a media catalogued for that course and lying
// inside the tree is served.
TEST_P(BusinessRoutesTest, DownloadsOnlyCataloguedFilesInsideTheTree) {
  const Course c = AddCourse("T1", {"a.mp4", "raw"});
  auto download = [&](const std::string& web_path) {
    return Get("all1", "/record/download-media?record_id=" + c.SN + "&file_path=" + web_path);
  };
  HttpReply mp4 = download(WebPath(c.Medias[0].Path));
  ASSERT_EQ(mp4.status, 200) << mp4.body;
  EXPECT_EQ(mp4.body, "media a.mp4");
  // The offered name is grade_course_teacher_channel_start plus the file's extension. The media
  // "raw" has none, so its name ends in ".".
  EXPECT_EQ(downloadName(mp4), "三年级_数学_王老师_ch1_2024-09-29T15:06:50.mp4");
  EXPECT_EQ(downloadName(download(WebPath(c.Medias[1].Path))),
            "三年级_数学_王老师_ch1_2024-09-29T15:06:50.");

  // On disk in the tree but not catalogued, or another course's.
  const fs::path lesson = fs::path(c.Medias[0].Path).parent_path();
  // a.jpg exists beside the media but is only a cover, not a catalogued media, so the lookup fails
  // with status 500.
  HttpReply loose = download(WebPath((lesson / "a.jpg").string()));
  EXPECT_EQ(loose.status, 500);
  EXPECT_EQ(loose.body, "服务器内部错误: media not found");

  // Catalogued, but leading out of the tree: through ".." or a link.
  std::ofstream(scratch() / "secret.mp4") << "secret";
  // The link lies inside the lesson folder but points at a file outside the tree.
  fs::create_symlink(scratch() / "secret.mp4", lesson / "link.mp4");
  Course escaping = c;
  escaping.SN = "escape";
  // The copy gets the SN "escape" and a zero ID, and its two medias replace c's.
  escaping.ID = 0;
  escaping.Medias = {
      Media{.Channel = "x",
            .Path = (lesson / ".." / ".." / "secret.mp4").string(),
            .StartedAt = kStart},
      Media{.Channel = "y", .Path = (lesson / "link.mp4").string(), .StartedAt = kStart}};
  ASSERT_FALSE(helper()->SaveCourse("", escaping));
  // Both medias are catalogued, yet each is refused: one by its "..", the other by its link
  // target.
  for (const auto& m : escaping.Medias) {
    HttpReply r =
        Get("all1", "/record/download-media?record_id=escape&file_path=" + WebPath(m.Path));
    EXPECT_EQ(r.status, 500) << m.Path;
    EXPECT_EQ(r.body, "服务器内部错误: media file is outside the upload tree") << m.Path;
  }
}

// Bytes that are not UTF-8 name no catalogued file, even where such a file
// lies on disk: the answer is that of an unknown path, and no lookup is
// made (PostgreSQL would refuse it).
TEST_P(BusinessRoutesTest, PathsThatAreNotUTF8NameNoFile) {
  const Course c = AddCourse("T1");
  fs::create_directories(ftp_root() / "day");
  // The file names hold the byte 0xFF, which is not valid UTF-8, both in the ftp tree and in the
  // upload folder.
  std::ofstream(ftp_root() / "day" / "\xff.mp4") << "x";
  std::ofstream(scratch() / "upload" / "\xff.png") << "x";
  const std::string download = "/record/download-media?record_id=";
  const std::string media = "&file_path=" + WebPath(c.Medias[0].Path);
  for (const char* user : {"own", "nosn", "admin"}) {
    for (const std::string& target :
         {std::string("/ftp/day/%ff.mp4"), std::string("/upload/%ff.png"),
          download + c.SN + "&file_path=/ftp/day/%ff.mp4", download + "%ff" + media}) {
      HttpReply r = Get(user, target);
      EXPECT_EQ(r.status, 404) << user << " " << target << ": " << r.body;
    }
    // The same download with a valid SN and path still succeeds for every user, so the 404s come
    // from the bytes alone.
    EXPECT_EQ(Get(user, download + c.SN + media).status, 200) << user;
  }
}

// The rows these routes leave in the real audit log, newest first.
TEST_P(BusinessRoutesTest, AuditRowsInTheDatabase) {
  // A fake recorder listening on a local address, so adding a device can reach it.
  auto recorder = LiveRecorder();
  const Course a = AddCourse("T1"), b = AddCourse("T1");
  struct Step {
    const char* path;
    nlohmann::json req;
    // A step whose action is nullptr must leave the row count unchanged.
    const char* action;  // nullptr: no row
    std::string description;
  };
  // The steps run in order on the same two courses. a is modified, deleted, restored,
  // batch-deleted and restored, then its files are removed; b ends fully deleted by batch action
  // 3.
  std::vector<Step> steps = {
      {"/devices/add",
       {{"ip", recorder->Address()}, {"name", "教室"}, {"dev_id", "42"}, {"username", "admin"}},
       "添加设备",
       "设备名称：教室，设备 ID：42，设备 IP：" + recorder->Address()},
      {"/devices/list", {{"page", 0}}, nullptr, ""},
      {"/record/modify",
       {{"record_id", a.SN}, {"course_name", "语文"}, {"teacher_name", "张老师"}},
       "更新录播信息",
       "课程 ID：" + a.SN + "，课程名称：语文，老师姓名：张老师"},
      {"/record/delete", {{"record_id", a.SN}}, "删除录播内容", "课程 ID：" + a.SN},
      {"/record/back", {{"record_id", a.SN}}, "恢复录播内容", "课程 ID：" + a.SN},
      {"/record/batch",
       {{"record_ids", {a.SN, b.SN}}, {"action", 1}},
       "批量操作录播内容",
       "批量操作：删除，课程 ID：" + a.SN + "," + b.SN},
      {"/record/batch",
       {{"record_ids", {a.SN}}, {"action", 2}},
       "批量操作录播内容",
       "批量操作：恢复，课程 ID：" + a.SN},
      {"/record/batch",
       {{"record_ids", {b.SN}}, {"action", 3}},
       "批量操作录播内容",
       "批量操作：彻底删除，课程 ID：" + b.SN},
      {"/record/remove-medias", {{"record_id", a.SN}}, "彻底删除录播文件", "课程 ID：" + a.SN},
      {"/devices/batch-control",
       {{"ids", nlohmann::json::array()}, {"action", "stop"}},
       "批量控制设备",
       ""},
  };
  // Counts the rows written so far, so each logged step must add exactly one.
  size_t rows = 0;
  for (const auto& s : steps) {
    HttpReply r = Post("admin", s.path, s.req);
    // Every step must succeed; the check below relies on the order of the steps.
    ASSERT_EQ(body(r).value("status", -1), 0) << s.path << " " << r.body;
    auto logs = AuditRows();
    if (s.action == nullptr) {
      EXPECT_EQ(logs.size(), rows) << s.path;
      continue;
    }
    ASSERT_EQ(logs.size(), ++rows) << s.path;
    const auto& row = logs.front();
    EXPECT_EQ(row.Action, s.action) << s.path;
    EXPECT_EQ(row.Description, s.description) << s.path;
    // The request and reply texts are not kept in the row.
    EXPECT_EQ(row.Payload, "") << s.path;
    EXPECT_EQ(row.Response, "") << s.path;
    EXPECT_EQ(row.UserID, 15) << s.path;
    EXPECT_EQ(row.Username, "管理员") << s.path;
    EXPECT_TRUE(row.IP.starts_with("127.0.0.1:") && row.IP.size() > 10) << row.IP;
  }

  // Modify and delete of the device just added: no line, then its name.
  auto device = dao()->GetDeviceByIP(recorder->Address());
  ASSERT_TRUE(device);
  ASSERT_EQ(body(Post("admin", "/devices/modify",
                      {{"id", device->ID}, {"ip", device->IP}, {"name", "改名"}, {"dev_id", "42"}}))
                .value("status", -1),
            0);
  // Modifying a device writes a row with an empty description.
  EXPECT_EQ(AuditRows().front().Action, "更新设备信息");
  EXPECT_EQ(AuditRows().front().Description, "");
  ASSERT_EQ(body(Post("admin", "/devices/delete", {{"id", device->ID}})).value("status", -1), 0);
  EXPECT_EQ(AuditRows().front().Action, "删除设备");
  // The delete row names the device as it was then, after the rename.
  EXPECT_EQ(AuditRows().front().Description, "设备名称：改名");

  // A failed change leaves no row.
  const size_t before = AuditRows().size();
  // The device is already gone, so the delete fails, with the dao's reason in the message.
  HttpReply failed = Post("admin", "/devices/delete", {{"id", device->ID}});
  EXPECT_EQ(body(failed).value("message", ""), "服务器内部错误: 获取设备失败：record not found");
  EXPECT_EQ(AuditRows().size(), before);

  // The audit list shows them, newest first.
  nlohmann::json list = body(Post("admin", "/log/list", {{"page", 0}, {"limit", 2}}));
  ASSERT_EQ(list.value("status", -1), 0) << list;
  EXPECT_EQ(list["data"]["count"], before);
  ASSERT_EQ(list["data"]["list"].size(), 2u);
  EXPECT_EQ(list["data"]["list"][0]["detail"], "设备名称：改名");
  // own lacks the rights for the audit list and gets a plain-text 403, which parses as discarded.
  EXPECT_EQ(body(Post("own", "/log/list", {})).is_discarded(), true);  // 403, plain text
}

// Every request reads the stored user again: a change of rights or a broken
// record shows at the next request, whichever worker takes it.
TEST_P(BusinessRoutesTest, SessionsAreReadAsTheyNowStand) {
  auto statuses = [&] {
    std::set<int> seen;
    // Forty requests across sixteen workers show whether any worker answers from an older copy of
    // the session.
    for (int i = 0; i < 40; ++i) seen.insert(Post("admin", "/log/list", {}).status);
    return seen;
  };
  ASSERT_EQ(statuses(), std::set<int>{200});
  // Rights of "9008" alone no longer admit this user to the audit list.
  ASSERT_FALSE(sessions_->Put(token("admin"), testing::User(15, "管理员", "9008")));
  EXPECT_EQ(statuses(), std::set<int>{403});
  // A stored session that is not complete JSON makes each request fail with 500.
  ASSERT_FALSE(redis()->Set("user:token:" + token("admin"), "{\"id\":15,", std::chrono::hours(1)));
  EXPECT_EQ(statuses(), std::set<int>{500});
  ASSERT_FALSE(sessions_->Put(token("admin"), users_.at("admin")));
  EXPECT_EQ(statuses(), std::set<int>{200});
  // Once the key is gone the token is unknown, and the answer is 401.
  ASSERT_TRUE(redis()->Del("user:token:" + token("admin")).has_value());
  EXPECT_EQ(statuses(), std::set<int>{401});
}

TEST_P(BusinessRoutesTest, DeviceListCarriesTheCachedStatus) {
  // AddDevice is the fixture's own helper. It returns the new row's id.
  const int64_t fresh = AddDevice("10.0.0.1", "1", "甲");
  const int64_t polled = AddDevice("10.0.0.2", "2", "乙");
  // A stored state of 2 stands for a polled device. The fresh one has none.
  ASSERT_FALSE(dao()->UpdateDeviceState(polled, 2));
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(
      Post("admin", "/devices/list", {{"limit", 1}, {"page", 1}}).body);
  ASSERT_EQ(reply["status"], 0) << reply;
  EXPECT_EQ(reply["data"]["count"], 2);
  ASSERT_EQ(reply["data"]["list"].size(), 1u);
  const auto& row = reply["data"]["list"][0];
  EXPECT_EQ(row["id"], polled);
  EXPECT_EQ(row["status"], 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ip", "dev_id", "position", "created_at",
                                            "updated_at", "status"}));

  nlohmann::json all = body(Post("admin", "/devices/list", {}));
  ASSERT_EQ(all["data"]["list"].size(), 2u);
  EXPECT_EQ(all["data"]["list"][0]["id"], fresh);
  // A device with no stored state is listed with status -1.
  EXPECT_EQ(all["data"]["list"][0]["status"], -1);

  // A body that does not decode is code 4; an unknown session 401.
  HttpReply bad = Call(port(), "POST", "/devices/add", {{"Token", token("admin")}}, "[1");
  EXPECT_EQ(body(bad).value("status", -1), 4);
  // So is a device without an address; one with a port is fine.
  const std::pair<const char*, nlohmann::json> no_ip[] = {
      {"/devices/add", {{"name", "丙"}, {"dev_id", "3"}}},
      {"/devices/add", {{"ip", ""}, {"name", "丙"}, {"dev_id", "3"}}},
      {"/devices/modify", {{"id", fresh}, {"ip", ""}, {"name", "丙"}}},
  };
  for (const auto& [path, req] : no_ip) {
    nlohmann::json r = body(Post("admin", path, req));
    EXPECT_EQ(r.value("status", -1), 4) << path << " " << req.dump();
    EXPECT_EQ(r.value("message", ""), "参数无效: ip must not be empty") << path;
  }
  // The refused modify left the address as it was, and the refused add stored nothing under dev_id
  // 3.
  EXPECT_EQ(Device(fresh).IP, "10.0.0.1");
  // value_or(true) makes a failed lookup fail the check as well.
  EXPECT_FALSE(dao()->ExistDeviceByDeviceID("3").value_or(true));
  auto recorder = LiveRecorder();
  EXPECT_EQ(body(Post("admin", "/devices/modify",
                      {{"id", fresh}, {"ip", recorder->Address()}, {"name", "甲"}}))
                .value("status", -1),
            0);
  EXPECT_EQ(Device(fresh).IP, recorder->Address());
  // "gone" was never put in the session store.
  EXPECT_EQ(Call(port(), "POST", "/devices/list", {{"Token", token("gone")}}, "{}").status, 401);
}

// A recorder's address is stored only as an IPv4 address or a host name, with an optional
// port: anything else would reach "http://<address>/sdk/..." elsewhere, or not at all.
TEST_P(BusinessRoutesTest, AddAndModifyStoreOnlyRecorderAddresses) {
  const int64_t row = AddDevice("127.0.9.100", "100", "甲");
  const std::string refused_text =
      "参数无效: ip must be an IPv4 address or a host name, with an optional port";
  const std::string refused[] = {
      "127.0.9.1; touch x", "user@127.0.9.3",
      "127.0.9.7/#",        "127.0.9.8/x?y=",
      "127.0.9.9\r\nX: 1",  "$(id)",
      "999.1.1.1",          "http://127.0.9.2",
      " 127.0.9.4",         std::string("127.0.9.5\0", 10),
  };
  int n = 0;
  for (const std::string& ip : refused) {
    // Each attempt uses its own dev_id (201, 202, …), so a refusal cannot come from a duplicate
    // device id.
    const std::string dev_id = std::to_string(200 + ++n);
    nlohmann::json added =
        body(Post("admin", "/devices/add", {{"ip", ip}, {"name", "乙"}, {"dev_id", dev_id}}));
    EXPECT_EQ(added.value("status", -1), 4) << ip;
    EXPECT_EQ(added.value("message", ""), refused_text) << ip;
    EXPECT_FALSE(dao()->ExistDeviceByDeviceID(dev_id).value_or(true)) << ip;
    nlohmann::json modified =
        body(Post("admin", "/devices/modify", {{"id", row}, {"ip", ip}, {"name", "乙"}}));
    EXPECT_EQ(modified.value("status", -1), 4) << ip;
    EXPECT_EQ(modified.value("message", ""), refused_text) << ip;
    // The refused modify leaves both the address and the name of the row as they were.
    EXPECT_EQ(Device(row).IP, "127.0.9.100") << ip;
    EXPECT_EQ(Device(row).Name, "甲") << ip;
  }
  // Only the row made at the start exists; no refused add slipped through.
  auto all = dao()->DeviceList("", "", 0, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 1);

  // Nothing answers at these: the rename on the recorder fails and is only logged.
  for (const std::string ip : {"127.0.9.10", "localhost", "127.0.9.11:8080"}) {
    const std::string dev_id = std::to_string(300 + ++n);
    nlohmann::json added =
        body(Post("admin", "/devices/add", {{"ip", ip}, {"name", "丙"}, {"dev_id", dev_id}}));
    EXPECT_EQ(added.value("status", -1), 0) << ip << " " << added;
    EXPECT_TRUE(dao()->ExistDeviceByIP(ip).value_or(false)) << ip;
    nlohmann::json modified =
        body(Post("admin", "/devices/modify", {{"id", row}, {"ip", ip}, {"name", "甲"}}));
    EXPECT_EQ(modified.value("status", -1), 0) << ip << " " << modified;
    EXPECT_EQ(Device(row).IP, ip);
  }
}

// A recorder that takes every set-up call and any firmware image.
std::unique_ptr<tests::fakes::FakeRecorder> SetUpRecorder() {
  auto r = LiveRecorder();
  for (const char* path :
       {"/sdk/SetAudioConfig", "/sdk/OperateSoundCmd", "/sdk/AddRemoteDevice",
        "/sdk/SetChannelBaseConfig", "/sdk/SetRecordConfig", "/sdk/OperateAutotrackCmd",
        "/sdk/OperateDivisionCmd", "/sdk/OperateDirectChannel", "/sdk/SetNetworkConfig",
        "/sdk/SetUploadConfig"}) {
    r->Answer(path, 1);
  }
  r->Answer("/sdk/GetChannelStatus", 1, "",
            nlohmann::json::array({{{"name", "老师全景"}, {"ip", "10.0.0.5"}}}));
  r->Answer("/sdk/GetNetworkConfig", 1, "",
            nlohmann::json{{"ipv4", {{"dhcp", 0}, {"ip", "10.0.0.9"}}}});
  r->Answer("/sdk/file/upload", 1, "", nlohmann::json{{"fileName", "kept.bin"}});
  r->Answer("/sdk/UpdateSystem", 1);
  return r;
}

TEST_P(BusinessRoutesTest, InitialisationConfigurationAndUploadTargetRoutes) {
  // Gives the FTP server address that update-ftp sends to the recorder.
  WriteConfig("ftp_server:\n  host: 10.0.0.2\n  port: 21\n");
  auto recorder = SetUpRecorder();
  const int64_t id = AddDevice(recorder->Address(), "21", "教室一");

  // Any address that is not dotted IPv4 refuses the request before the recorder is asked.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"teacher_ip", "10.0.0.5:554/x"}, {"ip", "10.0.0.300"}, {"dns", "dns.example"}}) {
    nlohmann::json bad = body(Post("admin", "/devices/init", {{"id", id}, {key, value}}));
    EXPECT_EQ(bad.value("status", -1), 4) << key;
    EXPECT_EQ(bad.value("message", ""), "参数无效: " + key + ": invalid ipv4 format");
  }
  // No refused request reached the recorder.
  EXPECT_TRUE(recorder->Requests().empty());

  nlohmann::json init =
      body(Post("admin", "/devices/init", {{"id", id}, {"dhcp", 0}, {"teacher_ip", "10.0.0.5"}}));
  ASSERT_EQ(init.value("status", -1), 0) << init;
  // Initialising with a teacher address makes two AddRemoteDevice calls on the recorder.
  EXPECT_EQ(recorder->Requests("/sdk/AddRemoteDevice").size(), 2u);
  EXPECT_EQ(AuditRows().front().Action, "初始化设备");
  EXPECT_EQ(AuditRows().front().Description, "设备名称：教室一，设备 ID：21");

  nlohmann::ordered_json config =
      nlohmann::ordered_json::parse(Post("admin", "/devices/configs", {{"id", id}}).body);
  ASSERT_EQ(config["status"], 0) << config;
  EXPECT_EQ(config["data"].dump(), fmt::format(R"({{"dhcp":0,"ip":"10.0.0.9","id":{},)"
                                               R"("teacher_ip":"10.0.0.5","student_ip":""}})",
                                               id));

  // Clearing the requests makes the count below cover only the update-ftp call.
  recorder->ClearRequests();
  nlohmann::json ftp = body(Post("admin", "/devices/update-ftp", {{"ids", {id}}}));
  ASSERT_EQ(ftp.value("status", -1), 0) << ftp;
  EXPECT_EQ(recorder->Requests("/sdk/SetUploadConfig").size(), 1u);
  EXPECT_EQ(AuditRows().front().Action, "更新 FTP 信息");
  EXPECT_EQ(body(Post("own", "/devices/update-ftp", {})).is_discarded(), true);  // 403
}

// A multipart form as a browser sends it: values, then the file part "file" when named.
std::string romForm(const std::vector<std::pair<std::string, std::string>>& values,
                    const std::string& filename, const std::string& image) {
  // Values come first, then the "file" part, and only when a filename is given. Every part uses
  // the fixed boundary "BOUNDARY", which the callers name in Content-Type.
  std::string out;
  for (const auto& [name, value] : values) {
    out += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  }
  if (!filename.empty()) {
    out += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + image + "\r\n";
  }
  return out + "--BOUNDARY--\r\n";
}

TEST_P(BusinessRoutesTest, FirmwareRoute) {
  auto a = SetUpRecorder();
  auto b = SetUpRecorder();
  const int64_t id_a = AddDevice(a->Address(), "31");
  AddDevice(b->Address(), "32");
  auto send = [&](const std::string& form) {
    return body(Call(
        port(), "POST", "/devices/update-rom",
        {{"Token", token("admin")}, {"Content-Type", "multipart/form-data; boundary=BOUNDARY"}},
        form));
  };
  // The date part of the current time names the folder the upload is kept in.
  std::string now = record::system::tools::GetDatetimeStr(std::chrono::system_clock::now());
  const std::string day = now.substr(0, 10);

  // The name "../../x.bin" is kept as "x.bin" under .rom/<day>, while the audit line shows the
  // name as sent.
  nlohmann::json all = send(romForm({{"selected_all", "true"}}, "../../x.bin", "image one"));
  ASSERT_EQ(all.value("status", -1), 0) << all;
  for (auto* r : {a.get(), b.get()}) EXPECT_EQ(r->Requests("/sdk/UpdateSystem").size(), 1u);
  EXPECT_EQ(AuditRows().front().Action, "批量刷新 ROM");
  EXPECT_EQ(AuditRows().front().Description, "ROM 文件：../../x.bin");
  std::ifstream kept(scratch() / "upload" / ".rom" / day / "x.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "image one");
  // Kept below the upload tree, never served from it.
  EXPECT_EQ(Call(port(), "GET", "/upload/.rom/" + day + "/x.bin").status, 404);
  // A percent-encoded dot in the path is refused just as the plain ".rom" is.
  EXPECT_EQ(Call(port(), "GET", "/upload/%2erom/" + day + "/x.bin").status, 404);

  // Only "true" selects everything; the ids are decimal, anything else counts as 0.
  a->ClearRequests();
  b->ClearRequests();
  // "TRUE" selects no device, yet the request succeeds and the image is still kept.
  nlohmann::json upper = send(romForm({{"selected_all", "TRUE"}}, "y.bin", "image two"));
  ASSERT_EQ(upper.value("status", -1), 0) << upper;
  EXPECT_TRUE(a->Requests().empty());
  EXPECT_TRUE(b->Requests().empty());
  EXPECT_TRUE(fs::exists(scratch() / "upload" / ".rom" / day / "y.bin"));
  nlohmann::json some =
      send(romForm({{"ids", std::to_string(id_a)}, {"ids", "x"}}, "z.bin", "image three"));
  ASSERT_EQ(some.value("status", -1), 0) << some;
  EXPECT_EQ(a->Requests("/sdk/UpdateSystem").size(), 1u);
  EXPECT_TRUE(b->Requests().empty());

  // No file part: code 1.
  nlohmann::json none = send(romForm({{"selected_all", "true"}}, "", ""));
  EXPECT_EQ(none.value("status", -1), 1);
  EXPECT_EQ(none.value("message", ""), "服务器内部错误: http: no such file");
}

// Larger than any read-ahead, with near-delimiters inside: the image reaches disk and every
// recorder byte for byte; a form cut short leaves nothing in the firmware folder.
TEST_P(BusinessRoutesTest, FirmwareRouteStreamsTheImageToDisk) {
  auto r = SetUpRecorder();
  AddDevice(r->Address(), "41");
  // 3 << 20 is a 3 MiB image.
  std::string image(3 << 20, '\0');
  // The bytes vary with their position, so a lost, doubled or moved byte breaks the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 2654435761u >> 24);
  // Near-delimiters sit at the start, near 64 KiB, at 1 MiB and near the end. Each differs from
  // "\r\n--BOUNDARY" in its last letter, and the one in the middle stops a letter short.
  for (size_t at : {size_t{0}, size_t{65535}, size_t{1} << 20, image.size() - 14}) {
    image.replace(at, 14, "\r\n--BOUNDARX-");
  }
  image.replace(image.size() / 2, 12, "\r\n--BOUNDAR");
  auto send = [&](const std::string& form) {
    return body(Call(
        port(), "POST", "/devices/update-rom",
        {{"Token", token("admin")}, {"Content-Type", "multipart/form-data; boundary=BOUNDARY"}},
        form));
  };
  const fs::path rom = scratch() / "upload" / ".rom";
  std::string now = record::system::tools::GetDatetimeStr(std::chrono::system_clock::now());

  nlohmann::json ok = send(romForm({{"selected_all", "true"}}, "big.bin", image));
  ASSERT_EQ(ok.value("status", -1), 0) << ok;
  std::ifstream kept(rom / now.substr(0, 10) / "big.bin", std::ios::binary);
  // EXPECT_TRUE on == rather than EXPECT_EQ keeps a mismatch from printing megabytes.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == image);
  auto uploads = r->Requests("/sdk/file/upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_FALSE(uploads[0].parts.empty());
  EXPECT_EQ(uploads[0].parts[0].data.size(), image.size());
  EXPECT_TRUE(uploads[0].parts[0].data == image);

  r->ClearRequests();
  std::string cut = romForm({{"selected_all", "true"}}, "cut.bin", image);
  // Dropping the closing boundary makes the form end early.
  cut.resize(cut.size() - std::string("\r\n--BOUNDARY--\r\n").size());
  nlohmann::json refused = send(cut);
  EXPECT_EQ(refused, nlohmann::json::parse(R"({"message":"参数无效: multipart body ends before )"
                                           R"(its closing boundary","status":4})"));
  // The cut form reached no recorder.
  EXPECT_TRUE(r->Requests().empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(rom)) {
    left.push_back(entry.path().filename().string());
  }
  // Only the date folder left by the first upload remains, and cut.bin is not in it.
  EXPECT_EQ(left, std::vector<std::string>{now.substr(0, 10)});
  EXPECT_FALSE(fs::exists(rom / now.substr(0, 10) / "cut.bin"));
}

TEST_P(BusinessRoutesTest, FinderRouteReportsARangeItCannotRead) {
  // A single address without a prefix length cannot be read as a range.
  nlohmann::json bad = body(Post("admin", "/devices/finder", {{"cidr", "10.0.0.1"}}));
  EXPECT_EQ(bad.value("status", -1), 1);
  EXPECT_EQ(bad.value("message", ""),
            "服务器内部错误: 自动查找设备失败：get ips error: invalid CIDR address: 10.0.0.1");
  // A range without host addresses probes nothing and succeeds.
  nlohmann::json empty = body(Post("admin", "/devices/finder", {{"cidr", "10.0.0.7/32"}}));
  EXPECT_EQ(empty.value("status", -1), 0) << empty;
  EXPECT_EQ(AuditRows().front().Action, "查找设备");
}

// A change that answers success keeps its row whatever its texts hold:
// lines too long for the description, bytes that are not UTF-8 and NULs
// are stored fitted, on both engines.
TEST_P(BusinessRoutesTest, AuditRowsKeepTextsTheColumnsCannotHoldAsSent) {
  // The backend URL is the base of the logo URL in the audit line.
  WriteConfig("  backend: https://10.1.2.3/api2\n");
  auto recorder = SetUpRecorder();
  AddDevice(recorder->Address(), "51");
  const Course c = AddCourse("T1");
  const std::string date =
      record::system::tools::GetDatetimeStr(std::chrono::system_clock::now()).substr(0, 10);
  const std::string gbk = "\xc2\xde\xc2\xed";  // 罗马 in GBK
  // Each of the four GBK bytes is invalid UTF-8 and is stored as U+FFFD.
  const std::string repaired = "\uFFFD\uFFFD\uFFFD\uFFFD";
  auto form = [&](const std::string& path, const std::string& name) {
    return Call(
        port(), "POST", path,
        {{"Token", token("admin")}, {"Content-Type", "multipart/form-data; boundary=BOUNDARY"}},
        romForm({{"selected_all", "true"}}, name, "image"));
  };
  // The id starts with a NUL and runs to 70,001 characters. The stored line leaves out the NUL and
  // is cut to 65,535 bytes.
  const std::string long_id = std::string("\0", 1) + std::string(70000, 'x');
  const std::string batch_line = "批量操作：删除，课程 ID：" + c.SN + "," + long_id.substr(1);
  struct Case {
    const char* what;
    std::function<HttpReply()> call;
    std::string action, description;
  };
  const Case cases[] = {
      {"batch of 70,000 characters",
       [&] {
         return Post("admin", "/record/batch", {{"record_ids", {c.SN, long_id}}, {"action", 1}});
       },
       "批量操作录播内容", batch_line.substr(0, 65535)},
      {"logo named in GBK", [&] { return form("/basics/upload", gbk + ".png"); }, "上传 LOGO",
       "Logo 地址：https://10.1.2.3/api2/upload/" + date + "/" + repaired + ".png"},
      {"firmware named in GBK", [&] { return form("/devices/update-rom", gbk + ".bin"); },
       "批量刷新 ROM", "ROM 文件：" + repaired + ".bin"},
  };
  for (const auto& k : cases) {
    HttpReply r = k.call();
    ASSERT_EQ(body(r).value("status", -1), 0) << k.what << " " << r.body.substr(0, 200);
    auto rows = AuditRows();
    ASSERT_FALSE(rows.empty()) << k.what;
    EXPECT_EQ(rows.front().Action, k.action) << k.what;
    EXPECT_TRUE(rows.front().Description == k.description)
        << k.what << ": " << rows.front().Description.substr(0, 200);
    EXPECT_EQ(rows.front().UserID, 15) << k.what;
  }
  // The batch deleted c despite the unknown long id beside it.
  EXPECT_EQ(Stored(c.SN)->State, 1);
  // Each case wrote exactly one row.
  EXPECT_EQ(AuditRows().size(), std::size(cases));
}

// Where a row still cannot be written, the log says whose change on which
// route it was, and why.
TEST_P(BusinessRoutesTest, AnAuditRowThatCannotBeWrittenIsLogged) {
  const Course c = AddCourse("T1");
  // With the table dropped, writing the audit row fails, yet the change itself must still succeed.
  ASSERT_TRUE(engine().Exec("DROP TABLE audit_logs", {}));
  tests::support::LogCapture logs;
  HttpReply r = Post("admin", "/record/delete", {{"record_id", c.SN}});
  EXPECT_EQ(r.body, R"({"message":"success","status":0})");
  EXPECT_EQ(Stored(c.SN)->State, 1);
  const std::string head =
      "[WEB] audit row of user 15 on POST /record/delete failed: 服务器内部错误: ";
  std::string line;
  for (const auto& l : logs.Lines()) {
    if (l.find(head) != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty()) << "no line holds " << head;
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  // The logged reason comes from the database engine and names the missing table.
  EXPECT_NE(line.find("audit_logs"), std::string::npos) << line;  // the engine's reason
}

// Sessions read from the store, and a renewal that always fails (the store gone for a moment
// between the login check and the audit step).
class RenewalFails : public DaoSessionStore {
 public:
  using DaoSessionStore::DaoSessionStore;
  // Every renewal fails with a fixed connection error.
  platform::Error AddTokenExpiredTime(const std::string&) override {
    return platform::Error("dial tcp 127.0.0.1:6379: connect: connection refused");
  }
};

TEST_P(BusinessRoutesTest, AChangeKeepsItsAuditRowWhenTheRenewalFails) {
  const Course c = AddCourse("T1");
  // A separate server that renews through RenewalFails. Sessions are still read from the store, so
  // the admin token remains valid.
  testing::ServingWebServer server(
      std::make_shared<RenewalFails>(dao()), std::make_shared<DaoAuditSink>(dao()), helper(),
      WebServer::Options{.upload_root = scratch() / "upload", .ftp_root = ftp_root()});
  ASSERT_TRUE(server.ok());
  tests::support::LogCapture logs;
  HttpReply r = Call(server.port(), "POST", "/record/modify", {{"Token", token("admin")}},
                     nlohmann::json{{"record_id", c.SN}, {"course_name", "语文"}}.dump());
  EXPECT_EQ(r.body, R"({"message":"success","status":0})");
  EXPECT_EQ(Stored(c.SN)->Name, "语文");
  auto rows = AuditRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "更新录播信息");
  EXPECT_EQ(rows[0].UserID, 15);
  EXPECT_EQ(rows[0].Username, "管理员");
  const std::string line =
      "[WEB] session renewal of user 15 on POST /record/modify failed: 服务器内部错误: "
      "令牌续签失败：dial tcp 127.0.0.1:6379: connect: connection refused";
  // The failed renewal is logged, while the audit row is still written and no audit failure
  // appears.
  EXPECT_TRUE(logs.Contains(line)) << line;
  EXPECT_FALSE(logs.Contains("audit row of user"));
}

TEST_P(BusinessRoutesTest, SiteBasicsWatermarkAndLogo) {
  // The lines go on the "project" section the fixture opens.
  WriteConfig("  backend: https://10.1.2.3/api2\napp:\n  version: R08.06.00\n");
  const fs::path uploads = upload_root();

  // No row yet: the open info route fails, the watermark too.
  EXPECT_EQ(body(Call(port(), "POST", "/basics/info", {}, "{}")).value("status", -1), 1);
  EXPECT_EQ(body(Post("admin", "/basics/watermark", {})).value("status", -1), 1);

  ASSERT_EQ(body(Post("admin", "/basics/update",
                      {{"name", "一中"}, {"logo", "https://h/l.png"}, {"watermark", ""}}))
                .value("status", -1),
            0);
  EXPECT_EQ(AuditRows().front().Action, "更新基础设置");
  EXPECT_EQ(AuditRows().front().Description,
            "学校名称：一中，Logo 地址：https://h/l.png，水印文案：");
  nlohmann::json info = body(Call(port(), "POST", "/basics/info", {}, "{}"));
  ASSERT_EQ(info.value("status", -1), 0) << info;
  EXPECT_EQ(info["data"]["name"], "一中");
  EXPECT_EQ(info["data"]["logo"], "https://h/l.png");
  EXPECT_EQ(info["data"]["version"], "R08.06.00");
  EXPECT_TRUE(info["data"]["id"].is_number());
  // An empty template gives an empty watermark.
  EXPECT_EQ(body(Post("own", "/basics/watermark", {}))["data"]["watermark"], "");

  ASSERT_FALSE(dao()->SaveBasic("一中", "", "{{.SchoolName}}/{{.Username}}/{{.UserSN}}"));
  // The template fields take the school name, the user's name and the user's SN.
  EXPECT_EQ(body(Post("own", "/basics/watermark", {}))["data"]["watermark"], "一中/本人/T1");
  ASSERT_FALSE(dao()->SaveBasic("一中", "", "{{.Nobody}}"));
  // A template naming an unknown field yields an empty watermark, not an error.
  EXPECT_EQ(body(Post("own", "/basics/watermark", {}))["data"]["watermark"], "");

  // The logo keeps its last path element; a second upload of the name replaces it.
  const std::string date =
      record::system::tools::GetDatetimeStr(std::chrono::system_clock::now()).substr(0, 10);
  auto upload = [&](const std::string& name, const std::string& content) {
    return body(Call(
        port(), "POST", "/basics/upload",
        {{"Token", token("admin")}, {"Content-Type", "multipart/form-data; boundary=BOUNDARY"}},
        romForm({}, name, content)));
  };
  for (const char* content : {"first", "second"}) {
    // The leading "../../etc/" is dropped, so the file lands in the date folder as logo.PNG, and
    // the second upload overwrites the first.
    nlohmann::json r = upload("../../etc/logo.PNG", content);
    ASSERT_EQ(r.value("status", -1), 0) << r;
    EXPECT_EQ(r["data"]["url"], "https://10.1.2.3/api2/upload/" + date + "/logo.PNG");
  }
  EXPECT_EQ(tests::support::ReadFile(uploads / date / "logo.PNG"), "second");
  EXPECT_EQ(AuditRows().front().Action, "上传 LOGO");
  EXPECT_EQ(AuditRows().front().Description,
            "Logo 地址：https://10.1.2.3/api2/upload/" + date + "/logo.PNG");
  // The stored logo is served from /upload without a token.
  HttpReply served = Call(port(), "GET", "/upload/" + date + "/logo.PNG");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "second");

  // Only raster images of a bounded size, and real names.
  struct Refused {
    std::string name, content, message;
  };
  // An HTML page, a name with no extension, a name that is not a file, and one byte over the
  // 5242880-byte limit are each refused with status 4.
  const Refused refused[] = {
      {"page.html", "<script>",
       "参数无效: logo file \"page.html\" is not a png, jpg, jpeg, gif, "
       "bmp, webp or ico image"},
      {"logo", "x",
       "参数无效: logo file \"logo\" is not a png, jpg, jpeg, gif, bmp, webp or ico image"},
      {"x/..", "x", "参数无效: logo file name \"x/..\" is not a file name"},
      {"big.png", std::string(internal::helper::kMaxLogoBytes + 1, 'x'),
       "参数无效: logo file \"big.png\" is larger than 5242880 bytes"},
  };
  for (const auto& r : refused) {
    nlohmann::json reply = upload(r.name, r.content);
    EXPECT_EQ(reply.value("status", -1), 4) << r.name;
    EXPECT_EQ(reply.value("message", ""), r.message) << r.name;
  }
  std::set<fs::path> files;
  // Lists everything under the upload folder, so any file left by the refused uploads would show.
  for (const auto& e : fs::recursive_directory_iterator(uploads)) {
    files.insert(e.path().lexically_relative(uploads));
  }
  // The date folder and the logo, and the spool folder, which keeps nothing of them.
  EXPECT_EQ(files, (std::set<fs::path>{".rom", date, fs::path(date) / "logo.PNG"}));
  // A form with no file part gets status 1.
  nlohmann::json none = body(
      Call(port(), "POST", "/basics/upload",
           {{"Token", token("admin")}, {"Content-Type", "multipart/form-data; boundary=BOUNDARY"}},
           romForm({}, "", "")));
  EXPECT_EQ(none.value("status", -1), 1) << none;
}

// Runs every TEST_P of this fixture over the engines the macro instantiates.
QUARN_DB_ENGINES(BusinessRoutesTest);

}  // namespace
}  // namespace api
