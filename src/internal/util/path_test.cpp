/*
 * Tests PathExists on real files in a temporary directory: files, directories and followed links,
 * missing targets, a component that is a file, a link loop, and a path under a directory the
 * caller cannot search.
 */
#include "internal/util/path.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/process.h"

namespace internal::util {
namespace {

namespace fs = std::filesystem;

TEST(PathExistsTest, ExistsMissingOrUnknown) {
  tests::support::TempDir dir("path_");
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // A link to itself makes stat fail with ELOOP, one of the failures PathExists cannot decide.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");

  struct Case {
    fs::path path;
    bool want;
    std::string want_err;
  };
  const Case cases[] = {
      {file, true, ""},
      {dir.path(), true, ""},
      {dir.path() / "link", true, ""},
      {dir.path() / "missing", false,
       "stat " + (dir.path() / "missing").string() + ": no such file or directory"},
      {dir.path() / "dangling",  // links are followed
       false, "stat " + (dir.path() / "dangling").string() + ": no such file or directory"},
      {file / "below", false, "stat " + (file / "below").string() + ": not a directory"},
      // Cannot tell: reported as present.
      {dir.path() / "loop", true, ""},
  };
  for (const auto& c : cases) {
    const auto [exists, err] = PathExists(c.path);
    EXPECT_EQ(exists, c.want) << c.path;
    EXPECT_EQ(err.Message(), c.want_err) << c.path;
  }
}

// Runs check as a user without root's right to read every directory: in a
// child dropped to "nobody" when the test runs as root.
bool AsUnprivileged(const std::function<bool()>& check) {
  // A non-root caller already lacks root's override, so check runs in this process.
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user, since after setuid a non-root process can no longer
    // change its group.
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit with status 0 counts as success; a crash or a failed drop gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PathExistsTest, InsideUnreadableDirectoryCountsAsPresent) {
  tests::support::TempDir dir("path_");
  // Mode 0755 lets the dropped child search dir, while locked at mode 0 makes stat of anything
  // inside it fail with EACCES.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  EXPECT_TRUE(AsUnprivileged([&] {
    const auto [exists, err] = PathExists(locked / "anything");
    return exists && err.ok();
  }));
  // The same child sees a real absence as absence.
  EXPECT_TRUE(AsUnprivileged([&] { return !PathExists(dir.path() / "missing").first; }));
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace internal::util
