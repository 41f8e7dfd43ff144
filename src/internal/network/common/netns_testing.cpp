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
using protocal::NetworkConfig;
using protocal::RouteConfig;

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

// Requests whose default gateway must not reach the script: one the kernel
// refuses (outside every card's subnet), one whose type is not "gw", and
// one without a route list.
std::vector<std::pair<std::string, NetworkConfig>> defaultsThatStayOut() {
  NetworkConfig card;
  card.IPView.Config = std::map<std::string, protocal::IPConfig>{
      {"vq0", {.Address = "10.0.0.2", .Netmask = "255.255.255.0", .Type = "static"}}};
  NetworkConfig refused = card;
  refused.RouteView.Config = std::vector<RouteConfig>{};
  refused.RouteView.Default = RouteConfig{.Gateway = "192.168.99.1", .Type = "gw"};
  NetworkConfig not_gw = refused;
  not_gw.RouteView.Default = RouteConfig{.Gateway = "10.0.0.254", .Type = "net"};
  NetworkConfig no_routes = card;
  no_routes.RouteView.Default = RouteConfig{.Gateway = "10.0.0.254", .Type = "gw"};
  return {
      {"refused by the kernel", refused}, {"type not gw", not_gw}, {"no route list", no_routes}};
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
  h_.runner().Real({"cat ", "route ", "ifconfig ", script, "sed '/^route add default /d' "});
}

void NetnsTest::ExpectTheDefaultRouteKept(ServiceMaker new_service) {
  const std::string line = "route add default gw 10.0.0.1 || :\n";
  h_.Write(std::string(kRouteScript), std::string(kRouteScriptHeader) + line);
  RunRoutesForReal();
  for (const auto& [name, request] : defaultsThatStayOut()) {
    SCOPED_TRACE(name);
    auto service = h_.Start(new_service);
    ASSERT_TRUE(service);
    ASSERT_TRUE(h_.Idle());
    ASSERT_EQ(KernelDefault(), "10.0.0.1\n");
    (void)service->UpdateNetConfig(request);
    ASSERT_TRUE(h_.Idle());
    EXPECT_NE(h_.Read(std::string(kRouteScript)).find(line), std::string::npos)
        << h_.Read(std::string(kRouteScript));
    const size_t ran = h_.runner().Lines(true).size();
    for (int i = 0; i < 10; ++i) {
      auto view = h_.Start(new_service);
      ASSERT_TRUE(view);
      EXPECT_EQ(view->GetNetOverview().RouteView.Default.Gateway, "10.0.0.1");
      ASSERT_TRUE(h_.Idle());
    }
    EXPECT_EQ(KernelDefault(), "10.0.0.1\n");
    const auto lines = h_.runner().Lines(true);
    for (size_t i = ran; i < lines.size(); ++i) {
      EXPECT_FALSE(lines[i].starts_with("route del default")) << lines[i];
    }
  }
}

}  // namespace internal::network::common::testing
