/*
 * Checks that GetFTPConfig reads every key of the ftp_server section, leaves missing keys and a
 * missing section at their empty defaults, and fails on a value of the wrong type. Each case
 * writes its YAML into a fresh temporary directory and reads it through a loader of its own, so no
 * case sees the global configuration.
 */
#include "internal/model/ftp_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace internal::model {
namespace {

platform::Result<FTPConfig> Read(const std::string& yaml) {
  tests::support::TempDir dir("ftp_config_");
  std::ofstream(dir.path() / "config.yaml") << yaml;
  platform::config::Loader loader;
  loader.AddConfigPath(dir.path().string());
  // A file that cannot be read throws, so a test's result comes only from GetFTPConfig itself; the
  // temporary directory lives only for this call.
  if (auto err = loader.Read()) throw std::runtime_error(err.Message());
  return GetFTPConfig(loader);
}

TEST(FTPConfigTest, ReadsEveryKeyOfTheSection) {
  auto c = Read(
      "ftp_server:\n  host: 10.0.0.2\n  port: 2121\n  username: rec\n  password: \"p w\"\n"
      "  resource_upload: true\n  auto_upload: true\n  load_history: true\n"
      "  delete_after_upload: true\n  time_upload: true\n  time_start: \"08:00\"\n"
      "  time_end: \"18:30\"\n");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Host, "10.0.0.2");
  EXPECT_EQ(c->Port, 2121);
  EXPECT_EQ(c->Username, "rec");
  EXPECT_EQ(c->Password, "p w");
  EXPECT_TRUE(c->ResourceUpload && c->AutoUpload && c->LoadHistory && c->DeleteAfterUpload &&
              c->TimeUpload);
  EXPECT_EQ(c->TimeStart, "08:00");
  EXPECT_EQ(c->TimeEnd, "18:30");
}

TEST(FTPConfigTest, MissingKeysAreEmptyAndBadValuesFail) {
  auto partial = Read("ftp_server:\n  host: h\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Host, "h");
  EXPECT_EQ(partial->Port, 0);
  EXPECT_FALSE(partial->AutoUpload);
  EXPECT_EQ(partial->TimeStart, "");

  auto none = Read("other: 1\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Host, "");

  // A non-numeric port is the value of the wrong kind: the whole read fails rather than leaving
  // Port at zero.
  EXPECT_FALSE(Read("ftp_server:\n  port: twenty\n"));
}

}  // namespace
}  // namespace internal::model
