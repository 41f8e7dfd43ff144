/*
 * Tests GetOSReleaseInfo on os-release files written to a temporary directory, comparing the
 * returned fields and the warnings caught by LogCapture. Expected warnings are built with the
 * logger's own FormatLine. Both sides go through WithoutTime, so only the level and the message
 * are compared. The second test covers a missing path, where fopen fails, and a directory, which
 * opens but whose first read fails.
 */
#include "tools/host/os_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace tools::host {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// A log line from its level on, without the time stamp.
std::string WithoutTime(std::string_view line) {
  // The cut starts two characters past the match, at "level=", which drops the preceding closing
  // quote and blank. A line without the marker is kept whole.
  const size_t at = line.find("\" level=");
  return std::string(at == std::string_view::npos ? line : line.substr(at + 2));
}

std::vector<std::string> Lines(const tests::support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) out.push_back(WithoutTime(line));
  return out;
}

std::vector<std::string> Warnings(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // Each expected message is formatted as a warning line and trimmed the same way as the
    // captured lines, so the formatting on both sides matches.
    out.push_back(WithoutTime(platform::log::FormatLine("", platform::log::Level::kWarning, m)));
  }
  return out;
}

TEST(GetOSReleaseInfoTest, ReadsNameAndVersionFromFile) {
  // 4096 x's plus "NAME=Cut" make 4104 characters once the newline is dropped. 4104 % 4096 = 8, so
  // the first 4096 are skipped and "NAME=Cut" is examined.
  const std::string long_line = std::string(4096, 'x') + "NAME=Cut";
  struct Case {
    std::string name;
    std::string content;
    std::string want_name, want_version;
    std::vector<std::string> warnings;
  };
  // The empty line and "# comment" each hold no '=', giving 1 part, and "NAME=a=b" gives 3 parts,
  // hence the three warnings. In "stops once both are known", "broken" is never read, so no
  // warning appears. "lower-case key" ends without a newline and is still examined.
  const Case cases[] = {
      {"ubuntu",
       "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n",
       "Ubuntu",
       "22.04",
       {}},
      {"version before name",
       "VERSION_ID=\"10\"\nNAME=\"Kylin Linux Advanced Server\"\n",
       "Kylin Linux Advanced Server",
       "10",
       {}},
      {"no name", "ID=anolis\nVERSION_ID=\"8.8\"\n", "", "8.8", {}},
      {"only double quotes are stripped",
       "NAME='Kylin'\nVERSION_ID=\"\"V10\"\"\n",
       "'Kylin'",
       "V10",
       {}},
      {"lower-case key", "name=Debian\nversion_id=12", "Debian", "12", {}},
      {"malformed lines warn and are skipped",
       "\n# comment\nNAME=a=b\nNAME=Anolis OS\nVERSION_ID=8\n",
       "Anolis OS",
       "8",
       {"get split data len:1 err", "get split data len:1 err", "get split data len:3 err"}},
      {"stops once both are known", "NAME=A\nVERSION_ID=1\nbroken\n", "A", "1", {}},
      {"a later line overrides", "NAME=A\nNAME=B\nVERSION_ID=2\n", "B", "2", {}},
      // Only the piece after the last full 4096-byte buffer is looked at.
      {"long line", long_line + "\nVERSION_ID=7\n", "Cut", "7", {}},
      {"crlf", "NAME=Win\r\nVERSION_ID=1\r\n", "Win", "1", {}},
  };
  tests::support::TempDir dir("os_release_");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "os-release";
    // The same path is reused, and trunc replaces the previous case's content.
    std::ofstream(file, std::ios::trunc) << c.content;
    tests::support::LogCapture log;
    const OSReleaseInfo got = GetOSReleaseInfo(file);
    EXPECT_EQ(got.name, c.want_name);
    EXPECT_EQ(got.version_id, c.want_version);
    EXPECT_EQ(Lines(log), Warnings(c.warnings));
  }
}

TEST(GetOSReleaseInfoTest, UnreadableFileWarnsAndGivesNothing) {
  tests::support::TempDir dir("os_release_");
  struct Case {
    std::string path, warning;
  };
  // A missing path makes fopen fail. The directory opens, but getline then fails with EISDIR,
  // which gives the "read err" warning.
  const std::string missing = (dir.path() / "missing").string();
  const std::string directory = dir.path().string();
  const Case cases[] = {
      // The message ends in a blank.
      {missing,
       "open file:" + missing + " failed, err:open " + missing + ": no such file or directory "},
      {directory, "read err:read " + directory + ": is a directory"},
  };
  for (const auto& c : cases) {
    tests::support::LogCapture log;
    const OSReleaseInfo got = GetOSReleaseInfo(c.path);
    EXPECT_THAT(got.name, IsEmpty());
    EXPECT_THAT(got.version_id, IsEmpty());
    EXPECT_EQ(Lines(log), Warnings({c.warning}));
  }
}

}  // namespace
}  // namespace tools::host
