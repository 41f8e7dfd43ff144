/*
 * Tests GetFileExt and WriteFileAtomic. Each WriteFileAtomic case writes in its own TempDir, so a
 * directory listing can show that no temporary file was left behind. ModeOf and Names read back
 * permission bits and sorted entry names after a write. The last test runs a reader thread against
 * 100 alternating rewrites and checks that every read sees one whole version.
 */
#include "tools/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using tests::support::ReadFile;
using tests::support::TempDir;

// "trailing." gives "" because nothing follows its final dot, and ".hidden" gives "hidden" because
// a leading dot is still the last dot.
TEST(GetFileExtTest, TextAfterLastDot) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"lesson.mp4", "mp4"}, {"archive.tar.gz", "gz"}, {"README", ""},           {"", ""},
      {"trailing.", ""},     {".hidden", "hidden"},    {"dir.d/file", "d/file"},  // not a path: the
                                                                                  // directory's dot
                                                                                  // counts
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileExt(c.name), c.want) << c.name;
}

// Only the permission, setuid, setgid and sticky bits (07777) are kept, so the file-type bits of
// st_mode never enter comparisons such as 0640. EXPECT is used instead of ASSERT because gtest's
// ASSERT macros need a void function.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Entries of dir, to see that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorting makes the comparison against a fixed vector independent of the order in which entries
  // are listed.
  std::ranges::sort(names);
  return names;
}

TEST(WriteFileAtomicTest, ReplacesContentAndKeepsMode) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "config.yaml";
  // The old content is longer than the new, so a write that overwrote in place without truncating
  // would leave old bytes behind, and the ReadFile check would fail.
  std::ofstream(file) << "old: content that is longer than the new one\n";
  // 0640 differs from the default mode_if_new of 0644, so the mode check below shows that the
  // existing mode was kept.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  ASSERT_TRUE(WriteFileAtomic(file, "new: 1\n").ok());
  EXPECT_EQ(ReadFile(file), "new: 1\n");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(WriteFileAtomicTest, NewFileGetsGivenModeWhateverTheUmask) {
  TempDir dir("file_");
  // A umask of 077 would strip the group and other bits from a plain create, but the mode is set
  // later with fchmod, which the umask does not touch. The old mask is put back before the checks.
  const mode_t old_mask = ::umask(077);
  const fs::path a = dir.path() / "a.yaml", b = dir.path() / "b.yaml";
  EXPECT_TRUE(WriteFileAtomic(a, "a").ok());
  // With empty data the write loop runs zero times, but the file is still created with the given
  // 0600.
  EXPECT_TRUE(WriteFileAtomic(b, "", 0600).ok());
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(a), 0644u);
  EXPECT_EQ(ReadFile(a), "a");
  EXPECT_EQ(ModeOf(b), 0600u);
  EXPECT_EQ(ReadFile(b), "");
}

TEST(WriteFileAtomicTest, SymlinkStaysAndItsTargetChanges) {
  TempDir dir("file_");
  // The target sits in a subdirectory, so listing "real" shows that the temporary file was made
  // beside the resolved target and not beside the link.
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "config.yaml";
  const fs::path link = dir.path() / "config.yaml";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);

  ASSERT_TRUE(WriteFileAtomic(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Names(dir.path() / "real"), std::vector<std::string>{"config.yaml"});
}

TEST(WriteFileAtomicTest, FailureLeavesNothingBehind) {
  TempDir dir("file_");
  const fs::path missing_dir = dir.path() / "no" / "config.yaml";
  // realpath fails with ENOENT, which is accepted. stat fails the same way, and mkostemp then
  // fails in the missing directory, so the error reads "open".
  const platform::Error err = WriteFileAtomic(missing_dir, "x");
  EXPECT_EQ(err.Message(), "open " + missing_dir.string() + ": no such file or directory");

  // A directory in the file's place: the rename fails, the temp file goes.
  const fs::path taken = dir.path() / "taken";
  // A rename of a regular file onto a non-empty directory fails with EISDIR. TempFile's destructor
  // then unlinks the temporary file, so only "taken" remains.
  fs::create_directory(taken);
  std::ofstream(taken / "inside") << "x";
  EXPECT_EQ(WriteFileAtomic(taken, "x").Message(), "rename " + taken.string() + ": is a directory");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomicTest, ReaderNeverSeesAPartialFile) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "config.yaml";
  // Large enough that a write in place would be seen half done.
  const std::string a(1 << 17, 'a'), b(1 << 16, 'b');
  ASSERT_TRUE(WriteFileAtomic(file, a).ok());

  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0, reads = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = ReadFile(file);
      if (got != a && got != b) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Odd i writes a and even i writes b, so the writes alternate starting with b, since the file
  // already holds a.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(WriteFileAtomic(file, i % 2 ? a : b).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace tools
