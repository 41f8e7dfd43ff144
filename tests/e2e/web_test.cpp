// The web API of the whole binary on its fixed port 28888.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/e2e/sandbox.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using tools::api::testing::Call;
using tools::api::testing::HttpReply;

constexpr int kPort = 28888;

// Brings the server up on a sandbox with one uploaded logo and one ftp video. It then checks the
// CORS preflight headers, the 401 for a POST without a token, ranged reads of the logo, and the
// refusals for climbing out of upload and for ftp without a token.
TEST(WebTest, CorsLoginAndUploadedFiles) {
  Sandbox box;
  std::filesystem::create_directories(box.root() / "upload" / "2024-09-29");
  std::filesystem::create_directories(box.root() / "ftp");
  // Ten bytes, so the range 2-5 reads "2345" and Content-Range reports a total of 10.
  std::ofstream(box.root() / "upload" / "2024-09-29" / "logo.png") << "0123456789";
  std::ofstream(box.root() / "ftp" / "a.mp4") << "mp4";
  box.WriteConfig("config.yaml", WebConfig(box));
  auto p = box.Start();

  HttpReply options = WaitForWeb("/site/login");
  ASSERT_EQ(options.status, 204) << p->Stderr();
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(options.Header("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(options.Header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(options.Header("Access-Control-Max-Age"), "86400");

  HttpReply info = Call(kPort, "POST", "/site/info", {}, "{}");
  EXPECT_EQ(info.status, 401);
  EXPECT_EQ(info.body, "未授权");
  EXPECT_EQ(info.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // The route only takes POST, so a GET finds no route at all.
  EXPECT_EQ(Call(kPort, "GET", "/site/info").status, 404);

  HttpReply part = Call(kPort, "GET", "/upload/2024-09-29/logo.png", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(part.Header("Content-Type"), "image/png");
  // The last byte of the ten-byte file has index 9, so a range starting at 10 cannot be satisfied.
  EXPECT_EQ(Call(kPort, "GET", "/upload/2024-09-29/logo.png", {{"Range", "bytes=10-"}}).status,
            416);
  // The target file exists under ftp, so this checks that ".." does not lead out of upload.
  EXPECT_EQ(Call(kPort, "GET", "/upload/../ftp/a.mp4").status, 403);
  EXPECT_EQ(Call(kPort, "GET", "/ftp/a.mp4").status, 401);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_NE(p->Stderr().find("[COMM-APP] model 0 - tolvane web api init success"),
            std::string::npos)
      << p->Stderr();
}

// A host name among the proxies is a typo the operator must hear of, not a web API gone.
TEST(WebTest, AProxyThatIsNoAddressIsLoggedAndTheWebAPIServed) {
  Sandbox box;
  std::string config = WebConfig(box);
  // 9 is the length of "project:\n", so the proxies line goes in right below that key.
  config.replace(config.find("project:\n") + 9, 0,
                 "  proxies: [192.0.2.10, proxy.school.example]\n");
  box.WriteConfig("config.yaml", config);
  auto p = box.Start();
  ASSERT_EQ(WaitForWeb("/site/login").status, 204) << p->Stderr();
  EXPECT_EQ(Call(kPort, "POST", "/site/info", {}, "{}").status, 401);
  EXPECT_TRUE(
      p->WaitForStderr("level=error msg=\"[WEB] proxy address \\\"proxy.school.example\\\" "
                       "is not an IP address; it is left out"))
      << p->Stderr();
  // The valid address must not be logged at all; only the host name is reported.
  EXPECT_EQ(p->Stderr().find("192.0.2.10"), std::string::npos) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(WebTest, APortInUseIsLoggedAndTheProcessCarriesOn) {
  // With the port taken here, the server's listen must fail with "Address already in use", which
  // the expected log line carries.
  PortHolder hold(kPort);
  ASSERT_TRUE(hold.ok());

  Sandbox box;
  box.WriteConfig("config.yaml", MinimalConfig());
  auto p = box.Start();
  EXPECT_TRUE(p->WaitForStderr(
      "level=error msg=\"[WEB] web api is not served: listen on 0.0.0.0:28888: Address already "
      "in use <"))
      << p->Stderr();
  std::this_thread::sleep_for(100ms);
  // Even without a web API the process must still stop cleanly on SIGTERM and exit with 0.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace tests::e2e
