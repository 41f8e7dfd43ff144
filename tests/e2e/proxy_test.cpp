// The whole binary behind nginx on the same host, as a school runs it: the
// proxy opens a connection of its own for every request, all from
// 127.0.0.1, and none of them may be refused.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/sandbox.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::api::testing::Dial;
using tools::api::testing::SendAll;

constexpr int kNginxPort = 28896;
constexpr int kClients = 256;

// The status of a reply head read from fd, 0 when none came.
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.") && got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path t = box_.root();
    fs::create_directories(t / "upload");
    fs::create_directories(t / "ftp");
    // A proxy of another host named too: the key is read and the web API served.
    std::string config = WebConfig(box_);
    config.replace(config.find("project:\n") + 9, 0, "  proxies: [192.0.2.3]\n");
    box_.WriteConfig("config.yaml", config);
    server_ = box_.Start();
    ASSERT_EQ(WaitForWeb("/site/login").status, 204) << server_->Stderr();

    // nginx with a configuration, prefix, pid and temp folders of the test's
    // own, on a loopback port; never the system's. Its workers run as another user.
    const fs::path n = t / "nginx";
    fs::create_directories(n);
    fs::permissions(t, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    std::ofstream(n / "nginx.conf") << fmt::format(R"(worker_processes 2;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1} backlog=4096;
    location /api2/ {{
      proxy_pass http://127.0.0.1:28888/;
      proxy_set_header Host $host;
      # A body goes to the server as it comes: a slow client keeps its
      # connection to the server open.
      proxy_request_buffering off;
    }}
  }}
}}
)",
                                                   n.string(), kNginxPort);
    nginx_ = std::make_unique<support::Process>(
        std::vector<std::string>{fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx", "-p",
                                 n.string(), "-e", (n / "error.log").string(), "-c",
                                 (n / "nginx.conf").string()},
        std::vector<std::string>{}, n);
    bool up = support::WaitUntil(
        [] {
          int fd = Dial(kNginxPort);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        20s);
    ASSERT_TRUE(up) << nginx_->Stderr() << support::ReadFile(n / "error.log");
  }

  void TearDown() override {
    if (nginx_) {
      nginx_->Signal(SIGTERM);
      nginx_->Wait();
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
    }
  }

  Sandbox box_;
  std::unique_ptr<support::Process> server_, nginx_;
};

TEST_F(ProxyTest, TwoHundredFiftySixConnectionsThroughNginxAndNo502) {
  // 256 requests at once whose bodies come slowly: the proxy passes each on
  // as it comes, so it holds 256 connections to the server from 127.0.0.1
  // together, until every client has sent its first byte and then the rest.
  std::barrier started(kClients);
  std::mutex mu;  // guards statuses
  std::map<int, int> statuses;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = Dial(kNginxPort);
      bool sent = fd >= 0 && SendAll(fd,
                                     "POST /api2/site/info HTTP/1.1\r\nHost: x\r\n"
                                     "Connection: close\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2\r\n\r\n{");
      started.arrive_and_wait();
      std::this_thread::sleep_for(2s);
      int status = sent && SendAll(fd, "}") ? readStatus(fd) : 0;
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mu);
      ++statuses[status];
    });
  }
  for (auto& c : clients) c.join();
  // 401: the login check answered each one, so each reached the server.
  EXPECT_EQ(statuses, (std::map<int, int>{{401, kClients}}));

  // Then requests as users make them, a new connection to the server for
  // each: 256 clients, 20 requests each, all at once.
  statuses.clear();
  clients.clear();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      tools::api::testing::Connection conn(kNginxPort);
      for (int r = 0; r < 20; ++r) {
        int status = conn.ok()
                         ? conn.Send(
                                   "POST /api2/site/info HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
                               .status
                         : 0;
        std::lock_guard lock(mu);
        ++statuses[status];
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{401, kClients * 20}}));
}

}  // namespace
}  // namespace tests::e2e
