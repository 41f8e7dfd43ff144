/*
 * Helpers for tests that run real ip and route commands inside namespaces of their own.
 * IsolateNetwork records the starting network namespace and then unshares network and mount
 * namespaces. SetUp refuses to proceed unless the namespace has changed; it then mounts that
 * namespace's sysfs, builds the veth pair and points the fake root's /sys at it. Each Expect
 * method prepares a route script and kernel routes and lets route-related commands run for real
 * through RunRoutesForReal. It then builds services with the maker it is given and compares kernel
 * routes, script text and the views' gateways with the case's expectations.
 */
#include "internal/network/common/netns_testing.h"

#include <linux/limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/network/common/route_text.h"
#include "platform/log/log.h"

namespace internal::network::common::testing {

namespace fs = std::filesystem;
using protocal::NetworkConfig;
using protocal::RouteConfig;

namespace {

std::string netns() {
  char buf[PATH_MAX] = {};
  // The link target identifies the namespace. One byte is left spare, and a failed or empty read
  // yields "".
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string& outer() {
  // Holds the namespace from before unshare; it stays empty until IsolateNetwork runs.
  static std::string id;
  return id;
}

// Requests whose default gateway must not reach the script: one the kernel
// refuses (outside every card's subnet) before the restart and after, with
// a route list and without, and one whose type is not "gw".
std::vector<std::pair<std::string, NetworkConfig>> defaultsThatStayOut() {
  NetworkConfig card;
  card.IPView.Config = std::map<std::string, protocal::IPConfig>{
      {"vq0", {.Address = "10.0.0.2", .Netmask = "255.255.255.0", .Type = "static"}}};
  NetworkConfig refused = card;
  refused.RouteView.Config = std::vector<RouteConfig>{};
  refused.RouteView.Default = RouteConfig{.Gateway = "192.168.99.1", .Type = "gw"};
  // Same gateway, but RouteView.Config is left unset rather than empty.
  NetworkConfig no_routes = card;
  no_routes.RouteView.Default = refused.RouteView.Default;
  NetworkConfig not_gw = refused;
  not_gw.RouteView.Default = RouteConfig{.Gateway = "10.0.0.254", .Type = "net"};
  return {{"refused by the kernel", refused},
          {"refused by the kernel, no route list", no_routes},
          {"type not gw", not_gw}};
}

}  // namespace

std::string IsolateNetwork() {
  // Recorded before unshare so SetUp can prove the process really moved.
  outer() = netns();
  // CLONE_NEWNS gives the process a mount namespace of its own, so the sysfs mount in SetUp stays
  // inside it.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return "unshare: " + std::string(std::strerror(errno));
  }
  // Recursively private mounts do not propagate back to the parent mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mount --make-rprivate /: " + std::string(std::strerror(errno));
  }
  return "";
}

std::string Sh(const std::string& line) {
  // Runs on the real system runner, not the test's recording one.
  auto out = platform::process::System().Run(platform::process::Shell(line));
  // EXPECT lets the test continue after a failing line.
  EXPECT_TRUE(out && out->ok()) << line << ": " << (out ? out->err : out.error().Message());
  // Standard output is returned even when the exit was non-zero; a failed start gives "".
  return out ? out->out : "";
}

void NetnsTest::SetUp() {
  // Never a route command outside a namespace of our own.
  ASSERT_FALSE(outer().empty()) << "IsolateNetwork was not called";
  // Comparing with the recorded namespace proves the route commands below cannot touch the
  // machine's own.
  ASSERT_NE(netns(), outer());
  // A fresh sysfs lists this namespace's cards (vq0, vq1), not the machine's.
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
  Sh("ip link add vq0 type veth peer name vq1 && ip addr add 10.0.0.2/24 dev vq0 && "
     "ip link set vq0 up && ip link set vq1 up");
  // The fake root's /sys becomes a link to the real one, so host.Path("/sys/class/net") reads the
  // namespace's cards.
  fs::remove_all(h_.Path("/sys"));
  fs::create_symlink("/sys", h_.Path("/sys"));
}

void NetnsTest::TearDown() {
  // Cleans up only when isolated. Deleting one end of a veth pair also removes its peer vq1.
  if (!outer().empty() && netns() != outer()) Sh("ip link del vq0 && umount /sys");
}

void NetnsTest::RunRoutesForReal() {
  const std::string script = h_.Path(std::string(kRouteScript)).string();
  // The script is made executable only if the test wrote one.
  if (fs::exists(script)) fs::permissions(script, fs::perms(0755));
  // These entries, the script among them, are the commands let through to the real system;
  // everything else stays recorded only.
  h_.runner().Real({"cat ", "route ", "ifconfig ", script, "sed '/^route add default /d' "});
}

namespace {

// The default routes of the kernel, one line each.
std::vector<std::string> defaultRoutes() {
  const std::string shown = Sh("ip -4 route show default");
  std::vector<std::string> out;
  for (std::string_view line : Lines(shown)) out.emplace_back(line);
  return out;
}

struct Views {
  std::vector<std::string> shown;  // the default gateway of each overview
  std::vector<std::string> ran;    // every command line they ran
};

// Ten views, each a construction and its overview; none deletes a default
// route.
Views tenViews(FakeHost& h,
               platform::Result<std::shared_ptr<protocal::IService>> (*new_service)(Host)) {
  // The count taken before the loop lets views.ran hold only the lines the ten views themselves
  // ran.
  const size_t ran = h.runner().Lines(true).size();
  Views views;
  for (int i = 0; i < 10; ++i) {
    // Each view is a fresh construction, so any alignment done at start-up runs ten times.
    auto view = h.Start(new_service);
    EXPECT_TRUE(view);
    if (view) views.shown.push_back(view->GetNetOverview().RouteView.Default.Gateway);
    EXPECT_TRUE(h.Idle());
  }
  const auto lines = h.runner().Lines(true);
  // Drops the lines recorded before this call.
  views.ran.assign(lines.begin() + static_cast<long>(ran), lines.end());
  for (const auto& line : views.ran) {
    EXPECT_FALSE(line.starts_with("route del default")) << line;
  }
  return views;
}

}  // namespace

void NetnsTest::ExpectTheDefaultRouteKept(ServiceMaker new_service) {
  // "|| :" keeps the script going when the kernel refuses the route.
  const std::string line = "route add default gw 10.0.0.1 || :\n";
  h_.Write(std::string(kRouteScript), std::string(kRouteScriptHeader) + line);
  RunRoutesForReal();
  for (const auto& [name, request] : defaultsThatStayOut()) {
    SCOPED_TRACE(name);
    auto service = h_.Start(new_service);
    ASSERT_TRUE(service);
    ASSERT_TRUE(h_.Idle());
    // Precondition for each case: the kernel's default route goes through 10.0.0.1.
    // KernelDefault's output ends in a newline.
    ASSERT_EQ(KernelDefault(), "10.0.0.1\n");
    (void)service->UpdateNetConfig(request);
    ASSERT_TRUE(h_.Idle());
    // The original default line must still be in the script, whatever else the request wrote.
    EXPECT_NE(h_.Read(std::string(kRouteScript)).find(line), std::string::npos)
        << h_.Read(std::string(kRouteScript));
    // Every one of the ten overviews must still report 10.0.0.1.
    EXPECT_EQ(tenViews(h_, new_service).shown, std::vector<std::string>(10, "10.0.0.1"));
    EXPECT_EQ(KernelDefault(), "10.0.0.1\n");
  }
}

void NetnsTest::ExpectTheMoveRecorded(ServiceMaker new_service, const std::string& restart) {
  struct Move {
    std::string name;
    bool route_list;
    std::string gateway;  // the request's default gateway
    // The restart brings up a default route through 10.1.0.1.
    bool restart_routes;
    // The new address comes up 3 s after the restart returned.
    bool late;
    bool applied;
    bool refused;
    std::string kernel;    // the kernel's default gateway afterwards
    std::string recorded;  // the script's default gateway afterwards
  };
  const Move moves[] = {
      {"a route list, the restart brings no default route", true, "10.1.0.1", false, false, true,
       false, "10.1.0.1", "10.1.0.1"},
      {"a route list, the restart routes by the gateway", true, "10.1.0.1", true, false, true,
       false, "10.1.0.1", "10.1.0.1"},
      {"no route list, the restart routes by the gateway", false, "10.1.0.1", true, false, true,
       false, "10.1.0.1", "10.1.0.1"},
      {"no route list, the restart brings no default route", false, "10.1.0.1", false, false, true,
       false, "10.1.0.1", "10.1.0.1"},
      {"the address comes up 3 s after the restart", false, "10.1.0.1", false, true, true, false,
       "10.1.0.1", "10.1.0.1"},
      // The card's gateway and the route default disagree, and differ from
      // the record: nothing changes.
      {"two gateways", true, "192.168.99.1", true, false, false, true, "10.0.0.1", "10.0.0.1"},
  };
  std::mutex mu;
  // The runner's answer may run on another thread than this loop, so current is read and written
  // only under mu.
  const Move* current = nullptr;  // guarded by mu
  std::thread late;
  const std::string move_line = "ip addr flush dev vq0 && ip addr add 10.1.0.2/24 dev vq0";
  // When the back end runs its restart line, the fake moves vq0 for real and reports exit 0. This
  // emulates a restart that applied the new address.
  h_.runner().Answer(restart, [&] {
    std::lock_guard lock(mu);
    if (current->late) {
      // move_line is captured by value; the thread is joined after UpdateNetConfig returns.
      late = std::thread([move_line] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Sh(move_line);
      });
    } else {
      // With restart_routes, the restart also brings up a default route through the new gateway.
      Sh(move_line + (current->restart_routes ? " && ip route add default via 10.1.0.1" : ""));
    }
    return tests::fakes::RecordingRunner::Exited(0);
  });
  std::mutex log_mu;
  std::vector<std::string> warnings;  // guarded by log_mu
  platform::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    // Only the warnings about writing the default gateway are collected.
    if (line.find("write default gateway") != std::string_view::npos) warnings.emplace_back(line);
  });
  // Each move starts from the host's files as the test wrote them.
  std::map<fs::path, std::string> files;
  // Snapshot of the test's /etc files, rewritten at the start of every row so rows do not leak
  // into each other.
  for (const auto& e : fs::recursive_directory_iterator(h_.Path("/etc"))) {
    if (e.is_regular_file()) files[e.path()] = tests::support::ReadFile(e.path());
  }
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    for (const auto& [path, text] : files) std::ofstream(path) << text;
    Sh("ip addr flush dev vq0 && ip addr add 10.0.0.2/24 dev vq0 && "
       "ip route add default via 10.0.0.1");
    h_.Write(std::string(kRouteScript),
             std::string(kRouteScriptHeader) + "route add default gw 10.0.0.1 || :\n");
    RunRoutesForReal();
    {
      std::lock_guard lock(mu);
      // current is published under mu before the service can reach the restart.
      current = &move;
    }
    // The tries after the restart wait for real where the address is late.
    h_.SetSleep(move.late ? std::function<void(std::chrono::milliseconds)>(
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })
                          : nullptr);
    auto service = h_.Start(new_service);
    ASSERT_TRUE(service);
    ASSERT_TRUE(h_.Idle());
    NetworkConfig r;
    r.IPView.Config = std::map<std::string, protocal::IPConfig>{{"vq0",
                                                                 {.Address = "10.1.0.2",
                                                                  .Netmask = "255.255.255.0",
                                                                  .Type = "static",
                                                                  .Gateway = "10.1.0.1"}}};
    // With route_list the request carries an empty route list; without it, the list is left unset.
    if (move.route_list) r.RouteView.Config = std::vector<RouteConfig>{};
    r.RouteView.Default = RouteConfig{.Gateway = move.gateway, .Type = "gw"};
    // The line count before the update lets a refused row prove that no command ran.
    const size_t ran = h_.runner().Lines().size();
    const protocal::UpdateResult result = service->UpdateNetConfig(r);
    // Joining first ensures the late address move has happened before anything is checked.
    if (late.joinable()) late.join();
    h_.SetSleep(nullptr);
    EXPECT_EQ(result.applied, move.applied);
    // In this table only a refused change skips the restart.
    EXPECT_EQ(result.restarted, !move.refused);
    EXPECT_EQ(result.refused.empty(), !move.refused) << result.refused;
    if (move.refused) {
      const auto lines = h_.runner().Lines();
      // Printing the last line shows the command that should not have run.
      EXPECT_EQ(lines.size(), ran) << lines.back();
    }
    ASSERT_TRUE(h_.Idle());
    EXPECT_EQ(KernelDefault(), move.kernel + "\n") << Kernel();
    EXPECT_EQ(
        h_.Read(std::string(kRouteScript)),
        std::string(kRouteScriptHeader) + "route add default gw " + move.recorded + " || :\n");

    {
      std::lock_guard lock(log_mu);
      // Cleared so that only the ten views' warnings are counted.
      warnings.clear();
    }
    // The views show the script's gateway, the kernel keeps its own.
    EXPECT_EQ(tenViews(h_, new_service).shown, std::vector<std::string>(10, move.recorded));
    EXPECT_EQ(defaultRoutes().size(), 1u) << Kernel();
    EXPECT_EQ(KernelDefault(), move.kernel + "\n") << Kernel();
    std::lock_guard lock(log_mu);
    // Every row has recorded equal to kernel, so every row expects no warning.
    EXPECT_EQ(warnings.size(), move.recorded == move.kernel ? 0u : 1u)
        << (warnings.empty() ? "" : warnings.front());
  }
  // Restores the default log sink; the collecting lambda refers to locals of this call.
  platform::log::SetSink(nullptr);
}

void NetnsTest::ExpectNoRouteCommandWithTwoDefaultRoutes(ServiceMaker new_service) {
  Sh("ip addr add 10.1.0.2/24 dev vq1 && ip route add default via 10.0.0.1 dev vq0 && "
     "ip route add default via 10.1.0.1 dev vq1 metric 100");
  h_.Write(std::string(kRouteScript),
           std::string(kRouteScriptHeader) + "route add default gw 10.1.0.1 || :\n");
  RunRoutesForReal();
  const Views views = tenViews(h_, new_service);
  // The views report the script's gateway (vq1's), not the kernel's lower-metric default.
  EXPECT_EQ(views.shown, std::vector<std::string>(10, "10.1.0.1"));
  for (const auto& line : views.ran) {
    EXPECT_FALSE(line.starts_with("route add") || line.starts_with("route del")) << line;
  }
  const auto routes = defaultRoutes();
  ASSERT_EQ(routes.size(), 2u) << Kernel();
  // Both routes must survive unchanged, in this order.
  EXPECT_TRUE(routes[0].starts_with("default via 10.0.0.1 dev vq0")) << routes[0];
  EXPECT_TRUE(routes[1].starts_with("default via 10.1.0.1 dev vq1 metric 100")) << routes[1];
}

void NetnsTest::ExpectOneDefaultRouteOfAnyMetric(ServiceMaker new_service) {
  // ";" lets the add run even when there was no default to delete.
  Sh("ip route del default 2>/dev/null; ip route add default via 10.0.0.1 metric 100");
  h_.Write(std::string(kRouteScript),
           std::string(kRouteScriptHeader) + "route add default gw 10.0.0.1 || :\n");
  RunRoutesForReal();
  // A metric-100 default through the script's gateway counts as present, so no second default is
  // added.
  for (const auto& line : tenViews(h_, new_service).ran) {
    EXPECT_FALSE(line.starts_with("route add default")) << line;
  }
  const auto routes = defaultRoutes();
  ASSERT_EQ(routes.size(), 1u) << Kernel();
  EXPECT_TRUE(routes[0].starts_with("default via 10.0.0.1 dev vq0 metric 100")) << routes[0];
}

}  // namespace internal::network::common::testing
