// The netplan back end on a pretend host: its files in a temporary root,
// every command recorded and none that changes anything run for real.
#include "internal/network/netplan/netplan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/network/common/testing.h"
#include "internal/network/netplan/document.h"
#include "internal/network/protocal/json.h"
#include "platform/log/log.h"
#include "record/system/tools/datetime.h"

namespace internal::network::netplan {
namespace {

namespace fs = std::filesystem;
using common::kRouteScript;
using common::testing::FakeHost;
using protocal::NetworkConfig;
using protocal::RouteConfig;
using protocal::UpdateResult;
using tests::fakes::RecordingRunner;

constexpr const char* kNetplanGet = R"(network:
  version: 2
  ethernets:
    eth0:
      addresses:
      - "192.168.1.10/24"
      dhcp4: false
      routes:
      - to: "default"
        via: "192.168.1.1"
    eth1:
      dhcp4: true
    eth3:
      addresses:
      - "10.3.0.1/24"
    wan9:
      addresses:
      - "172.16.0.2/24"
)";

constexpr const char* kResolvectl =
    "Global\n"
    "       Protocols: +LLMNR +mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
    "Current DNS Server: 8.8.8.8\n"
    "Fallback DNS Servers: 1.1.1.1\n"
    "\n"
    "Link 2 (eth0)\n"
    "Current DNS Server: 192.168.1.53\n";

constexpr const char* kResolved = "[Resolve]\nDNS=9.9.9.9\n#FallbackDNS=\n";

constexpr const char* kRouteTable =
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n";

const std::string kHeader = "#!/bin/sh -e\n\n";

class NetplanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.AddCard("eth0", "52:54:00:00:00:01");
    h_.AddCard("eth1", "52:54:00:00:00:02");
    h_.AddCard("eth2", "52:54:00:00:00:03", "");  // its state cannot be read
    h_.AddCard("eth3", "52:54:00:00:00:04", "down");
    h_.Write("/etc/systemd/resolved.conf", kResolved);
    fs::create_directories(h_.Path("/etc/netplan"));
    auto& f = h_.fake();
    f.Always("ifconfig eth0 | sed -n '/inet /p'", RecordingRunner::Exited(0, "192.168.1.10\n"));
    f.Always("ifconfig eth0 | sed -n '/netmask/p'", RecordingRunner::Exited(0, "255.255.255.0\n"));
    f.Always("ifconfig eth2 | sed -n '/inet /p'", RecordingRunner::Exited(0, "10.2.0.5\n"));
    f.Always("ifconfig eth2 | sed -n '/netmask/p'", RecordingRunner::Exited(0, "255.255.0.0\n"));
    f.Always("/usr/sbin/netplan get", RecordingRunner::Exited(0, kNetplanGet));
    f.Always("/usr/bin/resolvectl status ", RecordingRunner::Exited(0, kResolvectl));
    f.Always("route -n | tail -n +2", RecordingRunner::Exited(0, kRouteTable));
  }

  // The kernel's default gateway as the routing tool shows it.
  void KernelGateway(const std::string& gateway) {
    {
      std::lock_guard lock(kernel_mu_);
      kernel_ = gateway;
    }
    if (answering_) return;
    answering_ = true;
    h_.runner().Answer("route -n | grep '^0.0.0.0'", [this] {
      std::lock_guard lock(kernel_mu_);
      return RecordingRunner::Exited(0, kernel_.empty() ? "" : kernel_ + "\n");
    });
  }

  std::shared_ptr<protocal::IService> Build() { return h_.Start(NewService); }

  // The commands that change the host: everything but the reads.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (auto& line : h_.runner().Lines()) {
      if (line.starts_with("route add") || line.starts_with("route del") ||
          line.starts_with("netplan apply") || line.starts_with("systemctl") ||
          line.starts_with("service") || line.starts_with("reboot")) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::string Script() { return h_.Read(std::string(kRouteScript)); }

  FakeHost h_;
  std::mutex kernel_mu_;  // guards kernel_ and answering_
  std::string kernel_;    // guarded by kernel_mu_
  bool answering_ = false;
};

TEST_F(NetplanTest, FirstConstructionMakesTheScriptAndRunsIt) {
  KernelGateway("192.168.1.1");
  auto release = h_.PausePool();
  auto service = Build();
  EXPECT_EQ(Script(), kHeader);
  EXPECT_EQ(Script().size(), 14u);
  struct stat st {};
  ASSERT_EQ(::stat(h_.Path(std::string(kRouteScript)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0655u);
  const auto lines = h_.runner().Lines();
  EXPECT_NE(std::ranges::find(lines, h_.Path(std::string(kRouteScript)).string()), lines.end());
  release();
  ASSERT_TRUE(h_.Idle());
  // The kernel's working gateway goes into the script; nothing is changed.
  EXPECT_EQ(Script(), kHeader + "route add default gw 192.168.1.1 || :\n");
  EXPECT_TRUE(Changes().empty()) << Changes().front();
}

TEST_F(NetplanTest, AlignmentOfTheDefaultGateway) {
  struct Case {
    std::string kernel, script;  // "" none
    std::vector<std::string> commands;
    std::string script_after;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", {}, "10.0.0.1"},
      // The new route is in before the old one goes.
      {"10.0.0.1",
       "10.0.0.254",
       {"route add default gw 10.0.0.254 || :", "route del default gw 10.0.0.1 || :"},
       "10.0.0.254"},
      // Refused: the kernel's route stays, and so does the script's line.
      {"10.0.0.1", "10.9.9.9", {"route add default gw 10.9.9.9 || :"}, "10.9.9.9"},
      {"10.0.0.1", "", {}, "10.0.0.1"},
      {"", "10.0.0.254", {"route add default gw 10.0.0.254 || :"}, "10.0.0.254"},
      // No gateway is made up where neither names one.
      {"", "", {}, ""},
      // A hand-edited line never reaches a command.
      {"", "1.2.3.4;reboot", {}, "1.2.3.4;reboot"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.AddCard("eth0", "52:54:00:00:00:01");
    h.fake().Always("route -n | grep '^0.0.0.0'",
                    RecordingRunner::Exited(0, c.kernel.empty() ? "" : c.kernel + "\n"));
    h.fake().Always("route add default gw 10.9.9.9",
                    RecordingRunner::Exited(0, "", "SIOCADDRT: Network is unreachable\n"));
    h.Write(std::string(kRouteScript),
            kHeader + "route add -host 10.2.0.9 dev eth0 || :\n" +
                (c.script.empty() ? "" : "route add default gw " + c.script + " || :\n"));
    ASSERT_TRUE(NewService(h.host()));
    ASSERT_TRUE(h.Idle());
    std::vector<std::string> commands;
    for (const auto& line : h.runner().Lines()) {
      if (line.starts_with("route add") || line.starts_with("route del")) commands.push_back(line);
    }
    EXPECT_EQ(commands, c.commands) << c.kernel << " / " << c.script;
    EXPECT_EQ(
        h.Read(std::string(kRouteScript)),
        kHeader + "route add -host 10.2.0.9 dev eth0 || :\n" +
            (c.script_after.empty() ? "" : "route add default gw " + c.script_after + " || :\n"))
        << c.kernel << " / " << c.script;
  }
}

TEST_F(NetplanTest, AGatewayTheKernelRefusesIsWarnedAboutOnceNotOnEveryView) {
  KernelGateway("192.168.1.1");
  for (const char* gw : {"10.9.9.9", "10.8.8.8"}) {
    h_.fake().Always(std::string("route add default gw ") + gw,
                     RecordingRunner::Exited(0, "", "SIOCADDRT: Network is unreachable\n"));
  }
  std::mutex mu;
  std::vector<std::string> warnings;  // guarded by mu
  platform::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("write default gateway") != std::string_view::npos) warnings.emplace_back(line);
  });
  auto views = [&](const std::string& gateway, int n) {
    h_.Write(std::string(kRouteScript), kHeader + "route add default gw " + gateway + " || :\n");
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Build());
      ASSERT_TRUE(h_.Idle());
    }
  };
  views("10.9.9.9", 10);
  views("10.8.8.8", 5);
  // Only the last refused gateway is remembered: one back again is warned
  // about again.
  views("10.9.9.9", 5);
  platform::log::SetSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("(10.9.9.9) failed, the kernel keeps its default route (192.168.1.1)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("(10.8.8.8)"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("(10.9.9.9)"), std::string::npos) << warnings[2];
  // Each view tried the add; none deleted the kernel's route.
  const auto changes = Changes();
  EXPECT_EQ(changes.size(), 20u);
  for (const auto& line : changes) EXPECT_TRUE(line.starts_with("route add default gw")) << line;
}

// eth0 as it is, with the gateway given.
NetworkConfig eth0Gateway(const std::string& gateway) {
  NetworkConfig r;
  r.IPView.Config = std::map<std::string, protocal::IPConfig>{{"eth0",
                                                               {.Address = "192.168.1.10",
                                                                .Netmask = "255.255.255.0",
                                                                .Type = "static",
                                                                .Gateway = gateway}}};
  return r;
}

// Kernel and script agree again (the gateway came back, and the kernel
// routes by it of its own): a later refusal of it is news, warned about
// again.
TEST_F(NetplanTest, ARefusedGatewayThatCameBackIsWarnedAboutAgain) {
  KernelGateway("192.168.1.1");
  h_.fake().Always("route add default gw 10.9.9.9",
                   RecordingRunner::Exited(0, "", "SIOCADDRT: Network is unreachable\n"));
  h_.Write(std::string(kRouteScript), kHeader + "route add default gw 10.9.9.9 || :\n");
  std::mutex mu;
  size_t warnings = 0;  // guarded by mu
  platform::log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("write default gateway (10.9.9.9) failed") != std::string_view::npos) {
      ++warnings;
    }
  });
  auto views = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Build());
      ASSERT_TRUE(h_.Idle());
    }
  };
  views(3);
  KernelGateway("10.9.9.9");
  views(2);
  KernelGateway("192.168.1.1");
  views(3);
  platform::log::SetSink(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(warnings, 2u);
}

// A change that writes a default gateway is judged after the restart: the
// kernel must route by it within 10 s, tried a second apart, and the
// gateway it replaces goes where the restart put it back beside it.
TEST_F(NetplanTest, AfterTheRestartTheKernelMustRouteByTheChosenGateway) {
  struct Case {
    std::string name;
    std::string applied_kernel;         // the kernel's default routes the restart leaves
    int refusals;                       // adds the kernel refuses first (-1: every one)
    std::vector<std::string> commands;  // the route commands after the restart
    std::chrono::milliseconds slept;
    bool applied;
    std::string recorded;
  };
  const std::string add = "route add default gw 192.168.1.254 || :";
  const std::string del = "route del default gw 192.168.1.1 || :";
  const Case cases[] = {
      {"applied by the restart", "192.168.1.254", 0, {}, {}, true, "192.168.1.254"},
      {"the old one put back beside it",
       "192.168.1.254\n192.168.1.1",
       0,
       {del},
       {},
       true,
       "192.168.1.254"},
      {"taken at the fourth try",
       "192.168.1.1",
       3,
       {add, add, add, add, del},
       std::chrono::seconds(3),
       true,
       "192.168.1.254"},
      {"never taken", "192.168.1.1", -1, std::vector<std::string>(11, add),
       std::chrono::seconds(10), false, "192.168.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.AddCard("eth0", "52:54:00:00:00:01");
    h.fake().Always("ifconfig eth0 | sed -n '/inet /p'",
                    RecordingRunner::Exited(0, "192.168.1.10\n"));
    h.fake().Always("ifconfig eth0 | sed -n '/netmask/p'",
                    RecordingRunner::Exited(0, "255.255.255.0\n"));
    h.fake().Always("/usr/sbin/netplan get", RecordingRunner::Exited(0, kNetplanGet));
    h.Write("/etc/systemd/resolved.conf", kResolved);
    fs::create_directories(h.Path("/etc/netplan"));
    h.Write(std::string(kRouteScript), kHeader + "route add default gw 192.168.1.1 || :\n");
    std::mutex mu;
    std::string kernel = "192.168.1.1";  // guarded by mu
    h.runner().Answer("route -n | grep '^0.0.0.0'", [&] {
      std::lock_guard lock(mu);
      return RecordingRunner::Exited(0, kernel + "\n");
    });
    h.runner().Answer("netplan apply", [&] {
      std::lock_guard lock(mu);
      kernel = c.applied_kernel;
      return RecordingRunner::Exited(0);
    });
    const auto refused = RecordingRunner::Exited(0, "", "SIOCADDRT: Network is unreachable\n");
    if (c.refusals < 0) h.fake().Always(add, refused);
    for (int i = 0; i < c.refusals; ++i) h.fake().Once(add, refused);
    std::chrono::milliseconds slept{};
    h.SetSleep([&](std::chrono::milliseconds d) { slept += d; });
    auto service = h.Start(NewService);
    ASSERT_TRUE(h.Idle());
    const NetworkConfig r = eth0Gateway("192.168.1.254");
    const size_t before = h.runner().Lines().size();
    EXPECT_EQ(service->UpdateNetConfig(r),
              (UpdateResult{.applied = c.applied, .restarted = true, .reboot = false}));
    const auto lines = h.runner().Lines();
    std::vector<std::string> commands;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].starts_with("route add") || lines[i].starts_with("route del")) {
        commands.push_back(lines[i]);
      }
    }
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(h.Read(std::string(kRouteScript)),
              kHeader + "route add default gw " + c.recorded + " || :\n");
    ASSERT_TRUE(h.Idle());
  }
}

// Refused whole before anything changes: the route default and the default
// card's gateway naming two gateways, both new; a route to add through a
// card the host lacks.
TEST_F(NetplanTest, ARequestRefusedWholeChangesNothing) {
  KernelGateway("192.168.1.1");
  h_.Write("/etc/netplan/01-netcfg.yaml", "network: {version: 2}\n");
  h_.Write(std::string(kRouteScript), kHeader + "route add default gw 192.168.1.1 || :\n");
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  NetworkConfig two = eth0Gateway("192.168.1.9");
  two.DnsView.Config = std::vector<std::string>{"223.5.5.5"};
  two.RouteView.Config = std::vector<RouteConfig>{};
  two.RouteView.Default = RouteConfig{.Gateway = "192.168.1.254", .Type = "gw"};
  NetworkConfig gone = two;
  gone.IPView.Config->at("eth0").Gateway = "192.168.1.1";
  gone.RouteView.Config =
      std::vector<RouteConfig>{{.Net = "tun0", .Type = "host", .Host = "10.8.0.1"}};
  struct Case {
    NetworkConfig request;
    std::string refused;
  };
  const Case cases[] = {
      {two,
       "default gateway: the route default \"192.168.1.254\" and the gateway \"192.168.1.9\" of "
       "card \"eth0\" differ from each other and from the recorded \"192.168.1.1\""},
      {gone, "route 0: \"tun0\" is not a card of this host"},
  };
  const size_t before = Changes().size();
  const std::string resolved = h_.Read("/etc/systemd/resolved.conf");
  for (const auto& c : cases) {
    EXPECT_EQ(service->UpdateNetConfig(c.request),
              (UpdateResult{
                  .applied = false, .restarted = false, .reboot = false, .refused = c.refused}));
  }
  EXPECT_EQ(Changes().size(), before);
  EXPECT_EQ(h_.Read("/etc/netplan/01-netcfg.yaml"), "network: {version: 2}\n");
  EXPECT_EQ(h_.Read("/etc/systemd/resolved.conf"), resolved);
  EXPECT_EQ(Script(), kHeader + "route add default gw 192.168.1.1 || :\n");
}

// A route the script holds already is kept as it stands, also through a card
// gone since: the view sent back changes nothing of it.
TEST_F(NetplanTest, AHeldRouteThroughACardGoneSinceIsKept) {
  KernelGateway("192.168.1.1");
  const std::string held =
      "route add -net 10.8.0.0 netmask 255.255.0.0 tun0 || :\n"
      "route add -host 10.8.0.9 dev usb0 || :\n";
  h_.Write(std::string(kRouteScript), kHeader + held + "route add default gw 192.168.1.1 || :\n");
  auto release = h_.PausePool();
  auto service = Build();
  NetworkConfig back = service->GetNetOverview();
  release();
  ASSERT_TRUE(h_.Idle());
  ASSERT_EQ(back.RouteView.Config->size(), 2u);
  back.Reboot = true;
  const size_t before = Changes().size();
  EXPECT_EQ(service->UpdateNetConfig(back),
            (UpdateResult{.applied = true, .restarted = true, .reboot = true}));
  EXPECT_EQ(Script(), kHeader + held + "route add default gw 192.168.1.1 || :\n");
  EXPECT_EQ(Changes().size(), before);
}

TEST_F(NetplanTest, AHungNetplanGetTimesOut) {
  // "netplan get" that never answers, as a real program that sleeps.
  struct Hung : platform::process::Runner {
    platform::process::Runner* next;
    platform::Result<platform::process::Exit> Run(
        const platform::process::Command& command) override {
      if (command.argv.empty() || command.argv[0] != "/usr/sbin/netplan") return next->Run(command);
      platform::process::Command sleep = command;
      sleep.argv = {"sleep", "60"};
      return platform::process::System().Run(sleep);
    }
  } hung;
  hung.next = &h_.runner();
  KernelGateway("192.168.1.1");
  common::Host host = h_.host();
  host.runner = &hung;
  host.command_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto service = NewService(host);
  ASSERT_TRUE(service);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Nothing configured could be read: the cards show their live values only.
  const NetworkConfig view = (*service)->GetNetOverview();
  EXPECT_TRUE(view.IPView.Config->empty());
  EXPECT_EQ(view.IPView.State.at("eth0").Address, "192.168.1.10");
  ASSERT_TRUE(h_.Idle());
}

TEST_F(NetplanTest, ViewOfTheHost) {
  KernelGateway("192.168.1.1");
  h_.Write(std::string(kRouteScript),
           kHeader + "route add -net 10.1.0.0 netmask 255.255.0.0 gw 192.168.1.2 || :\n");
  auto release = h_.PausePool();
  NetworkConfig view = Build()->GetNetOverview();
  release();
  const nlohmann::json want = nlohmann::json::parse(R"({
    "ip": {
      "config": {
        "eth0": {"address": "192.168.1.10", "netmask": "255.255.255.0", "type": "static",
                 "gateway": "192.168.1.1"},
        "eth1": {"address": "", "netmask": "", "type": "dhcp", "gateway": ""}
      },
      "state": {
        "eth0": {"address": "192.168.1.10", "mac": "52:54:00:00:00:01", "netmask": "255.255.255.0"},
        "eth1": {"address": "", "mac": "52:54:00:00:00:02", "netmask": ""},
        "eth2": {"address": "10.2.0.5", "mac": "52:54:00:00:00:03", "netmask": "255.255.0.0"},
        "eth3": {"address": "", "mac": "52:54:00:00:00:04", "netmask": ""},
        "wan9": {"address": "", "mac": "", "netmask": ""}
      }
    },
    "dns": {"config": ["9.9.9.9"], "state": ["8.8.8.8", "1.1.1.1"]},
    "route": {
      "config": [{"gateway": "192.168.1.2", "netmask": "255.255.0.0", "type": "net",
                  "host": "10.1.0.0"}],
      "state": [
        {"destination": "0.0.0.0", "flags": "UG", "gateway": "192.168.1.1", "genMask": "0.0.0.0",
         "iface": "eth0", "metric": "0", "ref": "0", "use": "0"},
        {"destination": "192.168.1.0", "flags": "U", "gateway": "0.0.0.0",
         "genMask": "255.255.255.0", "iface": "eth0", "metric": "0", "ref": "0", "use": "0"}],
      "default": {"gateway": "192.168.1.1", "type": "gw"}
    },
    "reboot": false})");
  EXPECT_EQ(nlohmann::json::parse(nlohmann::ordered_json(view).dump()), want)
      << nlohmann::ordered_json(view).dump(2);
}

NetworkConfig staticChange() {
  NetworkConfig r;
  r.IPView.Config = std::map<std::string, protocal::IPConfig>{
      {"eth0", {.Address = "192.168.1.20", .Netmask = "255.255.255.0", .Type = "static"}}};
  r.DnsView.Config = std::vector<std::string>{"8.8.8.8", "8.8.8.8", "1.1.1.1"};
  r.RouteView.Default = RouteConfig{.Gateway = "192.168.1.254", .Type = "gw"};
  return r;
}

TEST_F(NetplanTest, StaticChangeWritesTheFilesAndRestartsInOrder) {
  KernelGateway("192.168.1.1");
  h_.Write("/etc/netplan/01-netcfg.yaml",
           "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: true\n"
           "    eth3:\n      addresses: [10.3.0.1/24]\n");
  ::chmod(h_.Path("/etc/netplan/01-netcfg.yaml").c_str(), 0640);
  h_.Write("/etc/netplan/50-cloud-init.yaml", "network: {version: 2}\n");
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  const size_t before = h_.runner().Lines().size();

  EXPECT_EQ(service->UpdateNetConfig(staticChange()),
            (UpdateResult{.applied = true, .restarted = true, .reboot = false}));
  const std::string stamp = record::system::tools::GetDatetimeStr(FakeHost::Now());
  EXPECT_EQ(h_.Read("/etc/netplan/01-netcfg.yaml"),
            "# This is the network config written by quarn-server at " + stamp +
                "\nnetwork:\n  ethernets:\n"
                "    eth0:\n      dhcp4: false\n      dhcp6: false\n      addresses:\n"
                "        - 192.168.1.20/24\n      nameservers:\n        addresses:\n"
                "          - 8.8.8.8\n        search:\n          - 1.2.4.8\n"
                "      routes:\n        - to: default\n          via: 192.168.1.254\n"
                "    eth3:\n      addresses:\n        - 10.3.0.1/24\n  version: 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(h_.Path("/etc/netplan/01-netcfg.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(h_.Read("/etc/netplan/50-cloud-init.yaml"), "network: {version: 2}\n");
  EXPECT_EQ(h_.Read("/etc/systemd/resolved.conf"), "[Resolve]\nDNS=8.8.8.8\nFallbackDNS=1.1.1.1\n");
  // The route default, route list or not, is the change's one gateway:
  // the card's "via" names it, and after the restart the kernel and the
  // script.
  EXPECT_EQ(Script(), kHeader + "route add default gw 192.168.1.254 || :\n");
  auto lines = h_.runner().Lines();
  std::vector<std::string> after(lines.begin() + static_cast<long>(before), lines.end());
  std::vector<std::string> restarts;
  for (const auto& l : after) {
    if (l == "netplan apply" || l.starts_with("systemctl") || l.starts_with("service")) {
      restarts.push_back(l);
    }
  }
  EXPECT_EQ(restarts,
            (std::vector<std::string>{"netplan apply", "systemctl restart systemd-resolved",
                                      "service systemd-networkd restart"}));
}

// A gateway the back end applied, but that the route script cannot record,
// fails the change: the script would name another gateway than the host's.
TEST_F(NetplanTest, AnAppliedGatewayTheScriptCannotRecordFailsTheChange) {
  KernelGateway("192.168.1.1");
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  h_.runner().Answer("netplan apply", [this] {
    KernelGateway("192.168.1.254");
    return RecordingRunner::Exited(0);
  });
  // Unreadable as a file from now on.
  fs::remove(h_.Path(std::string(kRouteScript)));
  fs::create_directories(h_.Path(std::string(kRouteScript)));
  EXPECT_EQ(service->UpdateNetConfig(staticChange()),
            (UpdateResult{.applied = false, .restarted = true, .reboot = false}));
}

// A route-only change whose new gateway a static card's subnet holds: that
// card's default route goes through it in its file, and the card that had
// the default route loses it, so the next apply or reboot brings no old one
// back.
TEST_F(NetplanTest, ANewGatewayReachesTheFileOfItsCardWhenTheRequestNamesItNot) {
  const std::string old =
      "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [192.168.1.10/24]\n"
      "      routes: [{to: default, via: 192.168.1.1}]\n    eth3:\n      addresses: "
      "[10.3.0.1/24]\n";
  const std::vector<std::string> restart = {"netplan apply", "systemctl restart systemd-resolved",
                                            "service systemd-networkd restart"};
  auto with = [&](std::vector<std::string> routes) {
    std::vector<std::string> out = restart;
    out.insert(out.end(), routes.begin(), routes.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string gateway;
    bool reboot;
    std::map<std::string, std::string> vias;  // each card's default route in the file
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"the same subnet",
       "192.168.1.254",
       false,
       {{"eth0", "192.168.1.254"}, {"eth3", ""}},
       with({"route add default gw 192.168.1.254 || :", "route del default gw 192.168.1.1 || :"})},
      {"another card's subnet",
       "10.3.0.254",
       false,
       {{"eth0", ""}, {"eth3", "10.3.0.254"}},
       with({"route add default gw 10.3.0.254 || :", "route del default gw 192.168.1.1 || :"})},
      // The reboot brings eth0 up with it: nothing runs now.
      {"asking for a reboot", "192.168.1.254", true, {{"eth0", "192.168.1.254"}, {"eth3", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelGateway("192.168.1.1");
    h_.Write("/etc/netplan/01-netcfg.yaml", old);
    h_.Write(std::string(kRouteScript), kHeader + "route add default gw 192.168.1.1 || :\n");
    auto service = Build();
    ASSERT_TRUE(h_.Idle());
    const size_t before = Changes().size();
    NetworkConfig r;
    r.RouteView.Config = std::vector<RouteConfig>{};
    r.RouteView.Default = RouteConfig{.Gateway = c.gateway, .Type = "gw"};
    r.Reboot = c.reboot;
    EXPECT_EQ(service->UpdateNetConfig(r),
              (UpdateResult{.applied = true, .restarted = true, .reboot = c.reboot}));
    ASSERT_TRUE(h_.Idle());
    const auto changes = Changes();
    EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(before), changes.end()),
              c.changes);
    auto file = ParseNetplanConfig(h_.Read("/etc/netplan/01-netcfg.yaml"));
    ASSERT_TRUE(file);
    std::map<std::string, std::string> vias;
    for (const auto& [name, card] : *file) vias[name] = card.Gateway;
    EXPECT_EQ(vias, c.vias);
    EXPECT_EQ(Script(), kHeader + "route add default gw " + c.gateway + " || :\n");
  }
}

TEST_F(NetplanTest, NewNetplanFileAndItsNextRewrite) {
  KernelGateway("192.168.1.1");
  auto release = h_.PausePool();
  auto service = Build();
  NetworkConfig r = staticChange();
  r.DnsView.Config.reset();
  r.Reboot = true;
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = true}));
  release();
  const std::string made = "/etc/netplan/00-installer-config.yaml.yaml";
  struct stat st {};
  ASSERT_EQ(::stat(h_.Path(made).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No DNS in the request: the configured server serves the card.
  EXPECT_NE(h_.Read(made).find("          - 9.9.9.9\n"), std::string::npos) << h_.Read(made);
  r.IPView.Config->at("eth0").Address = "192.168.1.30";
  ASSERT_TRUE(service->UpdateNetConfig(r).applied);
  EXPECT_NE(h_.Read(made).find("192.168.1.30/24"), std::string::npos);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(h_.Path("/etc/netplan"))) ++files;
  EXPECT_EQ(files, 1u);
  // A reboot request restarts nothing: the caller reboots.
  for (const auto& line : Changes()) EXPECT_TRUE(line.starts_with("route")) << line;
}

TEST_F(NetplanTest, RestartStopsAtTheFirstFailure) {
  const std::vector<std::string> steps = {"netplan apply", "systemctl restart systemd-resolved",
                                          "service systemd-networkd restart"};
  for (size_t failing = 0; failing < steps.size(); ++failing) {
    FakeHost h;
    h.AddCard("eth0", "52:54:00:00:00:01");
    h.fake().Always("route -n | grep '^0.0.0.0'", RecordingRunner::Exited(0, "10.0.0.1\n"));
    h.fake().Always(steps[failing], RecordingRunner::Exited(1));
    auto service = NewService(h.host());
    ASSERT_TRUE(service);
    ASSERT_TRUE(h.Idle());
    NetworkConfig dns;
    dns.DnsView.Config = std::vector<std::string>{};
    h.Write("/etc/systemd/resolved.conf", "[Resolve]\n");
    EXPECT_EQ((*service)->UpdateNetConfig(dns),
              (UpdateResult{.applied = true, .restarted = false, .reboot = false}));
    std::vector<std::string> ran;
    for (const auto& l : h.runner().Lines()) {
      if (std::ranges::find(steps, l) != steps.end()) ran.push_back(l);
    }
    EXPECT_EQ(ran, std::vector<std::string>(steps.begin(), steps.begin() + failing + 1));
    // The empty list wrote the built-in pair.
    EXPECT_EQ(h.Read("/etc/systemd/resolved.conf"),
              "[Resolve]\nDNS=1.2.4.8\nFallbackDNS=8.8.8.8\n");
  }
}

TEST_F(NetplanTest, APresentButEmptyCardMapChangesNoCard) {
  KernelGateway("192.168.1.1");
  h_.Write("/etc/netplan/01-netcfg.yaml", "network: {version: 2}\n");
  auto service = Build();
  NetworkConfig r;
  r.IPView.Config.emplace();
  r.Reboot = true;
  EXPECT_TRUE(service->UpdateNetConfig(r).applied);
  EXPECT_EQ(h_.Read("/etc/netplan/01-netcfg.yaml"), "network: {version: 2}\n");
}

TEST_F(NetplanTest, ARefusedDefaultGatewayLeavesTheKernelsRoute) {
  KernelGateway("192.168.1.1");
  h_.Write(std::string(kRouteScript), kHeader +
                                          "route add -host 10.2.0.9 dev eth0 || :\n"
                                          "route add default gw 192.168.1.1 || :\n");
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  const size_t before = Changes().size();
  h_.fake().Once("route add default gw 10.9.9.9",
                 RecordingRunner::Exited(0, "", "SIOCADDRT: Network is unreachable\n"));
  NetworkConfig r;
  r.RouteView.Config =
      std::vector<RouteConfig>{{.Net = "eth0", .Type = "host", .Host = "10.2.0.9"}};
  r.RouteView.Default = RouteConfig{.Gateway = "10.9.9.9", .Type = "gw"};
  r.Reboot = true;
  EXPECT_FALSE(service->UpdateNetConfig(r).applied);
  auto changes = Changes();
  // The add comes first; refused, nothing is deleted.
  EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(before), changes.end()),
            std::vector<std::string>{"route add default gw 10.9.9.9 || :"});
  // The kept route is not run again; the script keeps its default line.
  EXPECT_EQ(Script(), kHeader +
                          "route add -host 10.2.0.9 dev eth0 || :\n"
                          "route add default gw 192.168.1.1 || :\n");

  // A type other than "gw" fails the step without a command.
  r.RouteView.Default.Type = "net";
  EXPECT_FALSE(service->UpdateNetConfig(r).applied);
  EXPECT_EQ(Changes().size(), before + 1);
}

TEST_F(NetplanTest, AnAlignmentStartedBeforeARequestNeverUndoesIt) {
  // The script names another gateway than the kernel, and the resolver
  // still shows the old servers: an alignment run after the change would
  // put both back.
  KernelGateway("192.168.1.1");
  h_.Write(std::string(kRouteScript), kHeader + "route add default gw 192.168.1.1 || :\n");
  auto release = h_.PausePool();
  auto service = Build();  // its two tasks wait behind the pause
  NetworkConfig r;
  r.DnsView.Config = std::vector<std::string>{"223.5.5.5"};
  r.RouteView.Config = std::vector<RouteConfig>{};
  r.RouteView.Default = RouteConfig{.Gateway = "192.168.1.254", .Type = "gw"};
  r.Reboot = true;
  ASSERT_TRUE(service->UpdateNetConfig(r).applied);
  release();
  ASSERT_TRUE(h_.Idle());
  EXPECT_EQ(h_.Read("/etc/systemd/resolved.conf"), "[Resolve]\nDNS=223.5.5.5\n#FallbackDNS=\n");
  // eth0's file carries the new gateway, which the reboot brings up: no
  // route command now, neither from the change nor from the alignment.
  EXPECT_EQ(Script(), kHeader + "route add default gw 192.168.1.254 || :\n");
  EXPECT_NE(h_.Read("/etc/netplan/00-installer-config.yaml.yaml").find("via: 192.168.1.254\n"),
            std::string::npos);
  EXPECT_TRUE(Changes().empty()) << Changes().front();

  // A construction after the change aligns again: nothing to do for the
  // gateway once the kernel shows it, and its DNS task puts the servers in
  // use first (the fake resolver still names the old ones).
  KernelGateway("192.168.1.254");
  ASSERT_TRUE(Build());
  ASSERT_TRUE(h_.Idle());
  EXPECT_TRUE(Changes().empty()) << Changes().front();
  EXPECT_EQ(h_.Read("/etc/systemd/resolved.conf"), "[Resolve]\nDNS=8.8.8.8\nFallbackDNS=1.1.1.1\n");
}

}  // namespace
}  // namespace internal::network::netplan
