/*
 * Tests the network JSON forms through `tools::api::DecodeJSON` and `ordered_json` conversion.
 * Absent and null config parts must stay absent, while `{}` and `[]` read as present and empty. A
 * full change request must land in the right fields, and a type error must name its dotted path. A
 * written view must carry empty parts and the peers' keys in fixed order. `IsStaticIp` must match
 * `"dhcp"` exactly.
 */
#include "internal/network/protocal/json.h"

#include <gtest/gtest.h>

namespace internal::network::protocal {
namespace {

// A decode failure is recorded as a non-fatal test failure with its message, and whatever was
// filled is still returned.
NetworkConfig read(const std::string& body) {
  NetworkConfig r;
  platform::Error err = tools::api::DecodeJSON(body, &r);
  EXPECT_FALSE(err) << err.Message();
  return r;
}

TEST(NetworkConfigJSONTest, AbsentPartsStayApartFromEmptyOnes) {
  NetworkConfig reboot = read(R"({"reboot": true})");
  EXPECT_TRUE(reboot.Reboot);
  EXPECT_FALSE(reboot.IPView.Config);
  EXPECT_FALSE(reboot.DnsView.Config);
  EXPECT_FALSE(reboot.RouteView.Config);

  // A null at the level of the whole `"route"` part also leaves its config absent, just as a null
  // `"config"` does.
  NetworkConfig nulls = read(R"({"ip": {"config": null}, "dns": {"config": null}, "route": null})");
  EXPECT_FALSE(nulls.IPView.Config);
  EXPECT_FALSE(nulls.DnsView.Config);
  EXPECT_FALSE(nulls.RouteView.Config);

  NetworkConfig empty = read(R"({"ip": {"config": {}}, "dns": {"config": []},
                                 "route": {"config": []}})");
  ASSERT_TRUE(empty.IPView.Config && empty.DnsView.Config && empty.RouteView.Config);
  EXPECT_TRUE(empty.IPView.Config->empty());
  EXPECT_TRUE(empty.DnsView.Config->empty());
  EXPECT_TRUE(empty.RouteView.Config->empty());
  // `Reboot` defaults to false when the key is missing.
  EXPECT_FALSE(empty.Reboot);
}

TEST(NetworkConfigJSONTest, ReadsAChange) {
  // The IP state holds a number and the DNS state holds a string, yet decoding succeeds because
  // those state parts are never read.
  NetworkConfig r = read(R"({
    "ip": {"config": {"eth0": {"address": "192.168.1.10", "netmask": "255.255.255.0",
                               "type": "static", "gateway": "192.168.1.1"}},
           "state": {"eth0": {"address": 7}}},
    "dns": {"config": ["8.8.8.8"], "state": "ignored"},
    "route": {"config": [{"gateway": "10.0.0.1", "netmask": "255.255.0.0", "type": "net",
                          "host": "10.1.2.3", "net": "eth0"}],
              "default": {"gateway": "192.168.1.1", "type": "gw"}}})");
  ASSERT_TRUE(r.IPView.Config);
  EXPECT_EQ(r.IPView.Config->at("eth0"), (IPConfig{.Address = "192.168.1.10",
                                                   .Netmask = "255.255.255.0",
                                                   .Type = "static",
                                                   .Gateway = "192.168.1.1"}));
  EXPECT_EQ(*r.DnsView.Config, std::vector<std::string>{"8.8.8.8"});
  ASSERT_EQ(r.RouteView.Config->size(), 1u);
  EXPECT_EQ(r.RouteView.Config->at(0), (RouteConfig{.Gateway = "10.0.0.1",
                                                    .Net = "eth0",
                                                    .Netmask = "255.255.0.0",
                                                    .Type = "net",
                                                    .Host = "10.1.2.3"}));
  // The default route's missing keys stay empty strings.
  EXPECT_EQ(r.RouteView.Default, (RouteConfig{.Gateway = "192.168.1.1", .Type = "gw"}));

  NetworkConfig bad;
  // The map reader builds the path `ip.config.eth0.address` through `MemberPath`, one member at a
  // time.
  EXPECT_EQ(
      tools::api::DecodeJSON(R"({"ip": {"config": {"eth0": {"address": 1}}}})", &bad).Message(),
      "json: cannot unmarshal number into field ip.config.eth0.address of type string");
}

TEST(NetworkConfigJSONTest, WritesTheViewWithEmptyPartsAndPeerKeys) {
  NetworkConfig none;
  // A default-constructed view writes empty `{}` and `[]` parts, and its default route writes only
  // `"gateway"` and `"type"`, since the other fields are empty.
  EXPECT_EQ(nlohmann::ordered_json(none).dump(),
            R"({"ip":{"config":{},"state":{}},"dns":{"config":[],"state":[]},)"
            R"("route":{"config":[],"state":[],"default":{"gateway":"","type":""}},)"
            R"("reboot":false})");

  NetworkConfig v;
  v.IPView.Config = std::map<std::string, IPConfig>{{"eth0", {.Type = "dhcp"}}};
  v.IPView.State["eth0"] = {.Address = "10.0.0.2", .Mac = "aa:bb", .Netmask = "255.0.0.0"};
  v.DnsView.Config = std::vector<std::string>{"1.1.1.1"};
  v.RouteView.Config =
      std::vector<RouteConfig>{{.Gateway = "", .Net = "eth0", .Type = "host", .Host = "10.9.9.9"}};
  v.RouteView.State = {{.Destination = "0.0.0.0",
                        .Flags = "UG",
                        .Gateway = "10.0.0.1",
                        .GenMask = "0.0.0.0",
                        .IFace = "eth0",
                        .Metric = "0",
                        .Ref = "0",
                        .Use = "0"}};
  v.RouteView.Default = {.Gateway = "10.0.0.1", .Type = "gw"};
  // The route config keeps an empty `"gateway"` but leaves out its empty `"netmask"`. The card
  // config writes all four keys, even the empty ones.
  EXPECT_EQ(nlohmann::ordered_json(v).dump(),
            R"({"ip":{"config":{"eth0":{"address":"","netmask":"","type":"dhcp","gateway":""}},)"
            R"("state":{"eth0":{"address":"10.0.0.2","mac":"aa:bb","netmask":"255.0.0.0"}}},)"
            R"("dns":{"config":["1.1.1.1"],"state":[]},)"
            R"("route":{"config":[{"gateway":"","net":"eth0","type":"host","host":"10.9.9.9"}],)"
            R"("state":[{"destination":"0.0.0.0","flags":"UG","gateway":"10.0.0.1",)"
            R"("genMask":"0.0.0.0","iface":"eth0","metric":"0","ref":"0","use":"0"}],)"
            R"("default":{"gateway":"10.0.0.1","type":"gw"}},"reboot":false})");
}

// The match is case-sensitive: `"DHCP"` and the empty string both count as static.
TEST(IPConfigTest, IsStaticUnlessExactlyDhcp) {
  EXPECT_FALSE(IPConfig{.Type = "dhcp"}.IsStaticIp());
  EXPECT_TRUE(IPConfig{.Type = ""}.IsStaticIp());
  EXPECT_TRUE(IPConfig{.Type = "DHCP"}.IsStaticIp());
  EXPECT_TRUE(IPConfig{.Type = "static"}.IsStaticIp());
}

}  // namespace
}  // namespace internal::network::protocal
