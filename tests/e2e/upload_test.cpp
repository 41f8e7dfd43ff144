// Uploads through the whole binary on 28888: a firmware image for every recorder a school
// ticks, and the spool files of uploads that never end.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/system/tools/datetime.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/session.h"
#include "tests/fakes/fake_recorder.h"
#include "tests/support/process.h"
#include "tools/codes/md5.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::fakes::FakeRecorder;
using tools::api::testing::Call;
using tools::api::testing::Dial;
using tools::api::testing::HttpReply;
using tools::api::testing::SendAll;

constexpr int kPort = 28888;
const std::string kBoundary = "b0";

std::string today() {
  return record::system::tools::GetDatetimeStr(std::chrono::system_clock::now()).substr(0, 10);
}

// The links of the server's descriptors on files below dir; an unnamed file reads as
// "<dir>/#<inode> (deleted)".
std::vector<std::string> openBelow(pid_t pid, const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (target.starts_with(dir.string() + "/")) out.push_back(target);
  }
  return out;
}

// The names directly in dir.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string valuePart(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

std::string fileHead(const std::string& filename) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string filePart(const std::string& filename, const std::string& content) {
  return fileHead(filename) + content + "\r\n";
}

const std::string kTail = "--" + kBoundary + "--\r\n";

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_.root() / "upload");
    fs::create_directories(box_.root() / "ftp");
    std::string config = WebConfig(box_);
    config.insert(config.find('\n') + 1, "  backend: https://10.1.2.3/api2\n");
    box_.WriteConfig("config.yaml", config);
    ASSERT_NO_FATAL_FAILURE(StartServer());

    ASSERT_TRUE(session_.Ok());
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Stderr();
    }
  }

  void StartServer() {
    server_ = box_.Start();
    ASSERT_EQ(WaitForWeb("/site/login").status, 204) << server_->Stderr();
  }

  fs::path rom() const { return box_.root() / "upload" / ".rom"; }

  HttpReply Post(const std::string& path, const nlohmann::json& body) {
    return Call(kPort, "POST", path,
                {{"Token", session_.Token()}, {"Content-Type", "application/json"}}, body.dump());
  }
  HttpReply PostForm(const std::string& path, const std::string& form) {
    return Call(kPort, "POST", path,
                {{"Token", session_.Token()},
                 {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                form);
  }

  // A recorder on ip:80 that takes the login "admin"/"pw", its name and any image.
  std::unique_ptr<FakeRecorder> Recorder(const std::string& ip) {
    auto r = std::make_unique<FakeRecorder>(ip, 80);
    r->AcceptLogin(tools::codes::Md5("admin"), tools::codes::Md5("pw"), "tok-" + ip);
    r->Answer("/sdk/SetSysHostName", 1);
    r->Answer("/sdk/file/upload", 1, "", nlohmann::json{{"fileName", "stored-" + ip + ".bin"}});
    r->Answer("/sdk/UpdateSystem", -123, "installing");
    return r;
  }

  // Adds the recorder at ip as a device; its row id. The tests of this process share one
  // database, so every device gets an id of its own.
  int64_t AddDevice(const std::string& ip) {
    static int devices = 0;
    const int n = ++devices;
    HttpReply added = Post("/devices/add", {{"ip", ip},
                                            {"name", fmt::format("教室 {}", n)},
                                            {"dev_id", std::to_string(9000 + n)},
                                            {"position", ""},
                                            {"username", "admin"},
                                            {"password", "pw"}});
    EXPECT_EQ(added.body, R"({"message":"success","status":0})") << ip;
    nlohmann::json list = nlohmann::json::parse(
        Post("/devices/list", {{"ip", ip}, {"limit", 100}}).body, nullptr, false);
    for (const auto& row : list["data"]["list"]) {
      if (row.value("ip", "") == ip) return row.value("id", int64_t{0});
    }
    ADD_FAILURE() << ip << " not listed: " << list;
    return 0;
  }

  Sandbox box_;
  std::unique_ptr<support::Process> server_;
  Session session_{"upload", 4'200'000'000 + ::getpid()};
};

// A school ticks 80 recorders one by one: one "ids" value each, then the image. Every one
// gets the image and is told to install it, at most 8 at once (the pool's batch, no thread
// per recorder).
TEST_F(UploadTest, FirmwareForEightyRecordersTickedOneByOne) {
  constexpr int kRecorders = 80;
  std::atomic<int> installing{0}, most{0};
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  std::vector<int64_t> ids;
  for (int n = 1; n <= kRecorders; ++n) {
    const std::string ip = fmt::format("127.0.30.{}", n);
    recorders.push_back(Recorder(ip));
    recorders.back()->On("/sdk/UpdateSystem", [&](const fakes::RecordedRequest&) {
      const int now = ++installing;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(100ms);
      --installing;
      return FakeRecorder::Envelope(-123, "installing");
    });
    ids.push_back(AddDevice(ip));
  }

  std::string image(512 << 10, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 2654435761u >> 24);
  std::string form = valuePart("selected_all", "false");
  for (int64_t id : ids) form += valuePart("ids", std::to_string(id));
  form += filePart("fw-2.1.rom", image) + kTail;

  HttpReply pushed = PostForm("/devices/update-rom", form);
  EXPECT_EQ(pushed.body, R"({"message":"success","status":0})");

  for (const auto& r : recorders) {
    auto uploads = r->Requests("/sdk/file/upload");
    ASSERT_EQ(uploads.size(), 1u) << r->host();
    ASSERT_FALSE(uploads[0].parts.empty()) << r->host();
    EXPECT_EQ(uploads[0].parts[0].file_name, "fw-2.1.rom") << r->host();
    EXPECT_TRUE(uploads[0].parts[0].data == image) << r->host();
    auto installs = r->Requests("/sdk/UpdateSystem");
    ASSERT_EQ(installs.size(), 1u) << r->host();
    EXPECT_EQ(nlohmann::json::parse(installs[0].body).value("fileName", ""),
              "stored-" + r->host() + ".bin");
  }
  EXPECT_LE(most, 8);
  EXPECT_GT(most, 1);
  EXPECT_EQ(namesIn(rom()), std::set<std::string>{today()});
  EXPECT_EQ(namesIn(rom() / today()), std::set<std::string>{"fw-2.1.rom"});

  // Forms of more file parts than a form may spool are refused at the first one too many, as
  // the client's mistake, and hold on to none: no file is named and no descriptor is left open.
  for (int parts : {65, 10000}) {
    for (auto& r : recorders) r->ClearRequests();
    std::string many = valuePart("ids", std::to_string(ids[0]));
    for (int i = 0; i < parts; ++i) many += filePart(fmt::format("fw-{}.rom", i), "image");
    HttpReply refused = PostForm("/devices/update-rom", many + kTail);
    EXPECT_EQ(refused.body,
              R"({"message":"参数无效: multipart form of more than 64 file parts","status":4})")
        << parts;
    EXPECT_TRUE(recorders[0]->Requests("/sdk/file/upload").empty()) << parts;
    EXPECT_EQ(namesIn(rom()), std::set<std::string>{today()}) << parts;
    EXPECT_EQ(namesIn(rom() / today()), std::set<std::string>{"fw-2.1.rom"}) << parts;
    EXPECT_EQ(openBelow(server_->pid(), rom()), std::vector<std::string>{}) << parts;
  }
}

// Bodies that stop half-way when the server is killed leave no spool file behind, and
// the next run takes uploads as before.
TEST_F(UploadTest, UploadsCutByAKillLeaveNoSpoolFile) {
  auto recorder = Recorder("127.0.31.1");
  const int64_t id = AddDevice("127.0.31.1");
  constexpr size_t kWhole = 24u << 20;
  const std::string piece(1 << 20, 'z');

  // A firmware image and a logo, each stopped at 12 of 24 MiB.
  struct Cut {
    std::string route, head;
    int fd = -1;
  };
  Cut cuts[] = {
      {"/devices/update-rom", valuePart("ids", std::to_string(id)) + fileHead("fw.rom")},
      {"/basics/upload", fileHead("logo.png")},
  };
  for (Cut& c : cuts) {
    c.fd = Dial(kPort);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(SendAll(
        c.fd, "POST " + c.route + " HTTP/1.1\r\nHost: x\r\nToken: " + session_.Token() +
                  "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                  "\r\nContent-Length: " +
                  std::to_string(c.head.size() + kWhole + 2 + kTail.size()) + "\r\n\r\n" + c.head));
    for (size_t sent = 0; sent < kWhole / 2; sent += piece.size()) {
      ASSERT_TRUE(SendAll(c.fd, piece));
    }
  }
  // Both are being spooled, into files with no name.
  std::vector<std::string> open;
  for (int i = 0; i < 500; ++i) {
    open = openBelow(server_->pid(), rom());
    if (open.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(open.size(), 2u) << server_->Stderr();
  for (const std::string& link : open) EXPECT_TRUE(link.ends_with(" (deleted)")) << link;
  EXPECT_TRUE(namesIn(rom()).empty());

  server_->Signal(SIGKILL);
  EXPECT_EQ(server_->Wait(), -SIGKILL);
  server_.reset();
  for (Cut& c : cuts) ::close(c.fd);
  EXPECT_TRUE(namesIn(rom()).empty());

  // What a run on a file system without unnamed files would have left, beside an image that
  // only looks like one.
  std::ofstream(rom() / "upload-Zz9Yy8") << "interrupted";
  fs::create_directories(rom() / "2024-09-29");
  std::ofstream(rom() / "2024-09-29" / "upload-Zz9Yy8") << "an image of that name";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(namesIn(rom()), std::set<std::string>{"2024-09-29"});
  EXPECT_EQ(namesIn(rom() / "2024-09-29"), std::set<std::string>{"upload-Zz9Yy8"});

  // Whole uploads go through as before.
  const std::string image(kWhole, 'i');
  HttpReply pushed = PostForm("/devices/update-rom", valuePart("ids", std::to_string(id)) +
                                                         filePart("fw.rom", image) + kTail);
  EXPECT_EQ(pushed.body, R"({"message":"success","status":0})");
  auto uploads = recorder->Requests("/sdk/file/upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_FALSE(uploads[0].parts.empty());
  EXPECT_EQ(uploads[0].parts[0].data.size(), image.size());
  EXPECT_EQ(recorder->Requests("/sdk/UpdateSystem").size(), 1u);
  EXPECT_EQ(fs::file_size(rom() / today() / "fw.rom"), image.size());

  HttpReply logo = PostForm("/basics/upload", filePart("logo.png", "a logo") + kTail);
  EXPECT_EQ(logo.body, R"({"data":{"url":"https://10.1.2.3/api2/upload/)" + today() +
                           R"(/logo.png"},"message":"success","status":0})");
  EXPECT_EQ(Call(kPort, "GET", "/upload/" + today() + "/logo.png").body, "a logo");
  EXPECT_EQ(namesIn(rom()), (std::set<std::string>{"2024-09-29", today()}));
  EXPECT_EQ(openBelow(server_->pid(), rom()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tests::e2e
