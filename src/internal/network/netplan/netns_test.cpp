// Route changes for real, in network and mount namespaces that this test
// binary makes for itself before any test starts: a veth pair is the host's
// cards, and the routing tool runs on them. Nothing here reaches the
// machine's own network.
#include <linux/limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/network/common/testing.h"
#include "internal/network/netplan/netplan.h"

namespace internal::network::netplan {
namespace {

namespace fs = std::filesystem;
using common::kRouteScript;
using protocal::NetworkConfig;
using protocal::RouteConfig;

std::string netns() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

const std::string kOuterNetns = netns();

// Before main, while the process has one thread: network and mount
// namespaces of its own, its mounts kept from the machine's.
const std::string kIsolated = [] {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return "unshare: " + std::string(std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mount --make-rprivate /: " + std::string(std::strerror(errno));
  }
  return std::string();
}();

std::string sh(const std::string& line) {
  auto out = platform::process::System().Run(platform::process::Shell(line));
  EXPECT_TRUE(out && out->ok()) << line << ": " << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

class NetnsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never a route command outside a namespace of our own.
    ASSERT_EQ(kIsolated, "");
    ASSERT_NE(netns(), kOuterNetns);
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    sh("ip link add vq0 type veth peer name vq1 && ip addr add 10.0.0.2/24 dev vq0 && "
       "ip link set vq0 up && ip link set vq1 up");
    fs::remove_all(h_.Path("/sys"));
    fs::create_symlink("/sys", h_.Path("/sys"));
    h_.Write("/etc/systemd/resolved.conf", "[Resolve]\n");
    fs::create_directories(h_.Path("/etc/netplan"));
  }

  void TearDown() override {
    if (netns() != kOuterNetns) sh("ip link del vq0 && umount /sys");
  }

  std::shared_ptr<protocal::IService> Build() {
    auto service = NewService(h_.host());
    EXPECT_TRUE(service) << service.error().Message();
    EXPECT_TRUE(h_.Idle());
    return service ? *service : nullptr;
  }

  std::string Script() { return h_.Read(std::string(kRouteScript)); }
  void WriteScript(const std::string& text) {
    h_.Write(std::string(kRouteScript), text);
    fs::permissions(h_.Path(std::string(kRouteScript)), fs::perms(0755));
    runner_.Real({"cat ", "route ", "ifconfig ", h_.Path(std::string(kRouteScript)).string()});
  }
  std::string Kernel() { return sh("route -n"); }
  std::string KernelDefault() { return sh("route -n | grep '^0.0.0.0' | awk '{print $2}'"); }

  common::testing::FakeHost h_;
  // The routing tool, the script and the reads run for real; nothing else.
  common::testing::HostRunner& runner_ = h_.runner();
};

const std::string kHeader = "#!/bin/sh -e\n\n";

TEST_F(NetnsRouteTest, StaticRoutesChangeInTheKernelAndTheScript) {
  WriteScript(kHeader +
              "route add -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1 || :\n"
              "route add -host 10.2.0.9 gw 10.0.0.1 || :\n"
              "route add default gw 10.0.0.1 || :\n");
  auto service = Build();
  const std::string before = Kernel();
  EXPECT_NE(before.find("10.1.0.0"), std::string::npos) << before;
  EXPECT_NE(before.find("10.2.0.9"), std::string::npos) << before;
  EXPECT_EQ(KernelDefault(), "10.0.0.1\n");

  NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{
      {.Gateway = "10.0.0.1", .Type = "host", .Host = "10.2.0.9"},
      {.Gateway = "10.0.0.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.3.4.5"},
      {.Net = "vq0", .Type = "host", .Host = "10.5.0.7"},
      // No way there: the kernel refuses it and the script does not keep it.
      {.Gateway = "192.168.99.1", .Netmask = "255.255.0.0", .Type = "net", .Host = "10.4.0.0"},
  };
  r.Reboot = true;
  const size_t ran = runner_.fake().Lines().size();
  EXPECT_TRUE(service->UpdateNetConfig(r).applied);
  const std::string after = Kernel();
  EXPECT_EQ(after.find("10.1.0.0"), std::string::npos) << after;
  EXPECT_NE(after.find("10.2.0.9"), std::string::npos) << after;
  EXPECT_NE(after.find("10.3.0.0"), std::string::npos) << after;
  EXPECT_NE(after.find("10.5.0.7"), std::string::npos) << after;
  EXPECT_EQ(after.find("10.4.0.0"), std::string::npos) << after;
  EXPECT_EQ(Script(), kHeader +
                          "route add -host 10.2.0.9 gw 10.0.0.1 || :\n"
                          "route add -net 10.3.0.0 netmask 255.255.0.0 gw 10.0.0.1 || :\n"
                          "route add -host 10.5.0.7 dev vq0 || :\n"
                          "route add default gw 10.0.0.1 || :\n");
  auto lines = runner_.fake().Lines();
  std::vector<std::string> changes;
  for (size_t i = ran; i < lines.size(); ++i) {
    if (lines[i].starts_with("route add") || lines[i].starts_with("route del")) {
      changes.push_back(lines[i]);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "route del -net 10.1.0.0 netmask 255.255.0.0 gw 10.0.0.1",
                         "route add -net 10.3.0.0 netmask 255.255.0.0 gw 10.0.0.1 || :",
                         "route add -host 10.5.0.7 dev vq0 || :",
                         "route add -net 10.4.0.0 netmask 255.255.0.0 gw 192.168.99.1 || :",
                     }));
}

TEST_F(NetnsRouteTest, DefaultGatewayChangedRefusedAndAligned) {
  WriteScript(kHeader + "route add default gw 10.0.0.1 || :\n");
  auto service = Build();
  EXPECT_EQ(KernelDefault(), "10.0.0.1\n");

  NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{};
  r.RouteView.Default = RouteConfig{.Gateway = "10.0.0.254", .Type = "gw"};
  r.Reboot = true;
  EXPECT_TRUE(service->UpdateNetConfig(r).applied);
  EXPECT_EQ(KernelDefault(), "10.0.0.254\n");
  EXPECT_EQ(Script(), kHeader + "route add default gw 10.0.0.254 || :\n");

  // Unreachable: refused, and the gateway before it comes back.
  r.RouteView.Default.Gateway = "192.168.99.1";
  EXPECT_FALSE(service->UpdateNetConfig(r).applied);
  EXPECT_EQ(KernelDefault(), "10.0.0.254\n");
  EXPECT_EQ(Script(), kHeader + "route add default gw 10.0.0.254 || :\n");

  // The kernel moved to 10.0.0.1 behind the server's back: the next
  // construction (its script run, then the alignment) routes through the
  // script's gateway again.
  sh("route del default gw 10.0.0.254 && route add default gw 10.0.0.1");
  Build();
  EXPECT_NE(sh("ip route get 192.0.2.1").find(" via 10.0.0.254 "), std::string::npos) << Kernel();
}

}  // namespace
}  // namespace internal::network::netplan
