// Route changes for real, in network and mount namespaces that this test
// binary makes for itself before any test starts: a veth pair is the host's
// cards, and the routing tool runs on them. Nothing here reaches the
// machine's own network.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/network/common/netns_testing.h"
#include "internal/network/netplan/netplan.h"

namespace internal::network::netplan {
namespace {

namespace fs = std::filesystem;
using common::kRouteScript;
using common::testing::Sh;
using protocal::NetworkConfig;
using protocal::RouteConfig;

const std::string kIsolated = common::testing::IsolateNetwork();

class NetnsRouteTest : public common::testing::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kIsolated, "");
    NetnsTest::SetUp();
    h_.Write("/etc/systemd/resolved.conf", "[Resolve]\n");
    fs::create_directories(h_.Path("/etc/netplan"));
  }

  std::shared_ptr<protocal::IService> Build() {
    auto service = h_.Start(NewService);
    EXPECT_TRUE(h_.Idle());
    return service;
  }

  std::string Script() { return h_.Read(std::string(kRouteScript)); }
  void WriteScript(const std::string& text) {
    h_.Write(std::string(kRouteScript), text);
    RunRoutesForReal();
  }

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
  Sh("route del default gw 10.0.0.254 && route add default gw 10.0.0.1");
  Build();
  EXPECT_NE(Sh("ip route get 192.0.2.1").find(" via 10.0.0.254 "), std::string::npos) << Kernel();
  // Replaced, not added beside it: the script's run left its default line out.
  EXPECT_EQ(KernelDefault(), "10.0.0.254\n") << Kernel();
}

TEST_F(NetnsRouteTest, AGatewayThatStaysOutLeavesTheScriptAndTheViewsLeaveTheKernel) {
  ExpectTheDefaultRouteKept(NewService);
}

TEST_F(NetnsRouteTest, AMoveToAnotherSubnetLeavesItsGatewayInTheScriptAndTheKernel) {
  ExpectTheMoveRecorded(NewService, "netplan apply");
}

TEST_F(NetnsRouteTest, ADefaultRouteOfMetric100ThroughTheScriptsGatewayGetsNoTwin) {
  ExpectOneDefaultRouteOfAnyMetric(NewService);
}

TEST_F(NetnsRouteTest, TwoDefaultRoutesOnTwoCardsTheScriptNamingTheSecondsGetNoRouteCommand) {
  ExpectNoRouteCommandWithTwoDefaultRoutes(NewService);
}

}  // namespace
}  // namespace internal::network::netplan
