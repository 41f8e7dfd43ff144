/*
 * Exercises the web toolkit end to end: the error codes, texts and statuses directly, and
 * everything else through a real App bound to a loopback port and called over HTTP with the
 * testing helpers. The AppTest fixture needs a fixed order: a test registers all its routes, then
 * Start binds, records the port and runs Serve on a thread of its own, and TearDown stops the
 * server and joins that thread. The factories answer, failing and refusing build handlers and
 * middlewares with a fixed outcome, so each case only names a path and the reply it expects.
 */
#include "tools/api/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tools/api/json.h"
#include "tools/api/testing.h"

namespace tools::api {
namespace {

using testing::Call;
using testing::HttpReply;

// An application on a free loopback port, served from a thread of its own.
class AppTest : public ::testing::Test {
 protected:
  // A worker pool of 16 instead of the default 64; every other server option keeps its default.
  AppTest() : app_(ServerOptions{.threads = 16}) {}

  // Port 0 lets Bind pick any free port, and Port is read before Serve starts so the helpers know
  // where to connect. A failed Bind aborts through ASSERT, which is why each test calls Start
  // inside ASSERT_NO_FATAL_FAILURE.
  void Start() {
    ASSERT_FALSE(app_.Bind("127.0.0.1", 0));
    port_ = app_.Port();
    thread_ = std::thread([this] { app_.Serve(); });
  }
  // Stop returns only once Serve has ended, so the join that follows cannot hang. When Start was
  // never reached, the thread is not joinable and the join is skipped.
  void TearDown() override {
    app_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Sends "{}" by default, with any extra headers passed through as given.
  HttpReply Post(std::string_view path, std::string_view body = "{}",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call(port_, "POST", path, headers, body);
  }

  App app_;
  std::thread thread_;
  int port_ = 0;
};

// The reply is captured by value, so every call returns the same Reply. A nullopt reply gives an
// envelope with no "data" key.
Handler answer(Reply reply) {
  return [reply](Context&) -> std::expected<Reply, Error> { return reply; };
}
// Fail wraps the error in std::unexpected, so JSONHandler takes the failure path.
Handler failing(Error err) {
  return [err](Context&) -> std::expected<Reply, Error> { return Fail(err); };
}
// Returns err for every request: a default Error lets the chain continue, and any other error
// stops it.
MiddlewareHandler refusing(Error err) {
  return [err](Context&) { return err; };
}

// Each case gives a code, an optional cause, the expected Message and the expected StatusCode.
// Codes 0, 9 and 20214 lie outside the table, so their text is empty and their status is 500. A
// cause on such a code therefore yields ": " followed by the cause.
TEST(ErrorTest, CodeTableTextsAndStatuses) {
  struct Case {
    ErrorCode code;
    const char* cause;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {1, nullptr, "服务器内部错误", 500},
      {1, "获取设备失败：boom", "服务器内部错误: 获取设备失败：boom", 500},
      {2, nullptr, "参数错误", 400},
      {3, nullptr, "缺少必要参数", 400},
      {4, nullptr, "参数无效", 400},
      {4, "bad", "参数无效: bad", 400},
      {5, nullptr, "访问令牌未找到", 500},
      {6, nullptr, "未授权", 401},
      {7, nullptr, "禁止访问", 403},
      {8, nullptr, "未找到", 404},
      {0, nullptr, "", 500},
      {9, nullptr, "", 500},
      {20214, "网卡不存在", ": 网卡不存在", 500},
  };
  for (const auto& c : cases) {
    // A null cause picks the call without a cause, so Message gets no ": " suffix.
    Error err = c.cause ? NewError(c.code, platform::Error(c.cause)) : NewError(c.code);
    EXPECT_TRUE(err) << c.code;
    EXPECT_EQ(err.Message(), c.message) << c.code;
    EXPECT_EQ(err.StatusCode(), c.status) << c.code;
  }
  // Only a default-constructed Error is false; every NewError is true, even one with code 0.
  EXPECT_FALSE(Error());
}

TEST(ErrorTest, ShorthandsAndParamsInvalidTexts) {
  EXPECT_EQ(WithUnauthorizedError().Message(), "未授权");
  EXPECT_EQ(WithForbiddenError().Message(), "禁止访问");
  platform::Error cause("json: invalid JSON at byte 3");
  EXPECT_EQ(WithInternalError(cause).Message(), "服务器内部错误: json: invalid JSON at byte 3");

  Error plain = WithParamsInvalidError(cause);
  EXPECT_EQ(plain.Code(), kParamsInvalid);
  EXPECT_TRUE(plain.Cause().Is(cause));
  EXPECT_EQ(plain.Message(), "参数无效: json: invalid JSON at byte 3");

  // Given texts, the cause text is rebuilt as "error: <cause>, [page limit]", yet it still matches
  // the original cause through Is.
  Error texts = WithParamsInvalidError(cause, {"page", "limit"});
  EXPECT_EQ(texts.Message(), "参数无效: error: json: invalid JSON at byte 3, [page limit]");
  EXPECT_TRUE(texts.Cause().Is(cause));
}

// Failures also answer HTTP 200; only the envelope's status carries the code, for example 4 or
// 20214.
TEST_F(AppTest, JsonRepliesAreAlways200WithTheEnvelope) {
  Group g(app_, "/t");
  g.Post("/none", answer(std::nullopt))
      .Post("/data", answer(Data(nlohmann::ordered_json{{"b", 1}, {"a", "x"}})))
      .Post("/params", failing(WithParamsInvalidError(platform::Error("bad"))))
      .Post("/network", failing(NewError(20214, platform::Error("网卡不存在"))))
      .Post("/bare", failing(NewError(kParamsInvalid)));
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    const char* path;
    std::string body;
  };
  // The bodies are compared as raw text, so key order matters: the envelope's own key order, no
  // "data" key for nullopt, and ordered_json keeping b before a.
  const Case cases[] = {
      {"/t/none", R"({"message":"success","status":0})"},
      {"/t/data", R"({"data":{"b":1,"a":"x"},"message":"success","status":0})"},
      {"/t/params", R"({"message":"参数无效: bad","status":4})"},
      {"/t/network", R"({"message":": 网卡不存在","status":20214})"},
      {"/t/bare", R"({"message":"参数无效","status":4})"},
  };
  for (const auto& c : cases) {
    HttpReply r = Post(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.path;
  }
}

// Each case gets its own group whose only middleware refuses, so the counter staying at 0 proves
// the handler never ran. The status comes from CodeStatus: 20214 is outside the table and so
// answers 500 with ": x".
TEST_F(AppTest, MiddlewareErrorsAnswerTheirStatusAsPlainTextAndStopTheChain) {
  std::atomic<int> handled{0};
  Handler count = [&](Context&) -> std::expected<Reply, Error> {
    ++handled;
    return Reply();
  };
  struct Case {
    const char* path;
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/m/6", WithUnauthorizedError(), 401, "未授权"},
      {"/m/7", WithForbiddenError(), 403, "禁止访问"},
      {"/m/1", WithInternalError(platform::Error("redis down")), 500, "服务器内部错误: redis down"},
      {"/m/20214", NewError(20214, platform::Error("x")), 500, ": x"},
  };
  // The Group is a temporary, yet its route stays registered in the App after it is gone.
  for (const auto& c : cases) Group(app_, c.path, {refusing(c.err)}).Post("", count);
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const auto& c : cases) {
    HttpReply r = Post(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(AppTest, AfterRouteStepsRunOnlyWhenTheWholeChainContinued) {
  tests::support::LogCapture logs;
  std::vector<std::string> seen;
  std::mutex mu;  // guards seen
  // This step runs on worker threads, hence the mutex. It records each path it sees and fails only
  // for /a/late, so that the failure's log line can be checked.
  app_.Done([&](Context& ctx) {
    std::lock_guard lock(mu);
    seen.push_back(ctx.Path());
    return ctx.Path() == "/a/late" ? WithInternalError(platform::Error("row lost")) : Error();
  });
  Group g(app_, "/a");
  g.Post("/ok", answer(std::nullopt))
      .Post("/late", answer(std::nullopt))
      .Post("/failed", failing(WithInternalError(platform::Error("x"))))
      .Get("/file", [](Context&) -> std::expected<Download, Error> {
        // /proc/self/cmdline gives the file handler an existing file without needing a fixture.
        return Download{"f", "/proc/self/cmdline"};
      });
  Group(g, "/guarded", {refusing(WithUnauthorizedError())}).Post("", answer(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(Post("/a/ok").status, 200);
  EXPECT_EQ(Post("/a/failed").status, 200);
  EXPECT_EQ(Post("/a/guarded").status, 401);
  EXPECT_EQ(Call(port_, "GET", "/a/file").status, 200);
  // A failing after-route step leaves the reply as the handler made it.
  HttpReply late = Post("/a/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, R"({"message":"success","status":0})");
  // Only the two JSON successes appear. A failed handler, a refusing guard and FileHandler each
  // stop the chain, so Done never runs for them.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/ok", "/a/late"}));
  EXPECT_TRUE(logs.Contains("after-route step of POST /a/late failed: 服务器内部错误: row lost"));
}

TEST_F(AppTest, MiddlewaresApplyToRoutesRegisteredAfterThem) {
  MiddlewareHandler deny = refusing(WithForbiddenError());
  Group early(app_, "/g");
  app_.Use({deny});  // groups made before this call do not see it
  early.Post("/open", answer(std::nullopt));
  // Use on the group reaches only routes registered after it, so /g/open stays reachable.
  early.Use({deny});
  early.Post("/closed", answer(std::nullopt));
  // child copies early's chain as it stands at this point, deny included.
  Group child(early, "/child");
  child.Post("/x", answer(std::nullopt));
  // late is made after app_.Use, so it starts out with deny.
  Group late(app_, "/late");
  late.Post("/x", answer(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(Post("/g/open").status, 200);
  EXPECT_EQ(Post("/g/closed").status, 403);
  EXPECT_EQ(Post("/g/child/x").status, 403);
  EXPECT_EQ(Post("/late/x").status, 403);
}

// The env match is exact and case-sensitive. Each env gets its own numbered path, and a path left
// without a route answers 404.
TEST_F(AppTest, DebugPostOnlyWhenEnvIsExactlyDev) {
  const std::pair<const char*, int> cases[] = {
      {"dev", 200}, {"Dev", 404}, {"devel", 404}, {"", 404}, {"prod", 404}};
  Group g(app_, "/d");
  int i = 0;
  for (const auto& [env, status] : cases) {
    g.DebugPost(env, "/" + std::to_string(i++), answer(std::nullopt));
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  i = 0;
  for (const auto& [env, status] : cases) {
    EXPECT_EQ(Post("/d/" + std::to_string(i++)).status, status) << '"' << env << '"';
  }
}

TEST_F(AppTest, RequestValuesLogsAndRequestFacts) {
  // The group middleware stores a value and the first log line. The handler reads both, appends
  // two more lines in order, and asks for "who" as an int to get nullptr from the type mismatch.
  Group g(app_, "/v", {[](Context& ctx) {
            ctx.Set("who", std::string("guard"));
            ctx.AddLog({"one"});
            return Error();
          }});
  g.Post(
      "/x",
      [](Context& ctx) -> std::expected<Reply, Error> {
        ctx.AddLog({"two", "three"});
        const std::string* who = ctx.Value<std::string>("who");
        nlohmann::ordered_json j = {
            {"who", who ? *who : ""},
            {"wrong_type", ctx.Value<int>("who") == nullptr},
            {"logs", ctx.GetLogs()},
            {"name", ctx.RouteName()},
            {"token_query", ctx.Query("token")},
            {"token_header", ctx.Header("token")},
            {"addr", ctx.RemoteAddr()},
        };
        return Data(j);
      },
      "测试");
  ASSERT_NO_FATAL_FAILURE(Start());

  // The query is percent-decoded to "q t". The header is sent as TOKEN and still found under
  // "token". The form body is never read, so it cannot supply a token.
  HttpReply r = Call(port_, "POST", "/v/x?token=q%20t&other=1",
                     {{"TOKEN", "h"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                     "token=from-body");
  auto j = nlohmann::json::parse(r.body)["data"];
  EXPECT_EQ(j["who"], "guard");
  EXPECT_EQ(j["wrong_type"], true);
  EXPECT_EQ(j["logs"], (nlohmann::json{"one", "two", "three"}));
  EXPECT_EQ(j["name"], "测试");
  EXPECT_EQ(j["token_query"], "q t");
  EXPECT_EQ(j["token_header"], "h");
  EXPECT_TRUE(std::string(j["addr"]).starts_with("127.0.0.1:")) << j["addr"];
  EXPECT_GT(std::stoi(std::string(j["addr"]).substr(10)), 0);
}

TEST_F(AppTest, AThrowingHandlerAnswers500WithoutItsTextAndTheServerGoesOn) {
  tests::support::LogCapture logs;
  Group g(app_, "/p");
  // A panic-level log entry, a thrown std::exception and a thrown int must all answer 500 with
  // only the code-1 text. No header may carry the thrown text or have a name containing EXCEPTION.
  g.Post("/panic",
         [](Context&) -> std::expected<Reply, Error> {
           platform::log::Panicf("[TEST] secret-panic-text {}", 1);
         })
      .Post("/throw",
            [](Context&) -> std::expected<Reply, Error> {
              throw std::runtime_error("secret-exception-text");
            })
      .Post("/int", [](Context&) -> std::expected<Reply, Error> { throw 5; })
      .Post("/ok", answer(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const char* path : {"/p/panic", "/p/throw", "/p/int"}) {
    HttpReply r = Post(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "服务器内部错误") << path;
    for (const auto& [k, v] : r.headers) {
      EXPECT_EQ(v.find("secret"), std::string::npos) << path << " " << k;
      EXPECT_EQ(k.find("EXCEPTION"), std::string::npos) << path << " " << k;
    }
  }
  // The exception's text appears only in the log.
  EXPECT_TRUE(logs.Contains("POST /p/throw: handler failed: secret-exception-text"));
  // The server still answers after three throwing handlers.
  EXPECT_EQ(Post("/p/ok").status, 200);
}

TEST_F(AppTest, CorsDefaultsOptionsAndUnknownRoutes) {
  app_.Use({WithCORS()});
  Group(app_, "/c").Post("/x", answer(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Start());

  for (const char* origin : {"", "http://front.example"}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*origin) h.emplace_back("Origin", origin);
    // OPTIONS is answered with 204 by the per-request defaults, before any route runs. The origin
    // is echoed when one is sent, and "*" is used otherwise.
    HttpReply o = Call(port_, "OPTIONS", "/c/x", h);
    EXPECT_EQ(o.status, 204);
    EXPECT_EQ(o.Header("Access-Control-Allow-Origin"), *origin ? origin : "*");
    EXPECT_EQ(o.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(o.Header("Referrer-Policy"), "no-referrer-when-downgrade");
    EXPECT_EQ(o.Header("Access-Control-Expose-Headers"), "*, Authorization, X-Authorization");
    EXPECT_EQ(o.Header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(o.Header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(o.Header("Access-Control-Max-Age"), "86400");

    // The routed request's "*" replaces the echoed origin.
    HttpReply p = Post("/c/x", "{}", h);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(p.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(p.Header("Access-Control-Allow-Headers"), "Token");
    EXPECT_FALSE(p.Header("X-Request-Id").empty());
  }
  // Routes match method and path exactly: GET on a POST route, an unknown path, a trailing slash
  // or PUT each give 404.
  EXPECT_EQ(Call(port_, "GET", "/c/x").status, 404);
  EXPECT_EQ(Post("/c/y").status, 404);
  EXPECT_EQ(Post("/c/x/").status, 404);
  EXPECT_EQ(Call(port_, "PUT", "/c/x", {}, "{}").status, 404);
}

// A body that no step read must not be taken for the connection's next
// request, whether the route refused it or never looked at it.
TEST_F(AppTest, UnreadBodiesNeverBecomeTheNextRequest) {
  std::atomic<int> smuggled{0};
  Group g(app_, "");
  g.Post("/ignores", answer(std::nullopt));
  Group(g, "/refuses", {refusing(WithUnauthorizedError())}).Post("", answer(std::nullopt));
  g.Post("/smuggled", [&](Context&) -> std::expected<Reply, Error> {
    ++smuggled;
    return Reply();
  });
  ASSERT_NO_FATAL_FAILURE(Start());

  // inner is a complete request on its own. If a leftover body were parsed as the next request,
  // /smuggled would run and raise the counter.
  const std::string inner = "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Appending 1 MiB makes the undrained body large as well as short.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* path;
    std::string body, content_type;
    int status;
  };
  const Case cases[] = {
      {"/ignores", inner, "application/json", 200},
      {"/refuses", inner, "application/json", 401},
      {"/ignores", inner + big, "text/plain", 200},
      {"/refuses",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + inner + "\r\n--b--\r\n",
       "multipart/form-data; boundary=b", 401},
      {"/missing", inner, "application/json", 404},
  };
  for (const auto& c : cases) {
    // Both requests share one keep-alive connection, so any leftover body would be read ahead of
    // the second request.
    testing::Connection conn(port_);
    HttpReply first = conn.Send(
        std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
        "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(first.status, c.status) << c.path;
    HttpReply second = conn.Send("POST /ignores HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // The second reply must be the /ignores envelope, not the reply to a smuggled request.
    EXPECT_EQ(second.status, 200) << c.path;
    EXPECT_EQ(second.body, R"({"message":"success","status":0})") << c.path;
  }
  EXPECT_EQ(smuggled, 0);
}

// The second App binds the first one's port while the first is bound but not serving. The failure
// carries the system's "Address already in use" text.
TEST(AppBindTest, APortInUseIsAnError) {
  App first(ServerOptions{.threads = 2});
  ASSERT_FALSE(first.Bind("127.0.0.1", 0));
  App second(ServerOptions{.threads = 2});
  platform::Error err = second.Bind("127.0.0.1", first.Port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace tools::api
