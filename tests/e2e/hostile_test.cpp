// Slow and hostile clients against the whole binary on 28888: none of them
// may hold the web API back from anyone else.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/process.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using tools::api::testing::Call;
using tools::api::testing::Dial;
using tools::api::testing::HttpReply;
using tools::api::testing::SendAll;
using tools::api::testing::WaitClosed;

constexpr int kPort = 28888;
constexpr uint64_t kGigabyte = uint64_t{1} << 30;

// The peer has closed: a read returns its end (or a reset) at once.
bool closedByPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.root() / "upload");
    std::filesystem::create_directories(box_.root() / "ftp");
    std::ofstream(box_.root() / "upload" / "logo.png") << "0123456789";
    box_.WriteConfig("config.yaml", WebConfig(box_));
    server_ = box_.Start();
    ASSERT_EQ(WaitForWeb("/site/login").status, 204) << server_->Stderr();
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
  }

  struct Streamed {
    std::string reply;  // all the server sent before it closed
    uint64_t grewKiB;   // resident growth while the body went in
  };
  // POSTs a form of one 1 GiB file part ("file", "fw.rom") to target on a
  // connection of its own, sampling the server's resident memory as it goes.
  Streamed streamGigabyteForm(const std::string& target, const std::string& headers) {
    const std::string head =
        "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.rom\"\r\n\r\n";
    const std::string tail = "\r\n--b0--\r\n";
    Streamed out{};
    int fd = Dial(kPort);
    EXPECT_TRUE(
        SendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                        "Content-Type: multipart/form-data; boundary=b0\r\n"
                        "Content-Length: " +
                        std::to_string(head.size() + kGigabyte + tail.size()) + "\r\n\r\n" + head));
    const uint64_t before = static_cast<uint64_t>(support::StatusKiB("VmRSS", server_->pid()));
    uint64_t peak = before;
    const std::string piece(1 << 20, 'z');
    for (uint64_t sent = 0; sent < kGigabyte; sent += piece.size()) {
      if (!SendAll(fd, piece)) break;
      if (sent % (64u << 20) == 0)
        peak = std::max(peak, static_cast<uint64_t>(support::StatusKiB("VmRSS", server_->pid())));
    }
    EXPECT_TRUE(SendAll(fd, tail));
    EXPECT_TRUE(WaitClosed(fd, 60s, &out.reply));
    ::close(fd);
    out.grewKiB = peak - before;
    return out;
  }

  Sandbox box_;
  std::unique_ptr<support::Process> server_;
};

TEST_F(HostileTest, SlowHeadsFromOneAddressHoldNoOneElseBack) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GE(rl.rlim_cur, 1100u);

  // A thousand connections from one loopback address, each sending its
  // head one line every 1.5 s: all are taken, as a proxy on this host's
  // would be (the cap per address does not hold for loopback peers).
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = Dial(kPort, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    std::string line = "POST /site/info HTTP/1.1\r\n";
    while (!done) {
      for (int fd : slow) ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      line = "X-Slow: 1\r\n";
      for (int i = 0; i < 15 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Meanwhile another address gets its answers.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 20; ++i) {
    HttpReply r = Call(kPort, "POST", "/site/info", {}, "{}");
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, "未授权") << i;
    EXPECT_EQ(Call(kPort, "GET", "/upload/logo.png").body, "0123456789") << i;
  }
  size_t open = 0;
  for (int fd : slow) open += closedByPeer(fd) ? 0 : 1;
  EXPECT_GT(open, 64u);

  // Their heads never end: each is cut 10 s after its first byte.
  std::this_thread::sleep_until(start + 14s);
  open = 0;
  for (int fd : slow) open += closedByPeer(fd) ? 0 : 1;
  EXPECT_EQ(open, 0u);
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Call(kPort, "POST", "/site/info", {}, "{}").status, 401);
}

TEST_F(HostileTest, ATrickledBodyIsCutAfterItsDeadline) {
  int fd = Dial(kPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /site/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100000\r\n\r\n{\"username\":\""));
  auto start = std::chrono::steady_clock::now();
  // 20 bytes a second, far below the least rate: the body still has its 30 s.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done && SendAll(fd, "aaaaaaaaaa")) std::this_thread::sleep_for(500ms);
  });
  std::this_thread::sleep_until(start + 20s);
  EXPECT_FALSE(closedByPeer(fd));
  std::string got;
  EXPECT_TRUE(WaitClosed(fd, 25s, &got));
  EXPECT_EQ(got, "");
  done = true;
  trickle.join();
  ::close(fd);
}

TEST_F(HostileTest, PipelinedPairsAndLengthsThatDisagree) {
  tools::api::testing::Connection conn(kPort);
  ASSERT_TRUE(conn.ok());
  HttpReply first = conn.Send(
      "POST /site/info HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "GET /upload/logo.png HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n"
      "POST /site/info HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(first.status, 401);
  HttpReply second = conn.Send("");
  EXPECT_EQ(second.status, 206);
  EXPECT_EQ(second.body, "0123");
  EXPECT_EQ(conn.Send("").status, 401);

  const std::string start = "POST /site/login HTTP/1.1\r\nHost: x\r\n";
  const std::pair<const char*, std::string> disputed[] = {
      {"two lengths", start + "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}"},
      {"a length that is no number", start + "Content-Length: 0x2\r\n\r\n{}"},
      {"length with chunked",
       start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& [what, request] : disputed) {
    int fd = Dial(kPort);
    ASSERT_TRUE(SendAll(fd, request + "OPTIONS /site/login HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(WaitClosed(fd, 5s, &got)) << what;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << what << ": " << got;
    EXPECT_EQ(got.find("204"), std::string::npos) << what;
    ::close(fd);
  }
}

TEST_F(HostileTest, LargeBodiesAreRefusedAndMemoryStaysFlat) {
  std::string json = "{\"username\":\"" + std::string(17u << 20, 'a') + "\"}";
  HttpReply r = Call(kPort, "POST", "/site/login", {{"Content-Type", "application/json"}}, json);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"message":"参数无效: request body larger than 16777216 bytes","status":4})");

  // A 1 GiB form goes through the server without being held: the route
  // refuses a form, and the rest is read and dropped.
  Streamed refused = streamGigabyteForm("/site/login", "");
  EXPECT_TRUE(refused.reply.ends_with(
      R"({"message":"参数无效: multipart form where a plain body is expected","status":4})"))
      << refused.reply;
  EXPECT_LT(refused.grewKiB, 64u << 10);
}

// A 1 GiB firmware image goes to disk as it arrives: the kept image is the
// whole of it, and the server never holds it.
TEST_F(HostileTest, AGigabyteImageIsSpooledToDiskInFlatMemory) {
  platform::redis::Pool redis(platform::redis::testing::ServerOptions());
  const std::string token = platform::redis::testing::UniquePrefix("hostile") + "admin";
  internal::protocol::SiteLoginResponseUser admin;
  admin.ID = 4'100'000'000 + ::getpid();
  admin.PrivilegeList = "9008";
  admin.Name = "管理员";
  ASSERT_TRUE(
      redis.Do({"SET", "user:token:" + token, internal::protocol::ToJSON(admin), "EX", "3600"}));

  Streamed kept = streamGigabyteForm("/devices/update-rom", "Token: " + token + "\r\n");
  (void)redis.Do({"DEL", "user:token:" + token});
  EXPECT_TRUE(kept.reply.ends_with(R"({"message":"success","status":0})")) << kept.reply;
  EXPECT_LT(kept.grewKiB, 64u << 10);

  std::vector<std::filesystem::path> images;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(box_.root() / "upload" / ".rom")) {
    if (e.is_regular_file()) images.push_back(e.path());
  }
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].filename(), "fw.rom");
  EXPECT_EQ(std::filesystem::file_size(images[0]), kGigabyte);
}

}  // namespace
}  // namespace tests::e2e
