// The route table as served: guards per route against sessions seeded
// straight into the real Redis, and every route the web API must serve,
// written down here apart from the table and checked against it and
// against what the server answers.
#include "api/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "api/testing.h"
#include "api/web_server.h"
#include "platform/redis/testing.h"
#include "tests/support/process.h"
#include "tools/api/testing.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using internal::protocol::SiteLoginResponseUser;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

// True when a route needs more than a login, that is, a permission or course guard. The tests
// expect 403 for token_none_ exactly on these routes, since its privileges "1234, 9007" pass none
// of them.
bool hasPrivilegeGuard(const RouteSpec& r) {
  for (const auto& g : r.guards) {
    // The file guard limits a course user to their courses' files; it lets
    // through a user who has no number, as these have.
    if (g.kind != Guard::Kind::kLogin && g.kind != Guard::Kind::kFtpFile) return true;
  }
  return false;
}

// A file each tree can serve, and the route's request.
HttpReply request(int port, const RouteSpec& r, const std::string& token,
                  bool right_method = true) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Token", token);
  std::string target = r.kind == RouteSpec::Kind::kStatic ? r.FullPath() + "/f.png" : r.FullPath();
  // A POST route is sent as GET, and the rest as POST, when right_method is false, to check that
  // the wrong method answers 404. A static tree is asked for f.png, which the fixture writes into
  // both trees.
  bool post = (r.HttpMethod() == tools::api::Method::kPost) == right_method;
  return post ? Call(port, "POST", target, headers, "{}") : Call(port, "GET", target, headers);
}

// Kept apart from RouteTable, so a change to the table fails the tests until it is written down
// here too.
struct GoldenRoute {
  std::string_view method;  // a static tree is a GET of anything below its path
  std::string_view path;
  // In order: "login", a privilege code, "course" (9001, 9005 or 9006), and
  // "files" (a user limited to their own courses gets only their files).
  std::vector<std::string_view> guards;
  std::string_view name;  // the audit action; "" for none
  bool dev_only = false;  // only when "project.env" is "dev"
  bool tree = false;
};

using G = std::vector<std::string_view>;
// Guard lists shared by most golden rows. They are compared as words, not as Guard values.
const G kOpen{};
const G kLogin{"login"};
const G k9008{"login", "9008"};
const G kCourse{"login", "course"};

const std::vector<GoldenRoute> kGolden = {
    {"POST", "/site/captcha-image", kOpen, ""},
    {"POST", "/site/login", kOpen, "登录"},
    {"POST", "/site/refresh", kOpen, ""},
    {"POST", "/site/login-without-captcha", kOpen, "", /*dev_only=*/true},
    {"POST", "/site/logout", kLogin, "登出"},
    {"POST", "/site/base-token", kLogin, ""},
    {"POST", "/site/info", kLogin, ""},
    {"POST", "/site/baidu-info", kLogin, ""},
    {"POST", "/site/baidu-auth", kLogin, "绑定百度账户"},
    {"POST", "/site/baidu-unbind", kLogin, "解绑百度账号"},

    {"POST", "/basics/info", kOpen, ""},
    {"POST", "/basics/watermark", kLogin, ""},
    {"POST", "/basics/update", k9008, "更新基础设置"},
    {"POST", "/basics/upload", k9008, "上传 LOGO"},
    {"POST", "/basics/storage", k9008, ""},

    {"GET", "/upload", kOpen, "", false, /*tree=*/true},

    // The group's own login check comes after the application's.
    {"POST", "/log/list", {"login", "login", "5003"}, ""},

    {"POST", "/record/list", kCourse, ""},
    {"POST", "/record/info", kCourse, ""},
    {"POST", "/record/modify", kCourse, "更新录播信息"},
    {"POST", "/record/share", kCourse, "上传录播文件到百度网盘"},
    {"POST", "/record/share-status", kCourse, ""},
    {"GET", "/record/download-media", kCourse, "下载录播文件"},
    {"POST", "/record/delete", kCourse, "删除录播内容"},
    {"POST", "/record/back", kCourse, "恢复录播内容"},
    {"POST", "/record/batch", kCourse, "批量操作录播内容"},
    {"POST", "/record/remove-medias", kCourse, "彻底删除录播文件"},

    {"POST", "/system/info", k9008, ""},
    {"POST", "/system/networks", k9008, ""},
    {"POST", "/system/set-network", k9008, "设置网络"},

    {"POST", "/devices/list", k9008, ""},
    {"POST", "/devices/add", k9008, "添加设备"},
    {"POST", "/devices/modify", k9008, "更新设备信息"},
    {"POST", "/devices/delete", k9008, "删除设备"},
    {"POST", "/devices/init", k9008, "初始化设备"},
    {"POST", "/devices/configs", k9008, "设备配置"},
    {"POST", "/devices/update-ftp", k9008, "更新 FTP 信息"},
    {"POST", "/devices/batch-control", k9008, "批量控制设备"},
    {"POST", "/devices/update-rom", k9008, "批量刷新 ROM"},
    {"POST", "/devices/finder", k9008, "查找设备"},

    {"GET", "/ftp", {"login", "files"}, "", false, /*tree=*/true},
};

// The routes whose operation is not built yet: not served, so 404. Strike a
// route off when its handler lands.
// The privilege lists that pass a guard, one session each, and one that
// holds every other code the web API knows (and near misses) but not these.
struct Privilege {
  // Each code here, held alone, passes the guard.
  std::vector<std::string> passing;
  // One privilege list that holds every other code, including near misses such as 90080, so a
  // prefix or substring match would wrongly let it through.
  std::string lacking;
};
const std::map<std::string_view, Privilege> kPrivileges = {
    {"9008", {{"9008"}, "5003,9001,9005,9006,90080, 900"}},
    {"5003", {{"5003"}, "9008,9001,9005,9006,50030"}},
    {"course", {{"9001", "9005", "9006"}, "9008,5003,90010,9002"}},
};

// The first guard that names a privilege, or "" for a route needing only a login or nothing. For
// {"login","course"} it gives "course".
std::string privilegeOf(const GoldenRoute& r) {
  for (auto g : r.guards) {
    if (kPrivileges.contains(g)) return std::string(g);
  }
  return "";
}

// One comparable line per route, for example POST /basics/update [login,9008] "..." with " dev"
// appended for dev-only routes. Both lists become such lines, so they can be compared as sorted
// strings.
std::string describe(std::string_view method, std::string_view path,
                     const std::vector<std::string>& guards, std::string_view name, bool dev_only) {
  return fmt::format("{} {} [{}] \"{}\"{}", method, path, fmt::join(guards, ","), name,
                     dev_only ? " dev" : "");
}

// Both sides are sorted so that set_difference can list each side's extras. The failure message
// names them one by one.
TEST(GoldenRoutesTest, TheTableHoldsExactlyTheseRoutes) {
  std::vector<std::string> golden, table;
  for (const auto& r : kGolden) {
    golden.push_back(
        describe(r.method, r.path, {r.guards.begin(), r.guards.end()}, r.name, r.dev_only));
  }
  for (const auto& r : RouteTable()) {
    std::vector<std::string> guards;
    for (const auto& g : r.guards) {
      // Maps each guard kind to the golden list's word. A permission shows its own code, such as
      // 9008.
      switch (g.kind) {
        case Guard::Kind::kLogin:
          guards.emplace_back("login");
          break;
        case Guard::Kind::kPermission:
          guards.emplace_back(g.code);
          break;
        case Guard::Kind::kCourse:
          guards.emplace_back("course");
          break;
        case Guard::Kind::kFtpFile:
          guards.emplace_back("files");
          break;
      }
    }
    // Only JSON routes are POST. Downloads and trees are GET, as HttpMethod decides.
    bool post = r.HttpMethod() == tools::api::Method::kPost;
    table.push_back(describe(post ? "POST" : "GET", r.FullPath(), guards, r.name, r.dev_only));
  }
  std::sort(golden.begin(), golden.end());
  std::sort(table.begin(), table.end());
  std::vector<std::string> unexpected, missing;
  std::set_difference(table.begin(), table.end(), golden.begin(), golden.end(),
                      std::back_inserter(unexpected));
  std::set_difference(golden.begin(), golden.end(), table.begin(), table.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(unexpected.empty()) << "in the table only: "
                                  << fmt::format("{}", fmt::join(unexpected, "; "));
  EXPECT_TRUE(missing.empty()) << "missing from the table: "
                               << fmt::format("{}", fmt::join(missing, "; "));
  EXPECT_EQ(table.size(), golden.size());
}

// Sessions from the real Redis, counting the reads.
class CountingSessions : public SessionStore {
 public:
  // Wraps the Redis store and counts every token lookup. This lets a test check that a route reads
  // the session once, however many login guards it has.
  explicit CountingSessions(std::shared_ptr<testing::RedisSessionStore> inner)
      : inner_(std::move(inner)) {}
  platform::Result<internal::protocol::SiteLoginResponseUser> GetUserByToken(
      const std::string& token) override {
    ++reads;
    return inner_->GetUserByToken(token);
  }
  platform::Error AddTokenExpiredTime(const std::string& token) override {
    return inner_->AddTokenExpiredTime(token);
  }
  // Atomic, because the server's threads bump it while the test thread reads it.
  std::atomic<int> reads = 0;

 private:
  std::shared_ptr<testing::RedisSessionStore> inner_;
};

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest()
      : dir_("api_routes_"),
        pool_(std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions())),
        sessions_(std::make_shared<testing::RedisSessionStore>(pool_)),
        counting_(std::make_shared<CountingSessions>(sessions_)),
        audit_(std::make_shared<testing::MemoryAuditSink>()),
        prefix_(platform::redis::testing::UniquePrefix("web")) {
    // Tokens are opaque texts: a unique one keeps this run's keys apart.
    token_none_ = prefix_ + "none";
    token_all_ = prefix_ + "all";
    for (const char* tree : {"upload", "ftp"}) {
      fs::create_directories(dir_.path() / tree);
      std::ofstream(dir_.path() / tree / "f.png") << "png";
    }
    std::ofstream(dir_.path() / "media.mp4") << "mp4";
  }
  ~RouteTableTest() override {
    // Deletes every session key the fixture wrote. Results are ignored, so a failed delete does
    // not fail the test.
    for (const auto& t : {token_none_, token_all_}) (void)pool_->Del("user:token:" + t);
    for (const auto& t : tokens_) (void)pool_->Del("user:token:" + t);
  }

  // A session holding exactly these privileges; its token.
  std::string Session(const std::string& privileges) {
    // The token is the prefix plus the count so far, so the first is prefix+"0". User IDs start at
    // 10, clear of the fixed sessions' IDs 1 and 2.
    std::string token = prefix_ + std::to_string(tokens_.size());
    EXPECT_FALSE(sessions_->Put(
        token, testing::User(static_cast<int64_t>(tokens_.size()) + 10, "u", privileges)));
    tokens_.push_back(token);
    return token;
  }

  // Stand-ins answer every route and note the name of the route they answer.
  void Start(bool stand_ins, const char* env = "dev") {
    // token_none_ holds privileges no guard accepts. token_all_ holds 9008, 5003 and the course
    // code 9006, so it passes every guard.
    ASSERT_FALSE(sessions_->Put(token_none_, testing::User(1, "n", "1234, 9007")));
    ASSERT_FALSE(sessions_->Put(token_all_, testing::User(2, "a", "9008,5003, 9006", "basic")));
    WebServer::Options o{.upload_root = dir_.path() / "upload",
                         .ftp_root = dir_.path() / "ftp",
                         .server = {.threads = 16}};
    if (stand_ins) {
      fs::path media = dir_.path() / "media.mp4";
      o.stand_ins = StandIns{[this](tools::api::Context& ctx) -> tools::api::HandlerResult {
                               note(ctx.RouteName());
                               return std::nullopt;
                             },
                             [this, media](tools::api::Context& ctx) -> tools::api::FileResult {
                               note(ctx.RouteName());
                               return tools::api::Download{"media.mp4", media};
                             }};
    }
    o.env = env;
    server_ = std::make_unique<testing::ServingWebServer>(counting_, audit_, nullptr, o);
    ASSERT_TRUE(server_->ok());
  }

  HttpReply Request(const GoldenRoute& r, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Token", token);
    std::string target = r.tree ? std::string(r.path) + "/f.png" : std::string(r.path);
    if (r.method == "GET") return Call(server_->port(), "GET", target, headers);
    return Call(server_->port(), "POST", target, headers, "{}");
  }

  // The route name the stand-ins last noted, "-" for none.
  std::string TakeNoted() {
    std::lock_guard lock(mu_);
    return std::exchange(noted_, "-");
  }

  tests::support::TempDir dir_;
  std::shared_ptr<platform::redis::Pool> pool_;
  std::shared_ptr<testing::RedisSessionStore> sessions_;
  std::shared_ptr<CountingSessions> counting_;
  std::shared_ptr<testing::MemoryAuditSink> audit_;
  std::string prefix_;
  std::string token_none_, token_all_;
  std::vector<std::string> tokens_;
  std::unique_ptr<testing::ServingWebServer> server_;

 private:
  void note(const std::string& name) {
    std::lock_guard lock(mu_);
    noted_ = name;
  }

  std::mutex mu_;  // guards noted_
  std::string noted_ = "-";
};

// For every table row: anonymous gets 401 unless the route is open, and token_none_ gets 403 only
// where a privilege guard exists. token_all_ gets 200 with the CORS headers, the wrong method gets
// 404, and a preflight OPTIONS gets 204 echoing the Origin.
TEST_F(RouteTableTest, EveryRoutePassesItsGuards) {
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/true));
  const int port = server_->port();
  for (const auto& r : RouteTable()) {
    const std::string path = r.FullPath();
    HttpReply anonymous = request(port, r, "");
    if (r.guards.empty()) {
      EXPECT_EQ(anonymous.status, 200) << path;
    } else {
      EXPECT_EQ(anonymous.status, 401) << path;
      EXPECT_EQ(anonymous.body, "未授权") << path;
    }

    HttpReply lacking = request(port, r, token_none_);
    if (hasPrivilegeGuard(r)) {
      EXPECT_EQ(lacking.status, 403) << path;
      EXPECT_EQ(lacking.body, "禁止访问") << path;
    } else {
      EXPECT_EQ(lacking.status, 200) << path;
    }

    HttpReply allowed = request(port, r, token_all_);
    EXPECT_EQ(allowed.status, 200) << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods"), "POST, OPTIONS") << path;
    EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers"), "Token") << path;

    EXPECT_EQ(request(port, r, token_all_, /*right_method=*/false).status, 404) << path;

    HttpReply options = Call(port, "OPTIONS", path, {{"Origin", "http://front"}});
    EXPECT_EQ(options.status, 204) << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "http://front") << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Methods"), "*") << path;
    EXPECT_EQ(options.Header("Access-Control-Allow-Headers"), "*") << path;
    EXPECT_EQ(options.Header("Access-Control-Max-Age"), "86400") << path;
  }
  // The token may come as the query key too.
  EXPECT_EQ(Call(port, "POST", "/site/info?token=" + token_all_, {}, "{}").status, 200);
  EXPECT_EQ(Call(port, "GET", "/ftp/f.png?token=" + token_all_).status, 200);
  // A token without a session is no login.
  EXPECT_EQ(Call(port, "POST", "/site/info", {{"Token", token_all_ + "x"}}, "{}").status, 401);
}

TEST_F(RouteTableTest, DebugRoutesExistOnlyInDev) {
  // The environment must equal "dev" exactly. "Dev" leaves the debug route unregistered, while
  // ordinary routes still answer.
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/true, "Dev"));
  EXPECT_EQ(Call(server_->port(), "POST", "/site/login-without-captcha", {}, "{}").status, 404);
  EXPECT_EQ(Call(server_->port(), "POST", "/site/login", {}, "{}").status, 200);
}

// Without stand-ins the table's own handlers answer.
TEST_F(RouteTableTest, TheTablesHandlersAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/false));
  const int port = server_->port();
  HttpReply info = Call(port, "POST", "/site/info", {{"Token", token_all_}});
  EXPECT_EQ(info.status, 200);
  // The user JSON is the stored session as read back, with id 2, basic_token "basic" and the
  // privilege list with its space kept.
  EXPECT_EQ(info.body,
            R"({"data":{"id":2,"basic_token":"basic","privilege_list":"9008,5003, 9006",)"
            R"("priority":0,"is_super":0,"ic_card":"","phone":"","union_id":"","desc":"",)"
            R"("name":"a","sn":"","user_type":0,"update_pwd_time":""},"message":"success",)"
            R"("status":0})");
  HttpReply token = Call(port, "POST", "/site/base-token", {{"Token", token_all_}});
  EXPECT_EQ(token.body, R"({"data":{"token":"basic"},"message":"success","status":0})");

  // A session value that does not decode is the store's failure, not "no login".
  ASSERT_FALSE(pool_->Set("user:token:" + token_none_, "{broken"));
  HttpReply broken = Call(port, "POST", "/site/info", {{"Token", token_none_}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "服务器内部错误: json: invalid JSON at byte 2");
}

TEST_F(RouteTableTest, GoldenRoutesAnswer401Then403Then200) {
  // A session with no privileges. It passes routes that need only a login or nothing.
  const std::string plain = Session("");
  std::map<std::string, std::string> lacking;
  std::map<std::string, std::string> passing;
  // One lacking session per privilege guard and one passing session per code, all written to Redis
  // before the server starts.
  for (const auto& [guard, p] : kPrivileges) {
    lacking[std::string(guard)] = Session(p.lacking);
    for (const auto& code : p.passing) passing[code] = Session(code);
  }
  ASSERT_NO_FATAL_FAILURE(Start(/*stand_ins=*/true, "dev"));

  for (const auto& r : kGolden) {
    const std::string path(r.path);
    const std::string privilege = privilegeOf(r);
    const bool login = !r.guards.empty();
    std::vector<std::string> allowed;  // the sessions that pass every guard
    if (privilege.empty()) {
      allowed.push_back(plain);
    } else {
      for (const auto& code : kPrivileges.at(privilege).passing) allowed.push_back(passing[code]);
    }

    HttpReply anonymous = Request(r, "");
    EXPECT_EQ(anonymous.status, login ? 401 : 200) << path;
    if (login) {
      EXPECT_EQ(anonymous.body, "未授权") << path;
    }

    if (!privilege.empty()) {
      HttpReply refused = Request(r, lacking[privilege]);
      EXPECT_EQ(refused.status, 403) << path;
      EXPECT_EQ(refused.body, "禁止访问") << path;
    }

    for (const auto& token : allowed) {
      const size_t rows = audit_->Rows().size();
      const int reads = counting_->reads;
      (void)TakeNoted();
      // An open route is sent no token, which is why it must cost no session read.
      HttpReply reply = Request(r, login ? token : "");
      EXPECT_EQ(reply.status, 200) << path;
      // One read of the session however many login checks the route passes.
      EXPECT_EQ(counting_->reads - reads, login ? 1 : 0) << path;
      if (r.tree) continue;
      EXPECT_EQ(TakeNoted(), r.name) << path;
      // Every name here is audited, except on a download.
      const bool row = !r.name.empty() && r.method == "POST";
      ASSERT_EQ(audit_->Rows().size(), rows + (row ? 1 : 0)) << path;
      if (row) {
        EXPECT_EQ(audit_->Rows().back().Action, r.name) << path;
      }
    }
  }
}

}  // namespace
}  // namespace api
