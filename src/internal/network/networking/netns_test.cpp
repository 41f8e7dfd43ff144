// The ifupdown back end's routes changed for real, in network and mount
// namespaces this test binary makes for itself before any test starts; a
// veth pair is the host's cards. Nothing here reaches the machine's own
// network.
#include <gtest/gtest.h>

#include "internal/network/common/netns_testing.h"
#include "internal/network/networking/interfaces.h"
#include "internal/network/networking/networking.h"

namespace internal::network::networking {
namespace {

using common::kRouteScript;
using common::testing::Sh;
using protocal::NetworkConfig;
using protocal::RouteConfig;

const std::string kIsolated = common::testing::IsolateNetwork();
const std::string kHeader = "#!/bin/sh -e\n\n";

class NetnsRouteTest : public common::testing::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kIsolated, "");
    NetnsTest::SetUp();
    h_.Write(std::string(kInterfaces),
             "auto vq0\niface vq0 inet static\n    address 10.0.0.2\n    netmask 255.255.255.0\n");
    h_.Write("/etc/resolvconf/resolv.conf.d/base", "");
    h_.Write("/etc/resolv.conf", "");
  }
};

TEST_F(NetnsRouteTest, RoutesAndTheDefaultGatewayChangeInTheKernelAndTheScript) {
  h_.Write(std::string(kRouteScript), kHeader +
                                          "route add -net 10.1.0.0 netmask 255.255.0.0 gw "
                                          "10.0.0.1 || :\nroute add default gw 10.0.0.1 || :\n");
  RunRoutesForReal();
  auto service = NewService(h_.host());
  ASSERT_TRUE(service) << service.error().Message();
  ASSERT_TRUE(h_.Idle());
  // The construction ran the script.
  EXPECT_NE(Kernel().find("10.1.0.0"), std::string::npos) << Kernel();
  EXPECT_EQ(KernelDefault(), "10.0.0.1\n");
  // The view reads the interfaces file and the kernel.
  const NetworkConfig view = (*service)->GetNetOverview();
  EXPECT_EQ(view.IPView.Config->at("vq0").Address, "10.0.0.2");
  EXPECT_EQ(view.RouteView.Default.Gateway, "10.0.0.1");

  NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{
      {.Gateway = "10.0.0.1", .Type = "host", .Host = "10.2.0.9"},
      {.Net = "vq0", .Netmask = "255.255.255.0", .Type = "net", .Host = "10.5.0.7"},
  };
  r.RouteView.Default = RouteConfig{.Gateway = "10.0.0.254", .Type = "gw"};
  EXPECT_TRUE((*service)->UpdateNetConfig(r).applied);
  const std::string after = Kernel();
  EXPECT_EQ(after.find("10.1.0.0"), std::string::npos) << after;
  EXPECT_NE(after.find("10.2.0.9"), std::string::npos) << after;
  EXPECT_NE(after.find("10.5.0.0"), std::string::npos) << after;
  EXPECT_EQ(KernelDefault(), "10.0.0.254\n");
  EXPECT_EQ(h_.Read(std::string(kRouteScript)),
            kHeader +
                "route add -host 10.2.0.9 gw 10.0.0.1 || :\n"
                "route add -net 10.5.0.0 netmask 255.255.255.0 vq0 || :\n"
                "route add default gw 10.0.0.254 || :\n");
  // The card that carries it names it too, for the next restart.
  EXPECT_EQ(h_.Read(std::string(kInterfaces)),
            "auto vq0\niface vq0 inet static\n    address 10.0.0.2\n    netmask 255.255.255.0\n"
            "    gateway 10.0.0.254\n");
}

TEST_F(NetnsRouteTest, AGatewayThatStaysOutLeavesTheScriptAndTheViewsLeaveTheKernel) {
  ExpectTheDefaultRouteKept(NewService);
}

TEST_F(NetnsRouteTest, AMoveToAnotherSubnetLeavesItsGatewayInTheScriptAndTheKernel) {
  ExpectTheMoveRecorded(NewService, "/bin/systemctl restart networking");
}

TEST_F(NetnsRouteTest, ADefaultRouteOfMetric100ThroughTheScriptsGatewayGetsNoTwin) {
  ExpectOneDefaultRouteOfAnyMetric(NewService);
}

TEST_F(NetnsRouteTest, TwoDefaultRoutesOnTwoCardsTheScriptNamingTheSecondsGetNoRouteCommand) {
  ExpectNoRouteCommandWithTwoDefaultRoutes(NewService);
}

}  // namespace
}  // namespace internal::network::networking
