// The engine under clients that misbehave: slow, idle, too many, pipelined,
// with lengths that disagree, too large; and its shutdown.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"
#include "tools/api/api.h"
#include "tools/api/json.h"
#include "tools/api/testing.h"

namespace tools::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::Dial;
using testing::HttpReply;
using testing::SendAll;
using testing::WaitClosed;

using tests::support::Gate;

// An App with the given options and a few routes: /echo answers the body
// as "data", /sleep?ms=N sleeps first, /gate waits at the gate.
class EngineTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    app_ = std::make_unique<App>(options);
    Group g(*app_, "");
    g.Post("/echo",
           [](Context& ctx) -> HandlerResult {
             auto body = ctx.ReadBody();
             if (!body) return Fail(WithParamsInvalidError(body.error()));
             return Data(*body);
           })
        .Post("/sleep",
              [](Context& ctx) -> HandlerResult {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ctx.Query("ms"))));
                return Data(ctx.Query("ms"));
              })
        .Post("/gate", [this](Context&) -> HandlerResult {
          ++at_gate_;
          gate_.Pass();
          return Reply();
        });
    ASSERT_FALSE(app_->Bind("127.0.0.1", 0));
    port_ = app_->Port();
    thread_ = std::thread([this] { app_->Serve(); });
  }
  void TearDown() override {
    gate_.Open();
    if (app_) app_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  static std::string post(std::string_view path, std::string_view body,
                          std::string_view extra = "") {
    return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }
  static std::string echoed(std::string_view body) {
    return R"({"data":")" + std::string(body) + R"(","message":"success","status":0})";
  }

  std::unique_ptr<App> app_;
  std::thread thread_;
  int port_ = 0;
  Gate gate_;
  std::atomic<int> at_gate_{0};
};

TEST_F(EngineTest, SlowHeadsSlowBodiesAndIdleConnectionsAreClosed) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4,
                                              .header_timeout = 600ms,
                                              .min_body_rate = 1000,
                                              .min_body_time = 600ms,
                                              .keep_alive_timeout = 400ms}));
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n";
  auto trickle = [](int fd, std::string_view data, size_t piece, std::chrono::milliseconds gap) {
    for (size_t i = 0; i < data.size(); i += piece) {
      if (!SendAll(fd, data.substr(i, piece))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  };

  // A head that takes longer than its deadline, counted from its first byte.
  int slow_head = Dial(port_);
  ASSERT_GE(slow_head, 0);
  std::thread slow([&] { trickle(slow_head, head, 2, 100ms); });
  std::string got;
  EXPECT_TRUE(WaitClosed(slow_head, 10s, &got));
  EXPECT_EQ(got, "");
  slow.join();
  ::close(slow_head);

  // One within it is answered, and its connection is closed once idle.
  int ok = Dial(port_);
  ASSERT_GE(ok, 0);
  ASSERT_TRUE(trickle(ok, head + "hi", 20, 50ms));
  got.clear();
  EXPECT_TRUE(WaitClosed(ok, 10s, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with(echoed("hi"))) << got;
  ::close(ok);

  // A body slower than the least rate, once its shortest time is up.
  int slow_body = Dial(port_);
  ASSERT_GE(slow_body, 0);
  ASSERT_TRUE(
      SendAll(slow_body, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> cut{false};
  std::thread body([&] {
    while (!cut && SendAll(slow_body, "0123456789")) std::this_thread::sleep_for(50ms);
  });
  got.clear();
  EXPECT_TRUE(WaitClosed(slow_body, 10s, &got));
  cut = true;
  body.join();
  EXPECT_EQ(got, "");
  ::close(slow_body);
}

// Over a cap the next connection is closed at once, unanswered; a place
// given up is taken again (once the server has seen it go).
class CapsTest : public EngineTest {
 protected:
  bool answered(int fd) {
    std::string got;
    return SendAll(fd, post("/echo", "ok", "Connection: close\r\n")) && WaitClosed(fd, 5s, &got) &&
           got.find(echoed("ok")) != std::string::npos;
  }
  static bool refused(int fd) {
    std::string got;
    return WaitClosed(fd, 5s, &got) && got.empty();
  }
  bool answeredSoon(const std::string& from) {
    for (int i = 0; i < 50; ++i) {
      int fd = Dial(port_, from);
      bool ok = answered(fd);
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Dials n connections from one address and lets the server take them.
  std::vector<int> hold(int n, const std::string& from) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(Dial(port_, from));
    std::this_thread::sleep_for(200ms);
    return fds;
  }
};

// Runs fn on a thread of its own in a network namespace made for it, whose
// loopback card also holds 192.0.2.2 and 192.0.2.3: addresses that are not
// loopback, as a client or a proxy on another host has. False when this
// process may not make one.
bool inNetworkNamespace(const std::function<void()>& fn) {
  bool made = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    // The shell is forked from this thread and so runs in its namespace.
    if (std::system("ip link set lo up && ip addr add 192.0.2.2/32 dev lo && "
                    "ip addr add 192.0.2.3/32 dev lo") != 0) {
      return;
    }
    made = true;
    fn();
  }).join();
  return made;
}

TEST_F(CapsTest, PerClientAddressButNotForProxies) {
  bool made = inNetworkNamespace([&] {
    // The entry that is no address is left out; the others still hold.
    ASSERT_NO_FATAL_FAILURE(
        Start(ServerOptions{.threads = 4, .proxies = {"proxy.local", "192.0.2.3"}}));
    // A client of another host is held to 64 connections.
    std::vector<int> held = hold(64, "192.0.2.2");
    int over = Dial(port_, "192.0.2.2");
    EXPECT_TRUE(refused(over));
    ::close(over);
    // Another address is not held back by the first one's connections.
    EXPECT_EQ(Call(port_, "POST", "/echo", {}, "ok").body, echoed("ok"));
    EXPECT_TRUE(answered(held[0]));
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(answeredSoon("192.0.2.2"));

    // A proxy on this host (any loopback peer) or a configured one carries
    // every user: past 64 each connection is still taken.
    for (const char* proxy : {"127.0.0.2", "192.0.2.3"}) {
      std::vector<int> many = hold(100, proxy);
      int answers = 0;
      for (int fd : many) {
        answers += answered(fd);
        ::close(fd);
      }
      EXPECT_EQ(answers, 100) << proxy;
    }
  });
  if (!made) GTEST_SKIP() << "no network namespace can be made here";
}

// A typo among the proxies costs that entry only, never the web API.
TEST_F(CapsTest, AProxyThatIsNoAddressIsLoggedAndLeftOut) {
  tests::support::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(
      Start(ServerOptions{.threads = 1, .proxies = {"192.0.2.3", "proxy.local", "10.0.0.300"}}));
  EXPECT_EQ(Call(port_, "POST", "/echo", {}, "ok").body, echoed("ok"));
  for (const char* entry : {"proxy.local", "10.0.0.300"}) {
    EXPECT_TRUE(log.Contains(fmt::format(
        "level=error msg=\"[WEB] proxy address \\\"{}\\\" is not an IP address; it is left out",
        entry)))
        << entry;
  }
  EXPECT_FALSE(log.Contains("192.0.2.3"));
}

TEST_F(CapsTest, InAll) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4, .max_connections = 4}));
  std::vector<int> held = hold(4, "127.0.0.5");
  int fifth = Dial(port_, "127.0.0.6");
  EXPECT_TRUE(refused(fifth));
  ::close(fifth);
  EXPECT_TRUE(answered(held[0]));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(answeredSoon("127.0.0.6"));
}

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 8}));
  testing::Connection conn(port_);
  ASSERT_TRUE(conn.ok());
  // The first takes longest; its answer still comes first.
  HttpReply first = conn.Send(post("/sleep?ms=200", "") + post("/echo", "two") +
                              post("/sleep?ms=1", "") + post("/echo", "four"));
  EXPECT_EQ(first.body, R"({"data":"200","message":"success","status":0})");
  EXPECT_EQ(conn.Send("").body, echoed("two"));
  EXPECT_EQ(conn.Send("").body, R"({"data":"1","message":"success","status":0})");
  EXPECT_EQ(conn.Send("").body, echoed("four"));
}

TEST_F(EngineTest, LengthsThatDisagreeAre400AndClose) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4}));
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string start = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"two lengths that differ", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a list that differs", start + "Content-Length: 2, 3\r\n\r\nabc", 400},
      {"a length that is no number", start + "Content-Length: 2x\r\n\r\nab", 400},
      {"a negative length", start + "Content-Length: -2\r\n\r\nab", 400},
      {"length, then chunked",
       start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400},
      {"chunked, then length",
       start + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400},
      {"another coding with a length",
       start + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", 400},
      {"another coding before chunked",
       start + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400},
      {"two lengths that agree", start + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", 200},
      {"chunked alone", start + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    // A second request follows on the same connection: it must never be
    // read out of the first one's disputed body.
    ASSERT_TRUE(SendAll(fd, c.request + post("/echo", "next", "Connection: close\r\n")));
    std::string got;
    bool closed = WaitClosed(fd, 5s, &got);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.what << ": " << got;
    EXPECT_TRUE(closed) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(got.find("next"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(got.find(echoed("ab")), std::string::npos) << c.what << ": " << got;
      EXPECT_NE(got.find(echoed("next")), std::string::npos) << c.what << ": " << got;
    }
  }
}

TEST_F(EngineTest, BodiesTooLargeAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4, .max_body = 32u << 20}));
  testing::Connection conn(port_);
  // 17 MiB of JSON: not held, answered code 4, and the connection goes on.
  std::string json = "\"" + std::string(17u << 20, 'x') + "\"";
  HttpReply refused = conn.Send(post("/echo", json, "Content-Type: application/json\r\n"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"message":"参数无效: request body larger than 16777216 bytes","status":4})");
  EXPECT_EQ(conn.Send(post("/echo", "after")).body, echoed("after"));

  // Over the largest body of all: refused from its head alone.
  int fd = Dial(port_);
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(WaitClosed(fd, 5s, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  ::close(fd);
}

TEST_F(EngineTest, ContinueIsSentBeforeTheBodyIsRead) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4}));
  int fd = Dial(port_);
  ASSERT_TRUE(
      SendAll(fd,
              "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n"));
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, "hi"));
  std::string got;
  EXPECT_TRUE(WaitClosed(fd, 5s, &got));
  EXPECT_TRUE(got.ends_with(echoed("hi"))) << got;
  ::close(fd);
}

// With a single I/O thread and every worker waiting, files and refusals are
// still answered: nothing that blocks runs on the I/O thread.
TEST_F(EngineTest, BlockedHandlersHoldNoIOThread) {
  tests::support::TempDir dir("tools_api_engine_");
  std::ofstream(dir.path() / "f.txt") << "file";
  app_ = nullptr;
  ServerOptions options{.io_threads = 1, .threads = 2};
  app_ = std::make_unique<App>(options);
  Group(*app_, "").Post("/gate", [this](Context&) -> HandlerResult {
    ++at_gate_;
    gate_.Pass();
    return Reply();
  });
  app_->Static("/s", dir.path(), FileTypes::kImages, {});
  ASSERT_FALSE(app_->Bind("127.0.0.1", 0));
  port_ = app_->Port();
  thread_ = std::thread([this] { app_->Serve(); });

  std::vector<std::future<HttpReply>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return Call(port_, "POST", "/gate"); }));
  }
  ASSERT_TRUE(tests::support::WaitUntil([&] { return at_gate_ >= 2; }));
  EXPECT_EQ(Call(port_, "GET", "/s/f.txt").body, "file");
  EXPECT_EQ(Call(port_, "GET", "/missing").status, 404);
  EXPECT_EQ(Call(port_, "OPTIONS", "/gate").status, 204);
  gate_.Open();
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

TEST_F(EngineTest, StopLetsRunningRequestsFinishWithinTheGrace) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerOptions{.threads = 4, .shutdown_grace = 1500ms}));
  testing::Connection idle(port_);
  ASSERT_EQ(idle.Send(post("/echo", "x")).status, 200);
  int running = Dial(port_), stuck = Dial(port_);
  ASSERT_TRUE(SendAll(running, post("/sleep?ms=500", "")));
  ASSERT_TRUE(SendAll(stuck, post("/gate", "")));
  ASSERT_TRUE(tests::support::WaitUntil([&] { return at_gate_ >= 1; }));

  auto stopped = std::async(std::launch::async, [&] { app_->Stop(); });
  // The request that ends within the grace is answered, as the connection's last.
  std::string got;
  EXPECT_TRUE(WaitClosed(running, 5s, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(R"({"data":"500","message":"success","status":0})")) << got;
  // The one that outlasts it is cut; Stop returns.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  got.clear();
  EXPECT_TRUE(WaitClosed(stuck, 1s, &got));
  EXPECT_EQ(got, "");
  // The idle connection was closed, and nothing new is taken.
  EXPECT_EQ(idle.Send(post("/echo", "y")).status, 0);
  EXPECT_EQ(Call(port_, "POST", "/echo", {}, "z").status, 0);
  ::close(running);
  ::close(stuck);
}

}  // namespace
}  // namespace tools::api
