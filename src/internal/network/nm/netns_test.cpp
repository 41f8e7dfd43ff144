// The NetworkManager back end's routes changed for real, in network and
// mount namespaces this test binary makes for itself before any test starts;
// a veth pair is the host's two cards. nmcli never runs. Nothing here
// reaches the machine's own network.
#include <gtest/gtest.h>

#include "internal/network/common/netns_testing.h"
#include "internal/network/nm/ifcfg.h"
#include "internal/network/nm/nm.h"

namespace internal::network::nm {
namespace {

using common::testing::Sh;
using protocal::NetworkConfig;
using protocal::RouteConfig;

const std::string kIsolated = common::testing::IsolateNetwork();
const std::string kDir = std::string(kScriptsDir);

class NetnsRouteTest : public common::testing::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kIsolated, "");
    NetnsTest::SetUp();
    Sh("ip addr add 10.1.0.2/24 dev vq1");
    h_.Write("/etc/resolv.conf", "nameserver 10.0.0.53\n");
    h_.Write(kDir + "/ifcfg-vq0", "NAME=vq0\nBOOTPROTO=none\nIPADDR=10.0.0.2\n");
    RunRoutesForReal();
  }
};

TEST_F(NetnsRouteTest, TwoCardsOneRouteEachAndTheDhcpRouteLeftAlone) {
  // The server's route of an earlier change, and one a DHCP client added.
  h_.Write(kDir + "/route-vq0", "ADDRESS0=10.9.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=10.0.0.1\n\n");
  Sh("route add -net 10.9.0.0 netmask 255.255.0.0 gw 10.0.0.1 dev vq0 metric 100 && "
     "ip route add 10.8.0.0/16 via 10.0.0.1 dev vq0 proto dhcp metric 100");
  auto service = NewService(h_.host());
  ASSERT_TRUE(service) << service.error().Message();
  const NetworkConfig view = (*service)->GetNetOverview();
  EXPECT_EQ(view.IPView.Config->at("vq0").Address, "10.0.0.2");
  EXPECT_EQ(view.IPView.Config->at("vq0").Type, "static");
  EXPECT_EQ(view.IPView.Config->at("vq1").Netmask, "255.255.255.0");
  EXPECT_EQ(view.DnsView.State, std::vector<std::string>{"10.0.0.53"});

  NetworkConfig r;
  r.RouteView.Config = std::vector<RouteConfig>{
      {.Gateway = "10.0.0.1", .Net = "vq0", .Type = "host", .Host = "10.2.0.9"},
      {.Gateway = "10.1.0.1",
       .Net = "vq1",
       .Netmask = "255.255.0.0",
       .Type = "net",
       .Host = "10.3.4.5"},
  };
  EXPECT_TRUE((*service)->UpdateNetConfig(r).applied);
  const std::string routes = Sh("ip route show");
  EXPECT_NE(routes.find("10.2.0.9 via 10.0.0.1 dev vq0 metric 100"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.3.0.0/16 via 10.1.0.1 dev vq1 metric 100"), std::string::npos)
      << routes;
  EXPECT_EQ(routes.find("10.9.0.0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.8.0.0/16 via 10.0.0.1 dev vq0 proto dhcp metric 100"),
            std::string::npos)
      << routes;
  EXPECT_EQ(h_.Read(kDir + "/route-vq0"),
            "ADDRESS0=10.2.0.9\nNETMASK0=255.255.255.255\nGATEWAY0=10.0.0.1\n\n");
  EXPECT_EQ(h_.Read(kDir + "/route-vq1"),
            "ADDRESS0=10.3.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=10.1.0.1\n\n");

  // The same request again: the routes are there, nothing is added twice.
  auto again = NewService(h_.host());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->UpdateNetConfig(r).applied);
  EXPECT_EQ(Sh("ip route show"), routes);
  for (const auto& line : h_.runner().Lines()) {
    EXPECT_FALSE(line.starts_with("nmcli") || line.starts_with("systemctl")) << line;
  }
}

}  // namespace
}  // namespace internal::network::nm
