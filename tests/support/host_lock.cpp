/*
 * Serialises test processes that need fixed host resources. When gtest sets up its environments,
 * the process takes an exclusive flock on a shared file and holds it until it exits.
 */
#include "tests/support/host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tests::support {

namespace {

class HostLock : public ::testing::Environment {
 public:
  void SetUp() override {
    fd_ = ::open("/tmp/quarn-host-resources.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("open host lock");
    // EINTR only means a signal interrupted the wait, so the lock is requested again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("flock host lock");
    }
  }
  // The descriptor closes with the process, which drops the lock.

 private:
  int fd_ = -1;
};

}  // namespace

void HoldHostLockForTheProcess() {
  // The static initialiser registers the environment once, however often this is called.
  static bool added = [] {
    ::testing::AddGlobalTestEnvironment(new HostLock);
    return true;
  }();
  (void)added;
}

}  // namespace tests::support
