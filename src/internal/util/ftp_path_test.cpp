/*
 * Checks both directions of FTPPath over tables of cases, and that FtpPathParser gives every
 * thread one shared instance whose roots stay as first read.
 */
#include "internal/util/ftp_path.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/config/config.h"

namespace internal::util {
namespace {

TEST(FTPPathTest, TranslatesBetweenFileAndRequestPaths) {
  struct Case {
    std::string root, prefix;
    std::string file, url;  // GetRequestPath(file) == url
  };
  // In the last case, an empty root matches at position 0, so the prefix is put in front of
  // "a.mp4" with no slash between them.
  const Case cases[] = {
      {"/data/ftp", "/ftp", "/data/ftp/2024/lesson/a.mp4", "/ftp/2024/lesson/a.mp4"},
      // Only the first occurrence is replaced.
      {"/data/ftp", "/ftp", "/data/ftp/x/data/ftp/a", "/ftp/x/data/ftp/a"},
      // Anywhere in the text, not only at its start.
      {"/ftp", "/static", "/mnt/ftp/a", "/mnt/static/a"},
      {"/data/ftp", "/ftp", "/other/a.mp4", "/other/a.mp4"},
      {"", "/ftp", "a.mp4", "/ftpa.mp4"},
  };
  for (const auto& c : cases) {
    const FTPPath roots(c.root, c.prefix);
    EXPECT_EQ(roots.Path(), c.root);
    EXPECT_EQ(roots.RequestPath(), c.prefix);
    EXPECT_EQ(roots.GetRequestPath(c.file), c.url) << c.file;
  }

  struct Back {
    std::string root, prefix, url, file;  // FromRequestPath(url) == file
  };
  // "/ftp/ftp/a" shows that only the first "/ftp" changes; an empty prefix puts the root in front
  // of the whole URL.
  const Back back[] = {
      {"/data/ftp", "/ftp", "/ftp/2024/a.mp4", "/data/ftp/2024/a.mp4"},
      {"/data/ftp", "/ftp", "/upload/a.png", "/upload/a.png"},
      {"/data/ftp", "/ftp", "/ftp/ftp/a", "/data/ftp/ftp/a"},
      {"/data/ftp", "", "/2024/a.mp4", "/data/ftp/2024/a.mp4"},
  };
  for (const auto& c : back) {
    EXPECT_EQ(FTPPath(c.root, c.prefix).FromRequestPath(c.url), c.file) << c.url;
  }
}

// The roots are fixed by the first call in the process, so this passes only if no earlier call
// read other values.
TEST(FtpPathParserTest, ReadsConfigurationOnceForTheProcess) {
  auto& config = platform::config::Global();
  config.Set("ftp.path", "/data/ftp");
  config.Set("ftp.requestPath", "/ftp");

  const FTPPath* seen[8] = {};
  std::vector<std::thread> threads;
  // Eight threads race on the first call; every one must get the same address, so only one
  // instance was built.
  for (auto& s : seen) threads.emplace_back([&s] { s = &FtpPathParser(); });
  for (auto& t : threads) t.join();
  for (const FTPPath* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->Path(), "/data/ftp");
  EXPECT_EQ(seen[0]->RequestPath(), "/ftp");

  // Later changes are not seen.
  config.Set("ftp.path", "/elsewhere");
  EXPECT_EQ(FtpPathParser().Path(), "/data/ftp");
  // Translation still uses the first-read root, so "/data/ftp" is replaced even though the
  // configuration now holds "/elsewhere".
  EXPECT_EQ(FtpPathParser().GetRequestPath("/data/ftp/a.mp4"), "/ftp/a.mp4");
}

}  // namespace
}  // namespace internal::util
