// The rewrite of the server's own configuration, on a file of the test's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace internal::helper {
namespace {

namespace fs = std::filesystem;

// Writes a small YAML file with comments and mode 0640 into a temporary directory, then has a
// Loader read it. The Helper gets that Loader as its configuration and a null DAO, which is enough
// because UpdateConfigHost reads only the configuration.
class ConfigHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "config.yaml";
    std::ofstream(file_) << "# the school's server\n"
                            "project:\n  backend: https://old/api2   # set by hand\n"
                            "  uploadPath: /data/upload\n"
                            "ftp_server:\n  host: old\n  port: 21\n"
                            "mysql:\n  password: \"0123\"\n";
    ::chmod(file_.c_str(), 0640);
    loader_.AddConfigPath(dir_.path().string());
    // A read failure here would leave ConfigFile() empty, so the helper would fall back to a path
    // under /etc.
    ASSERT_FALSE(loader_.Read());
    helper_ = std::make_unique<Helper>(nullptr, HelperOptions{.config = &loader_});
  }

  tests::support::TempDir dir_{"config_host_"};
  fs::path file_;
  platform::config::Loader loader_;
  std::unique_ptr<Helper> helper_;
};

// The rewrite sorts keys, drops comments, quotes the host, adds frontend and keeps "0123" a
// string. The file keeps mode 0640 even though the helper passes 0644. A second run gives the same
// bytes, and the Loader reads the new values back.
TEST_F(ConfigHostTest, PointsTheThreeItemsAtTheHostKeepingTheRest) {
  ASSERT_FALSE(helper_->UpdateConfigHost("10.1.2.3"));
  const std::string once = tests::support::ReadFile(file_);
  EXPECT_EQ(once,
            "ftp_server:\n  host: \"10.1.2.3\"\n  port: 21\n"
            "mysql:\n  password: \"0123\"\n"
            "project:\n  backend: https://10.1.2.3/api2\n"
            "  frontend: https://10.1.2.3/layout/device/recordList\n"
            "  uploadPath: /data/upload\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_FALSE(helper_->UpdateConfigHost("10.1.2.3"));
  EXPECT_EQ(tests::support::ReadFile(file_), once);
  ASSERT_FALSE(loader_.Read());
  EXPECT_EQ(loader_.GetString("ftp_server.host"), "10.1.2.3");
  EXPECT_EQ(loader_.GetString("mysql.password"), "0123");
}

// Removing the file makes the read fail, and the open error is both logged and returned. The
// helper must not create the file on that path.
TEST_F(ConfigHostTest, AFileThatCannotBeReadIsLoggedAndReturned) {
  tests::support::LogCapture log;
  fs::remove(file_);
  platform::Error err = helper_->UpdateConfigHost("10.1.2.3");
  EXPECT_EQ(err.Message(), "open " + file_.string() + ": no such file or directory");
  EXPECT_TRUE(log.Contains("read config file error: open " + file_.string()));
  EXPECT_FALSE(fs::exists(file_));
}

TEST(LogoFileNameTest, LastElementOfARasterImage) {
  EXPECT_EQ(LogoFileName("logo.png", 10).value(), "logo.png");
  EXPECT_EQ(LogoFileName("C:\\fakepath\\school.JPEG", 10).value(), "school.JPEG");
  EXPECT_EQ(LogoFileName("../../x/y.webp", kMaxLogoBytes).value(), "y.webp");
  // "a/" leaves an empty last element, "png" has no dot, and "x.png.html" ends in a non-image
  // extension.
  for (const char* bad : {"", ".", "..", "a/", "x.svg", "x.html", "x.png.html", "png"}) {
    EXPECT_FALSE(LogoFileName(bad, 10)) << bad;
  }
  EXPECT_FALSE(LogoFileName("big.gif", kMaxLogoBytes + 1));
}

}  // namespace
}  // namespace internal::helper
