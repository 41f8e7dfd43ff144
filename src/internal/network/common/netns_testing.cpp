#include "internal/network/common/netns_testing.h"

#include <linux/limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/network/common/route_text.h"

namespace internal::network::common::testing {

namespace fs = std::filesystem;

namespace {

std::string netns() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string& outer() {
  static std::string id;
  return id;
}

}  // namespace

std::string IsolateNetwork() {
  outer() = netns();
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return "unshare: " + std::string(std::strerror(errno));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mount --make-rprivate /: " + std::string(std::strerror(errno));
  }
  return "";
}

std::string Sh(const std::string& line) {
  auto out = platform::process::System().Run(platform::process::Shell(line));
  EXPECT_TRUE(out && out->ok()) << line << ": " << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

void NetnsTest::SetUp() {
  // Never a route command outside a namespace of our own.
  ASSERT_FALSE(outer().empty()) << "IsolateNetwork was not called";
  ASSERT_NE(netns(), outer());
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
  Sh("ip link add vq0 type veth peer name vq1 && ip addr add 10.0.0.2/24 dev vq0 && "
     "ip link set vq0 up && ip link set vq1 up");
  fs::remove_all(h_.Path("/sys"));
  fs::create_symlink("/sys", h_.Path("/sys"));
}

void NetnsTest::TearDown() {
  if (!outer().empty() && netns() != outer()) Sh("ip link del vq0 && umount /sys");
}

void NetnsTest::RunRoutesForReal() {
  const std::string script = h_.Path(std::string(kRouteScript)).string();
  if (fs::exists(script)) fs::permissions(script, fs::perms(0755));
  h_.runner().Real({"cat ", "route ", "ifconfig ", script});
}

}  // namespace internal::network::common::testing
