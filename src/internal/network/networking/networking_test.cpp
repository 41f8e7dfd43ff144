// The ifupdown back end on a pretend host: its files in a temporary root,
// every command recorded and none that changes anything run for real.
#include "internal/network/networking/networking.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/network/common/testing.h"
#include "internal/network/networking/interfaces.h"
#include "internal/network/protocal/json.h"

namespace internal::network::networking {
namespace {

namespace fs = std::filesystem;
using common::testing::FakeHost;
using protocal::NetworkConfig;
using protocal::UpdateResult;
using tests::fakes::RecordingRunner;

// Four stanzas: loopback, eth01 on DHCP, eth0 static with a gateway and a DNS line, and br0
// bridging eth1. The indented lines are what a rewrite must keep byte for byte.
const std::string kFile =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth01\n"
    "iface eth01 inet dhcp\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "    address 192.168.1.10\n"
    "    netmask 255.255.255.0\n"
    "    gateway 192.168.1.1\n"
    "    dns-nameservers 192.168.1.53\n"
    "\n"
    "auto br0\n"
    "iface br0 inet static\n"
    "    bridge_ports eth1\n"
    "    address 172.16.0.1\n"
    "    netmask 255.255.255.0\n";

// The link is made with this absolute target, so it only stays inside the temporary root when the
// service resolves it against that root; following it plainly would reach the real host's file.
const std::string kResolvTarget = "/run/resolvconf/resolv.conf";

class NetworkingTest : public ::testing::Test {
 protected:
  // eth1 is added down, so it has state but no config in the view. Only eth0 gets ifconfig
  // answers; the view test expects an empty address and mask for the other cards.
  void SetUp() override {
    h_.AddCard("eth0", "52:54:00:00:00:01");
    h_.AddCard("eth01", "52:54:00:00:00:02");
    h_.AddCard("eth1", "52:54:00:00:00:03", "down");
    h_.Write(std::string(kInterfaces), kFile);
    h_.Write("/etc/resolvconf/resolv.conf.d/base", "");
    h_.Write(kResolvTarget, "nameserver 192.168.1.53\nsearch lan\n");
    // As on Ubuntu 16: an absolute link into /run.
    fs::create_symlink(kResolvTarget, h_.Path("/etc/resolv.conf"));
    auto& f = h_.fake();
    // ifconfig of Ubuntu 16's net-tools, through the two pipes.
    f.Always("ifconfig eth0 | sed -n '/inet addr:/p' | awk -F'[: ]+' '{print $4}'",
             RecordingRunner::Exited(0, "192.168.1.10\n"));
    f.Always("ifconfig eth0 | sed -n '/Mask:/p' | awk -F'[: ]+' '{print $8}'",
             RecordingRunner::Exited(0, "255.255.255.0\n"));
    // The current default gateway, which the gateway tests expect to see deleted after the new one
    // is added.
    f.Always("route -n | grep '^0.0.0.0'", RecordingRunner::Exited(0, "192.168.1.1\n"));
  }

  std::shared_ptr<protocal::IService> Build() { return h_.Start(NewService); }

  // The commands that change the host.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (auto& line : h_.runner().Lines()) {
      // Route additions, route deletions and either restart command count as changes; cat reads
      // and ifconfig queries do not.
      if (line.starts_with("route add") || line.starts_with("route del") ||
          line.find("systemctl") != std::string::npos ||
          line.find("init.d/networking") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  static NetworkConfig staticEth0(const std::string& netmask = "255.255.255.0") {
    NetworkConfig r;
    r.IPView.Config = std::map<std::string, IPConfig>{
        {"eth0",
         {.Address = "10.20.0.9", .Netmask = netmask, .Type = "static", .Gateway = "10.20.0.1"}}};
    return r;
  }

  FakeHost h_;
};

TEST_F(NetworkingTest, ViewOfTheHost) {
  auto release = h_.PausePool();
  NetworkConfig view = Build()->GetNetOverview();
  release();
  // br0 is not a card and eth1 is down, so neither has a config entry. DNS config comes from
  // eth0's dns-nameservers line because the base file is empty.
  const nlohmann::json want = nlohmann::json::parse(R"({
    "ip": {
      "config": {
        "eth0": {"address": "192.168.1.10", "netmask": "255.255.255.0", "type": "static",
                 "gateway": "192.168.1.1"},
        "eth01": {"address": "", "netmask": "", "type": "dhcp", "gateway": ""}
      },
      "state": {
        "eth0": {"address": "192.168.1.10", "mac": "52:54:00:00:00:01", "netmask": "255.255.255.0"},
        "eth01": {"address": "", "mac": "52:54:00:00:00:02", "netmask": ""},
        "eth1": {"address": "", "mac": "52:54:00:00:00:03", "netmask": ""}
      }
    },
    "dns": {"config": ["192.168.1.53"], "state": ["192.168.1.53"]},
    "route": {"config": [], "state": [], "default": {"gateway": "192.168.1.1", "type": "gw"}},
    "reboot": false})");
  // The ordered dump is parsed back into a plain json, whose objects compare without regard to key
  // order.
  EXPECT_EQ(nlohmann::json::parse(nlohmann::ordered_json(view).dump()), want)
      << nlohmann::ordered_json(view).dump(2);
  ASSERT_TRUE(h_.Idle());

  // With a base file that names servers, those are the configured ones.
  h_.Write("/etc/resolvconf/resolv.conf.d/base", "nameserver 223.5.5.5\nnameserver ::1\n");
  release = h_.PausePool();
  EXPECT_EQ(Build()->GetNetOverview().DnsView.Config, std::vector<std::string>{"223.5.5.5"});
  release();
}

TEST_F(NetworkingTest, StaticChangeRewritesOnlyItsStanza) {
  auto release = h_.PausePool();
  auto service = Build();
  NetworkConfig r = staticEth0();
  r.DnsView.Config = std::vector<std::string>{"223.5.5.5", "not-a-server", "8.8.8.8"};
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = false}));
  release();
  ASSERT_TRUE(h_.Idle());
  // Only eth0's address, netmask and gateway lines change; its dns-nameservers line and every
  // other stanza stay as they were.
  EXPECT_EQ(h_.Read(std::string(kInterfaces)),
            "auto lo\n"
            "iface lo inet loopback\n"
            "\n"
            "auto eth01\n"
            "iface eth01 inet dhcp\n"
            "\n"
            "auto eth0\n"
            "iface eth0 inet static\n"
            "    address 10.20.0.9\n"
            "    netmask 255.255.255.0\n"
            "    gateway 10.20.0.1\n"
            "    dns-nameservers 192.168.1.53\n"
            "\n"
            "auto br0\n"
            "iface br0 inet static\n"
            "    bridge_ports eth1\n"
            "    address 172.16.0.1\n"
            "    netmask 255.255.255.0\n");
  EXPECT_EQ(h_.Read(std::string(kInterfacesBak)), kFile);
  // The entry that is no IPv4 address is skipped; the link stays and its
  // target takes the servers.
  EXPECT_EQ(h_.Read("/etc/resolvconf/resolv.conf.d/base"), "nameserver 223.5.5.5\n");
  EXPECT_TRUE(fs::is_symlink(h_.Path("/etc/resolv.conf")));
  EXPECT_EQ(fs::read_symlink(h_.Path("/etc/resolv.conf")), kResolvTarget);
  EXPECT_EQ(h_.Read(kResolvTarget), "nameserver 223.5.5.5\n");
  // The card's new gateway is the change's one default gateway: after the
  // restart the kernel routes by it (added before the old route goes) and
  // the script names it.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"/bin/systemctl restart networking",
                                                 "route add default gw 10.20.0.1 || :",
                                                 "route del default gw 192.168.1.1 || :"}));
  EXPECT_EQ(h_.Read(std::string(common::kRouteScript)),
            "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");

  // A present but empty card map changes no stanza.
  const std::string now = h_.Read(std::string(kInterfaces));
  // A present but empty card map goes through updateIpConfig's "nothing to write" exit, which
  // still counts as applied.
  NetworkConfig none;
  none.IPView.Config.emplace();
  none.Reboot = true;
  EXPECT_TRUE(Build()->UpdateNetConfig(none).applied);
  EXPECT_EQ(h_.Read(std::string(kInterfaces)), now);
}

// A move that asks for a reboot: the card's file carries the new gateway,
// which the kernel cannot take before the reboot brings the new address up;
// the script names it, and nothing runs now.
TEST_F(NetworkingTest, AMoveAskingForARebootRecordsTheCardsGateway) {
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  const size_t before = Changes().size();
  NetworkConfig r = staticEth0();
  // The request names the old gateway, yet the script records the card's new 10.20.0.1.
  r.RouteView.Default = protocal::RouteConfig{.Gateway = "192.168.1.1", .Type = "gw"};
  r.Reboot = true;
  EXPECT_EQ(service->UpdateNetConfig(r),
            (UpdateResult{.applied = true, .restarted = true, .reboot = true}));
  // An unchanged count means no restart and no route command ran, even though restarted is
  // reported true.
  EXPECT_EQ(Changes().size(), before);
  EXPECT_NE(h_.Read(std::string(kInterfaces)).find("    gateway 10.20.0.1\n"), std::string::npos);
  EXPECT_EQ(h_.Read(std::string(common::kRouteScript)),
            "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");
}

// A change whose new gateway falls in eth0's subnet but that does not name
// eth0: only eth0's stanza takes it, so the next restart or reboot does not
// bring the old one back.
TEST_F(NetworkingTest, ANewGatewayReachesTheStanzaOfItsCardWhenTheRequestNamesItNot) {
  std::string to254 = kFile;
  to254.replace(to254.find("gateway 192.168.1.1"), 19, "gateway 192.168.1.254");
  const std::string restart = "/bin/systemctl restart networking";
  struct Case {
    const char* name;
    std::string gateway;  // the route default
    std::optional<std::map<std::string, IPConfig>> cards;
    bool reboot;
    std::string file;  // the interfaces file afterwards
    std::vector<std::string> changes;
    std::string recorded;
  };
  // Three cases move the gateway to .254 and rewrite eth0's stanza. The last names the gateway
  // already recorded, so the file stays as kFile, no backup is made and only the restart runs.
  const Case cases[] = {
      {"a route-only request",
       "192.168.1.254",
       std::nullopt,
       false,
       to254,
       {restart,
        "route add default gw 192.168.1.254 || :", "route del default gw 192.168.1.1 || :"},
       "192.168.1.254"},
      {"a request naming only another card",
       "192.168.1.254",
       std::map<std::string, IPConfig>{{"eth01", {.Type = "dhcp"}}},
       false,
       to254,
       {restart,
        "route add default gw 192.168.1.254 || :", "route del default gw 192.168.1.1 || :"},
       "192.168.1.254"},
      // The reboot brings eth0 up with it: nothing runs now.
      {"a route-only request asking for a reboot",
       "192.168.1.254",
       std::nullopt,
       true,
       to254,
       {},
       "192.168.1.254"},
      {"a route-only request naming the recorded gateway",
       "192.168.1.1",
       std::nullopt,
       false,
       kFile,
       {restart},
       "192.168.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original file and script, with no backup, so one case cannot leak
    // into the next.
    h_.Write(std::string(kInterfaces), kFile);
    h_.Write(std::string(common::kRouteScript),
             "#!/bin/sh -e\n\nroute add default gw 192.168.1.1 || :\n");
    fs::remove(h_.Path(std::string(kInterfacesBak)));
    auto service = Build();
    ASSERT_TRUE(h_.Idle());
    const size_t before = Changes().size();
    NetworkConfig r;
    r.IPView.Config = c.cards;
    r.RouteView.Default = protocal::RouteConfig{.Gateway = c.gateway, .Type = "gw"};
    r.Reboot = c.reboot;
    EXPECT_EQ(service->UpdateNetConfig(r),
              (UpdateResult{.applied = true, .restarted = true, .reboot = c.reboot}));
    ASSERT_TRUE(h_.Idle());
    const auto changes = Changes();
    // Only the commands issued after the service started and went idle are compared.
    EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(before), changes.end()),
              c.changes);
    EXPECT_EQ(h_.Read(std::string(kInterfaces)), c.file);
    if (c.file == kFile) {
      EXPECT_FALSE(fs::exists(h_.Path(std::string(kInterfacesBak))));
    } else {
      EXPECT_EQ(h_.Read(std::string(kInterfacesBak)), kFile);
    }
    EXPECT_EQ(h_.Read(std::string(common::kRouteScript)),
              "#!/bin/sh -e\n\nroute add default gw " + c.recorded + " || :\n");
  }
}

TEST_F(NetworkingTest, RefusalsWriteNothing) {
  auto release = h_.PausePool();
  auto service = Build();
  // A malformed mask is no reason to write the card as DHCP.
  NetworkConfig r = staticEth0("255.255.255.256");
  r.Reboot = true;
  EXPECT_FALSE(service->UpdateNetConfig(r).applied);
  EXPECT_EQ(h_.Read(std::string(kInterfaces)), kFile);
  EXPECT_FALSE(fs::exists(h_.Path(std::string(kInterfacesBak))));

  // DNS servers none of which is IPv4.
  NetworkConfig dns;
  // Neither entry is IPv4, so writeDns has no text and writes neither the base file nor the link's
  // target.
  dns.DnsView.Config = std::vector<std::string>{"dns.example", "::1"};
  dns.Reboot = true;
  EXPECT_FALSE(service->UpdateNetConfig(dns).applied);
  EXPECT_EQ(h_.Read("/etc/resolvconf/resolv.conf.d/base"), "");
  EXPECT_EQ(h_.Read(kResolvTarget), "nameserver 192.168.1.53\nsearch lan\n");
  release();
}

TEST_F(NetworkingTest, EmptyBaseFallsBackToTheDnsNameserversLines) {
  h_.Write(std::string(kInterfaces), kFile + "    dns-nameservers 10.9.9.9\t1.1.1.1\n");
  auto release = h_.PausePool();
  EXPECT_EQ(Build()->GetNetOverview().DnsView.Config,
            (std::vector<std::string>{"192.168.1.53", "10.9.9.9", "1.1.1.1"}));
  release();
}

TEST_F(NetworkingTest, AFailedWriteLeavesTheFileAsItsBackup) {
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  // The new text is longer than the old: writing it passes the size limit,
  // while the backup (the old text) does not.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The limit is the original file size plus 4 bytes. The backup, which is kFile, fits; the new
  // text, with an extra eth1 stanza, does not.
  small.rlim_cur = kFile.size() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  NetworkConfig r = staticEth0();
  r.IPView.Config->emplace("eth1", IPConfig{.Type = "dhcp"});
  r.Reboot = true;
  const bool applied = service->UpdateNetConfig(r).applied;
  // Restored right after the call, so the reads and checks that follow are not limited.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(applied);
  EXPECT_EQ(h_.Read(std::string(kInterfaces)), kFile);
  EXPECT_EQ(h_.Read(std::string(kInterfacesBak)), kFile);
  // The failed atomic write must leave no dot-named file in /etc/network.
  for (const auto& e : fs::directory_iterator(h_.Path("/etc/network"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << " left behind";
  }
}

TEST_F(NetworkingTest, AFailedRestartPutsTheBackupBack) {
  h_.fake().Always("/bin/systemctl restart networking", RecordingRunner::Exited(1));
  h_.fake().Always(h_.Path("/etc/init.d/networking").string() + " restart",
                   RecordingRunner::Exited(1));
  auto service = Build();
  ASSERT_TRUE(h_.Idle());
  // A card change, and a route-only one whose new gateway eth0's stanza
  // takes.
  NetworkConfig route_only;
  // Gateway .254 falls in eth0's subnet, so this route-only request also writes eth0's stanza and
  // needs the rollback.
  route_only.RouteView.Default = protocal::RouteConfig{.Gateway = "192.168.1.254", .Type = "gw"};
  for (const NetworkConfig& r : {staticEth0(), route_only}) {
    fs::remove(h_.Path(std::string(kInterfacesBak)));
    const size_t before = Changes().size();
    EXPECT_EQ(service->UpdateNetConfig(r),
              (UpdateResult{.applied = true, .restarted = false, .reboot = false}));
    // The backup holds the original text and the interfaces file is back to the same text after
    // both restarts fail.
    EXPECT_EQ(h_.Read(std::string(kInterfacesBak)), kFile) << "written, then put back";
    EXPECT_EQ(h_.Read(std::string(kInterfaces)), kFile);
    const auto changes = Changes();
    EXPECT_EQ(std::vector<std::string>(changes.begin() + static_cast<long>(before), changes.end()),
              (std::vector<std::string>{"/bin/systemctl restart networking",
                                        h_.Path("/etc/init.d/networking").string() + " restart"}));
  }

  // The init script alone is enough.
  FakeHost h;
  h.AddCard("eth0", "52:54:00:00:00:01");
  h.Write(std::string(kInterfaces), kFile);
  // Only systemctl is made to fail here. The init script is left to the fake's default, and the
  // change is expected to restart and keep the new file.
  h.fake().Always("/bin/systemctl restart networking", RecordingRunner::Exited(1));
  auto other = NewService(h.host());
  ASSERT_TRUE(other);
  ASSERT_TRUE(h.Idle());
  EXPECT_TRUE((*other)->UpdateNetConfig(staticEth0()).restarted);
  EXPECT_NE(h.Read(std::string(kInterfaces)), kFile);
}

TEST_F(NetworkingTest, AMissingInterfacesFileCountsAsEmpty) {
  fs::remove(h_.Path(std::string(kInterfaces)));
  fs::create_directories(h_.Path(std::string(kInterfacesDir)));
  auto release = h_.PausePool();
  auto service = Build();
  const auto cats = std::ranges::count(h_.runner().Lines(true),
                                       "cat " + h_.Path(std::string(kInterfaces)).string());
  // Three reads match kInterfacesTries; after that the missing file counts as empty.
  EXPECT_EQ(cats, 3) << "a bounded retry";
  EXPECT_EQ(service->GetNetOverview().IPView.Config->at("eth0"), IPConfig{});
  NetworkConfig r = staticEth0();
  r.Reboot = true;
  EXPECT_TRUE(service->UpdateNetConfig(r).applied);
  release();
  // Starting from an empty file, the rewrite adds a source line because interfaces.d exists, a
  // loopback stanza and eth0's stanza.
  EXPECT_EQ(h_.Read(std::string(kInterfaces)),
            "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback\n\n"
            "auto eth0\niface eth0 inet static\n    address 10.20.0.9\n"
            "    netmask 255.255.255.0\n    gateway 10.20.0.1\n");
}

}  // namespace
}  // namespace internal::network::networking
