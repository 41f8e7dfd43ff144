/*
 * Checks FileLock on real files in the temporary directory. A second lock on a held file fails
 * with the would-block text and leaves the holder's content alone, and Unlock can be repeated. A
 * new file gets mode 0644, and a missing directory surfaces open's error.
 */
#include "record/system/app/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace record::system::app {
namespace {

namespace fs = std::filesystem;

TEST(FileLockTest, ExclusiveAndEmptiedOnlyOnceHeld) {
  // The pid in the name keeps test runs that happen at the same time from sharing one file.
  fs::path p = fs::temp_directory_path() / ("file_lock_" + std::to_string(::getpid()));
  { std::ofstream(p) << "1234"; }
  FileLock first(p.string());
  ASSERT_TRUE(first.Lock().ok());
  EXPECT_EQ(fs::file_size(p), 0u);
  // Writing through the holder's descriptor gives the file a known size of 2, which must survive
  // the failed second Lock.
  ASSERT_EQ(::write(first.fd(), "42", 2), 2);

  // A second open of the same file conflicts under flock even inside this one process.
  FileLock second(p.string());
  platform::Error err = second.Lock();
  EXPECT_EQ(err.Message(), "Resource temporarily unavailable");
  EXPECT_EQ(second.fd(), -1);
  EXPECT_EQ(fs::file_size(p), 2u);  // the holder's content stays

  EXPECT_TRUE(first.Unlock().ok());
  EXPECT_TRUE(first.Unlock().ok());  // nothing open: success
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(second.Lock().ok());
  fs::remove(p);
}

TEST(FileLockTest, CreatesWithMode0644) {
  fs::path p = fs::temp_directory_path() / ("file_lock_new_" + std::to_string(::getpid()));
  fs::remove(p);
  // With umask cleared, the created mode is exactly what open asks for; the old mask is restored
  // straight after.
  mode_t old = ::umask(0);
  FileLock lock(p.string());
  ASSERT_TRUE(lock.Lock().ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(lock.Unlock());
  fs::remove(p);
}

TEST(FileLockTest, MissingDirectoryFails) {
  FileLock lock("/nonexistent-dir/x.pid");
  EXPECT_EQ(lock.Lock().Message(), "No such file or directory");
}

}  // namespace
}  // namespace record::system::app
