// The whole binary on pretend hosts (Ubuntu 22.04 with netplan, Ubuntu 16.04
// with ifupdown, Kylin with NetworkManager): pid, mount and network
// namespaces of their own, a veth pair as their cards, sysfs mounted anew,
// an overlay on /etc holding the test's os-release, network files and
// config.yaml, and recording fakes of the tools that would change the host
// (netplan, systemctl, service, reboot, resolvectl, nmcli) first on PATH.
// The test servers of this machine are reached through socat over unix
// sockets, and the web API the same way back, so nothing the server does
// touches this machine's network.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/protocol/protocol.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/db/db.h"
#include "tests/support/wait.h"
#include "tools/api/testing.h"

namespace tests::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::api::testing::Call;
using tools::api::testing::Dial;
using tools::api::testing::HttpReply;
using tools::api::testing::SendAll;
using tools::api::testing::WaitClosed;

constexpr int kPort = 28888;

void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A fake that appends its name and arguments to calls.log and prints out.
std::string fake(const fs::path& log, const std::string& name, const std::string& out = "") {
  return fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n{}", name, log.string(),
                     out.empty() ? "" : "cat <<'EOF'\n" + out + "EOF\n");
}

// The restart of a pretend host that applies its configuration for real,
// as the host's own would: for each "card address/prefix gateway" line on
// standard input, the card's addresses flushed (its routes go with them),
// the new address added, then a default route through the gateway.
constexpr const char* kApplyCards =
    "while read card cidr gw; do\n"
    "  ip addr flush dev \"$card\"\n"
    "  ip addr add \"$cidr\" dev \"$card\"\n"
    "  [ -z \"$gw\" ] || ip route add default via \"$gw\" dev \"$card\" || true\n"
    "done\n";

// eth0 moves to 10.20.0.9 with two DNS servers.
constexpr const char* kStaticChange = R"({
    "ip": {"config": {"eth0": {"address": "10.20.0.9", "netmask": "255.255.255.0",
                               "type": "static", "gateway": "10.20.0.1"}}},
    "dns": {"config": ["223.5.5.5", "8.8.8.8"]},
    "route": {"default": {"gateway": "10.20.0.1", "type": "gw"}}})";

// What follows each key up to its line's end, joined by ",".
std::string valuesAfter(const std::string& text, const std::string& key) {
  std::string out;
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos;) {
    at += key.size();
    out += (out.empty() ? "" : ",") + text.substr(at, text.find('\n', at) - at);
  }
  return out;
}

int portOf(const std::string& address) {
  return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The pretend host: what every system shares (the namespaces, the veth pair
// eth0 10.20.0.5/24 and eth1, the default route through 10.20.0.1, the
// relays, the configuration, fake systemctl, service and reboot), with the
// tree of one system written by Tree().
class PretendHost : public ::testing::Test {
 protected:
  // Writes the system's files: upper_ becomes /etc, usrbin_ /usr/bin,
  // run_ /run and bin_ comes first on PATH; mounts_ and routes_ add shell
  // lines run inside before the server starts.
  virtual void Tree() = 0;

  void SetUp() override {
    const fs::path t = box_.root();
    upper_ = t / "upper";
    bin_ = t / "bin";
    usrbin_ = t / "usrbin";
    run_ = t / "run";
    calls_ = t / "calls.log";
    write(calls_, "");
    fs::create_directories(usrbin_);
    fs::create_directories(run_);
    const std::string upload = (t / "upload").string();
    fs::create_directories(upload);
    write(upper_ / "quarn/config.yaml",
          "project:\n  env: test\n  uploadPath: " + upload + "\n  backend: https://old/api2\n" +
              "ftp:\n  path: /run\nftp_server:\n  host: old\n" + DataConfig());
    for (const char* name : {"systemctl", "service", "reboot"}) {
      write(bin_ / name, fake(calls_, name), fs::perms(0755));
    }
    Tree();

    // The servers of this machine, one unix socket each.
    sockets_ = t / "sock";
    fs::create_directories(sockets_);
    const auto mysql = support::db::ServerFor("mysql");
    const auto redis = platform::redis::testing::ServerOptions();
    relays_ = {{"mysql", mysql.host, mysql.port},
               {"redis", "127.0.0.1", portOf(redis.address)},
               {"mqtt", "127.0.0.1", 8883}};
    for (const auto& r : relays_) {
      outside_.push_back(std::make_unique<support::Process>(
          std::vector<std::string>{"socat",
                                   fmt::format("UNIX-LISTEN:{}/{},fork", sockets_.string(), r.name),
                                   fmt::format("TCP:{}:{}", r.host, r.port)},
          std::vector<std::string>{}, t));
    }
    // And the web API back out.
    outside_.push_back(std::make_unique<support::Process>(
        std::vector<std::string>{"socat",
                                 fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", kPort),
                                 fmt::format("UNIX-CONNECT:{}/web", sockets_.string())},
        std::vector<std::string>{}, t));

    std::string script =
        "set -e\n"
        "T=\"$1\"\nshift\n"
        "mkdir -p \"$T/work\" \"$T/work2\"\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$T/upper\",workdir=\"$T/work\" /etc\n"
        "mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=\"$T/usrbin\",workdir=\"$T/work2\" "
        "/usr/bin\n" +
        mounts_ +
        "mount -t sysfs sysfs /sys\n"
        "mount --bind \"$T/run\" /run\n"
        "ip link set lo up\n"
        "ip link add eth0 type veth peer name eth1\n"
        "ip addr add 10.20.0.5/24 dev eth0\n"
        "ip link set eth0 up\nip link set eth1 up\n"
        "ip route add default via 10.20.0.1\n" +
        routes_;
    for (const auto& r : relays_) {
      script += fmt::format(
          "socat TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:\"$T/sock/{}\" &\n"
          "until ss -ltn | grep -q '127.0.0.1:{} '; do sleep 0.05; done\n",
          r.port, r.name, r.port);
    }
    script += fmt::format(
        "socat UNIX-LISTEN:\"$T/sock/web\",fork TCP:127.0.0.1:{} &\n"
        "export PATH=\"$T/bin:$PATH\"\n"
        "exec \"$@\"\n",
        kPort);
    std::vector<std::string> argv = {
        "unshare", "-p",      "-f", "-m",   "-n", "--kill-child", "--propagation",
        "private", "/bin/sh", "-c", script, "sh", t.string(),     TOLVANE_BIN};
    argv.insert(argv.end(), args_.begin(), args_.end());
    server_ = std::make_unique<support::Process>(std::move(argv), std::vector<std::string>{}, t);

    // A session with the network right, as a login would leave it.
    redis_ = std::make_shared<platform::redis::Pool>(platform::redis::testing::ServerOptions());
    token_ = platform::redis::testing::UniquePrefix("net") + "admin";
    internal::protocol::SiteLoginResponseUser admin{
        .ID = 7, .PrivilegeList = "9008", .Name = "管理员"};
    ASSERT_TRUE(redis_->Do(
        {"SET", "user:token:" + token_, internal::protocol::ToJSON(admin), "EX", "3600"}));
  }

  void TearDown() override {
    (void)redis_->Do({"DEL", "user:token:" + token_});
    if (server_) {
      // unshare passes no signal on: SIGTERM goes to the server, pid 1 inside.
      std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", server_->pid()));
      pid_t inner = 0;
      if (children >> inner) ::kill(inner, SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << server_->Stderr();
    }
  }

  HttpReply post(const std::string& path, const std::string& body = "{}") {
    return Call(kPort, "POST", path, {{"Token", token_}}, body);
  }
  // The view, once the server answers; its "data".
  nlohmann::json view() {
    HttpReply first;
    tests::support::WaitUntil(
        [&] {
          first = post("/system/networks");
          return first.status != 0;
        },
        30s);
    EXPECT_EQ(first.status, 200) << server_->Stderr();
    if (first.status != 200) return {};
    nlohmann::json reply = nlohmann::json::parse(first.body);
    EXPECT_EQ(reply["status"], 0) << first.body;
    return reply["data"];
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("resolvectl") && line != "netplan get") out.push_back(line);
    }
    return out;
  }
  // The cards, the DNS server in use and the default route every pretend
  // host starts with.
  static void expectTheHost(const nlohmann::json& data) {
    EXPECT_EQ(data["ip"]["config"]["eth0"], nlohmann::json({{"address", "10.20.0.5"},
                                                            {"netmask", "255.255.255.0"},
                                                            {"type", "static"},
                                                            {"gateway", "10.20.0.1"}}));
    EXPECT_EQ(data["ip"]["config"]["eth1"]["type"], "dhcp");
    EXPECT_EQ(data["ip"]["state"]["eth0"]["address"], "10.20.0.5");
    EXPECT_EQ(data["ip"]["state"]["eth0"]["netmask"], "255.255.255.0");
    EXPECT_EQ(data["ip"]["state"]["eth0"]["mac"].get<std::string>().size(), 17u);
    EXPECT_EQ(data["dns"]["state"], nlohmann::json::array({"10.20.0.53"}));
    EXPECT_EQ(data["route"]["default"], nlohmann::json({{"gateway", "10.20.0.1"}, {"type", "gw"}}));
  }

  // The server's pid, pid 1 of the pretend host; 0 when it is gone.
  pid_t inner() {
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", server_->pid()));
    pid_t pid = 0;
    children >> pid;
    return pid;
  }
  // A shell line run inside the pretend host's network namespace.
  void inside(const std::string& line) {
    const pid_t pid = inner();
    ASSERT_NE(pid, 0);
    support::Process run({"nsenter", "-t", std::to_string(pid), "-n", "/bin/sh", "-c", line}, {},
                         box_.root());
    ASSERT_EQ(run.Wait(30s), 0) << line;
  }
  // The kernel's default routes a view shows, by gateway.
  static std::vector<std::string> kernelDefaults(const nlohmann::json& data) {
    std::vector<std::string> out;
    for (const auto& row : data["route"]["state"]) {
      if (row["destination"] == "0.0.0.0") out.push_back(row["gateway"]);
    }
    return out;
  }
  std::string script() { return support::ReadFile(upper_ / "network/if-up.d/quarn-route"); }

  // The host starts without a default route (as before DHCP answers): views
  // make none up. Then the route appears: views record it, and they and a
  // change afterwards leave exactly that one.
  void expectTheDefaultRouteThatAppears() {
    for (int i = 0; i < 3; ++i) {
      const nlohmann::json data = view();
      ASSERT_FALSE(data.is_null());
      EXPECT_EQ(data["route"]["default"]["gateway"], "") << data["route"];
      EXPECT_TRUE(kernelDefaults(data).empty()) << data["route"]["state"];
    }
    EXPECT_EQ(script(), "#!/bin/sh -e\n\n");

    inside("ip route add default via 10.20.0.1");
    for (int i = 0; i < 5; ++i) {
      const nlohmann::json data = view();
      EXPECT_EQ(kernelDefaults(data), std::vector<std::string>{"10.20.0.1"}) << data["route"];
    }
    EXPECT_EQ(script(), "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");
    ASSERT_EQ(post("/system/set-network", kStaticChange).body,
              R"({"message":"success","status":0})")
        << server_->Stderr();
    for (int i = 0; i < 3; ++i) {
      const nlohmann::json data = view();
      EXPECT_EQ(kernelDefaults(data), std::vector<std::string>{"10.20.0.1"}) << data["route"];
      EXPECT_EQ(data["route"]["default"]["gateway"], "10.20.0.1");
    }
    EXPECT_EQ(script(), "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");
  }

  // How often the server has logged text so far.
  size_t logged(const std::string& text) {
    const std::string err = server_->Stderr();
    size_t n = 0;
    for (size_t at = 0; (at = err.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

  // Ten views while "ip monitor route" watches the pretend host's kernel:
  // each shows the one default route through gateway, and none, nor the
  // alignment each starts (its first line is aligned, at debug level),
  // deletes a default route.
  void expectTenViewsKeep(const std::string& gateway, const std::string& aligned) {
    support::Process monitor(
        {"nsenter", "-t", std::to_string(inner()), "-n", "ip", "monitor", "route"}, {},
        box_.root());
    // The monitor is listening once a route deleted now shows.
    auto seen = [&](const std::string& net) {
      return tests::support::WaitUntil(
          [&] {
            inside(fmt::format("ip route add {0} dev eth0 && ip route del {0} dev eth0", net));
            return tests::support::WaitUntil(
                [&] { return monitor.Stdout().find("Deleted " + net) != std::string::npos; }, 1s);
          },
          20s);
    };
    ASSERT_TRUE(seen("10.97.0.0/16")) << monitor.Stdout();
    const size_t before = logged(aligned);
    for (int i = 0; i < 10; ++i) {
      const nlohmann::json data = view();
      EXPECT_EQ(kernelDefaults(data), std::vector<std::string>{gateway}) << data["route"]["state"];
    }
    EXPECT_TRUE(tests::support::WaitUntil([&] { return logged(aligned) >= before + 10; }, 60s))
        << aligned << "\n"
        << server_->Stderr();
    ASSERT_TRUE(seen("10.98.0.0/16")) << monitor.Stdout();
    EXPECT_EQ(monitor.Stdout().find("Deleted default"), std::string::npos) << monitor.Stdout();
    const nlohmann::json data = view();
    EXPECT_EQ(kernelDefaults(data), std::vector<std::string>{gateway}) << data["route"]["state"];
  }

  // On a host whose network restart applies the configuration for real:
  // a view posted back unchanged with a blackhole route in the kernel's
  // table; a default route of metric 100 through the script's gateway;
  // moves to other subnets with the gateway in a route list, without one,
  // and outside every subnet.
  void expectTheHostKeepsOneDefaultRoute() {
    const nlohmann::json first = view();
    ASSERT_FALSE(first.is_null());
    inside("ip route add blackhole 10.99.0.0/16");
    nlohmann::json back = view();
    bool blackhole = false;
    for (const auto& row : back["route"]["state"]) blackhole = blackhole || row["iface"] == "*";
    ASSERT_TRUE(blackhole) << back["route"]["state"];
    ASSERT_EQ(post("/system/set-network", back.dump()).body, R"({"message":"success","status":0})")
        << back.dump() << server_->Stderr();
    EXPECT_EQ(script(), "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");

    inside("ip route del default && ip route add default via 10.20.0.1 metric 100");
    for (int i = 0; i < 10; ++i) {
      const nlohmann::json data = view();
      std::vector<std::string> metrics;
      for (const auto& row : data["route"]["state"]) {
        if (row["destination"] == "0.0.0.0") metrics.push_back(row["metric"]);
      }
      EXPECT_EQ(metrics, std::vector<std::string>{"100"}) << data["route"]["state"];
    }

    struct Move {
      const char* name;
      std::string body;
      int status;
      std::string kernel, script;  // the default gateways afterwards
    };
    const Move moves[] = {
        {"a route list", R"({
          "ip": {"config": {"eth0": {"address": "10.21.0.5", "netmask": "255.255.255.0",
                                     "type": "static", "gateway": ""}}},
          "route": {"config": [], "default": {"gateway": "10.21.0.1", "type": "gw"}}})",
         0, "10.21.0.1", "10.21.0.1"},
        {"no route list", R"({
          "ip": {"config": {"eth0": {"address": "10.22.0.5", "netmask": "255.255.255.0",
                                     "type": "static", "gateway": "10.22.0.1"}}},
          "route": {"default": {"gateway": "10.22.0.1", "type": "gw"}}})",
         0, "10.22.0.1", "10.22.0.1"},
        // The card keeps its gateway; the kernel refuses the route default
        // after the restart too, so the script keeps its line.
        {"a gateway outside every subnet", R"({
          "ip": {"config": {"eth0": {"address": "10.22.0.5", "netmask": "255.255.255.0",
                                     "type": "static", "gateway": "10.22.0.1"}}},
          "route": {"config": [], "default": {"gateway": "192.168.99.1", "type": "gw"}}})",
         20214, "10.22.0.1", "10.22.0.1"},
        // The card's gateway and the route default disagree, both new:
        // refused, nothing changes.
        {"two new gateways", R"({
          "ip": {"config": {"eth0": {"address": "10.23.0.5", "netmask": "255.255.255.0",
                                     "type": "static", "gateway": "10.23.0.1"}}},
          "route": {"config": [], "default": {"gateway": "192.168.99.1", "type": "gw"}}})",
         4, "10.22.0.1", "10.22.0.1"},
    };
    for (const Move& move : moves) {
      SCOPED_TRACE(move.name);
      const nlohmann::json reply =
          nlohmann::json::parse(post("/system/set-network", move.body).body);
      EXPECT_EQ(reply["status"], move.status) << reply << server_->Stderr();
      EXPECT_EQ(script(), "#!/bin/sh -e\n\nroute add default gw " + move.script + " || :\n");
      expectTenViewsKeep(move.kernel, move.kernel == move.script
                                          ? "update default gateway success " + move.kernel
                                          : fmt::format("default gateway status is ({}), but "
                                                        "config is ({})",
                                                        move.kernel, move.script));
    }
    // Kernel and script agreed after every change: no view was refused.
    EXPECT_EQ(logged("write default gateway ("), 0u) << server_->Stderr();
  }

  // The gateway the card's file names ("via" or "gateway"), each one found.
  virtual std::string fileGateways() { return ""; }

  // One default gateway per change, whichever form changed it, on a host
  // whose restart applies the files and whose route script holds a route
  // through a tun gone since: the view sent back unchanged is taken and
  // keeps that route; then each row of the table in turn, from the host the
  // row before left.
  void expectOneGatewayPerChange() {
    const std::string gone = "route add -host 10.77.0.9 dev tun0 || :\n";
    nlohmann::json back = view();
    ASSERT_FALSE(back.is_null());
    EXPECT_EQ(back["route"]["config"], nlohmann::json::parse(R"([
        {"gateway": "", "net": "tun0", "type": "host", "host": "10.77.0.9"}])"));
    ASSERT_EQ(post("/system/set-network", back.dump()).body, R"({"message":"success","status":0})")
        << back.dump() << server_->Stderr();
    EXPECT_EQ(script(), "#!/bin/sh -e\n\n" + gone + "route add default gw 10.20.0.1 || :\n");

    using Request = std::function<nlohmann::json(nlohmann::json)>;
    struct Row {
      const char* name;
      Request request;  // from the view
      int status;
      std::string gateway;  // the host's afterwards
    };
    const Row rows[] = {
        {"the view sent back with only the card's gateway changed",
         [](nlohmann::json v) {
           v["ip"]["config"]["eth0"]["gateway"] = "10.20.0.254";
           return v;
         },
         0, "10.20.0.254"},
        {"the view sent back with only the route default changed",
         [](nlohmann::json v) {
           v["route"]["default"]["gateway"] = "10.20.0.1";
           return v;
         },
         0, "10.20.0.1"},
        {"a card-only request",
         [](const nlohmann::json&) {
           return nlohmann::json::parse(R"({"ip": {"config": {"eth0": {"address": "10.20.0.5",
               "netmask": "255.255.255.0", "type": "static", "gateway": "10.20.0.254"}}}})");
         },
         0, "10.20.0.254"},
        {"two gateways that disagree with each other and with the record",
         [](nlohmann::json v) {
           v["ip"]["config"]["eth0"]["gateway"] = "10.20.0.9";
           v["route"]["default"]["gateway"] = "10.20.0.1";
           return v;
         },
         4, "10.20.0.254"},
        // The route form alone: the card's file takes the new gateway too.
        {"a route-only request with a new default",
         [](const nlohmann::json& v) {
           nlohmann::json route = v["route"];
           route["default"]["gateway"] = "10.20.0.1";
           return nlohmann::json{{"route", route}};
         },
         0, "10.20.0.1"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const nlohmann::json before = view();
      const std::string files = fileGateways(), was = script();
      const auto ran = calls();
      const nlohmann::json reply =
          nlohmann::json::parse(post("/system/set-network", row.request(before).dump()).body);
      EXPECT_EQ(reply["status"], row.status) << reply << server_->Stderr();
      if (row.status == 4) {
        EXPECT_EQ(reply["message"],
                  "参数无效: default gateway: the route default \"10.20.0.1\" and the gateway "
                  "\"10.20.0.9\" of card \"eth0\" differ from each other and from the recorded "
                  "\"10.20.0.254\"");
        EXPECT_EQ(fileGateways(), files);
        EXPECT_EQ(script(), was);
        EXPECT_EQ(calls(), ran);
        EXPECT_EQ(kernelDefaults(view()), kernelDefaults(before));
        continue;
      }
      EXPECT_EQ(fileGateways(), row.gateway);
      EXPECT_EQ(script(),
                "#!/bin/sh -e\n\n" + gone + "route add default gw " + row.gateway + " || :\n");
      expectTenViewsKeep(row.gateway, "update default gateway success " + row.gateway);
    }
  }

  // config.yaml names the server's new address.
  void expectConfigHost(const std::string& address) {
    const std::string config = support::ReadFile(upper_ / "quarn/config.yaml");
    EXPECT_NE(config.find("backend: https://" + address + "/api2\n"), std::string::npos) << config;
    EXPECT_NE(config.find("host: \"" + address + "\"\n"), std::string::npos) << config;
  }

  struct Relay {
    std::string name, host;
    int port;
  };
  Sandbox box_;
  fs::path upper_, bin_, usrbin_, run_, calls_, sockets_;
  std::string mounts_, routes_;
  std::vector<std::string> args_;  // the server's command line after its path
  std::vector<Relay> relays_;
  std::vector<std::unique_ptr<support::Process>> outside_;
  std::unique_ptr<support::Process> server_;
  std::shared_ptr<platform::redis::Pool> redis_;
  std::string token_;
};

class NetworkE2ETest : public PretendHost {
 protected:
  void Tree() override {
    write(upper_ / "os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n");
    write(upper_ / "netplan/01-netcfg.yaml",
          "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [10.20.0.5/24]\n"
          "      routes: [{to: default, via: 10.20.0.1}]\n    eth1:\n      dhcp4: true\n",
          fs::perms(0600));
    write(upper_ / "systemd/resolved.conf", "[Resolve]\n#DNS=\n#FallbackDNS=\n");
    const std::string get =
        "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses:\n"
        "      - \"10.20.0.5/24\"\n      routes:\n      - to: \"default\"\n"
        "        via: \"10.20.0.1\"\n    eth1:\n      dhcp4: true\n";
    write(bin_ / "netplan",
          "#!/bin/sh\necho \"netplan $*\" >> '" + calls_.string() +
              "'\n[ \"$1\" = get ] && cat <<'EOF'\n" + get + "EOF\nexit 0\n",
          fs::perms(0755));
    write(usrbin_ / "resolvectl",
          fake(calls_, "resolvectl", "Global\nCurrent DNS Server: 10.20.0.53\n\nLink 2 (eth0)\n"),
          fs::perms(0755));
    mounts_ = "mount --bind \"$T/bin/netplan\" /usr/sbin/netplan\n";
  }
};

TEST_F(NetworkE2ETest, ViewChangeAndRebootOnAnUbuntu2204Host) {
  const nlohmann::json data = view();
  ASSERT_FALSE(data.is_null());
  expectTheHost(data);
  bool kernel_default = false;
  for (const auto& row : data["route"]["state"]) {
    kernel_default = kernel_default || (row["destination"] == "0.0.0.0" &&
                                        row["gateway"] == "10.20.0.1" && row["iface"] == "eth0");
  }
  EXPECT_TRUE(kernel_default) << data["route"]["state"];

  // A static change: the files, the commands, and the server's own address.
  HttpReply set = post("/system/set-network", kStaticChange);
  ASSERT_EQ(set.body, R"({"message":"success","status":0})") << server_->Stderr();
  const std::string netplan = support::ReadFile(upper_ / "netplan/01-netcfg.yaml");
  EXPECT_NE(netplan.find("# This is the network config written by quarn-server at "),
            std::string::npos);
  EXPECT_NE(netplan.find("    eth0:\n      dhcp4: false\n      dhcp6: false\n      addresses:\n"
                         "        - 10.20.0.9/24\n      nameservers:\n        addresses:\n"
                         "          - 223.5.5.5\n        search:\n          - 1.2.4.8\n"
                         "      routes:\n        - to: default\n          via: 10.20.0.1\n"),
            std::string::npos)
      << netplan;
  EXPECT_NE(netplan.find("    eth1:\n      dhcp4: true\n"), std::string::npos) << netplan;
  struct stat st {};
  ASSERT_EQ(::stat((upper_ / "netplan/01-netcfg.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(support::ReadFile(upper_ / "systemd/resolved.conf"),
            "[Resolve]\nDNS=223.5.5.5\nFallbackDNS=8.8.8.8\n");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"netplan apply", "systemctl restart systemd-resolved",
                                      "service systemd-networkd restart"}));
  expectConfigHost("10.20.0.9");
  const std::string config = support::ReadFile(upper_ / "quarn/config.yaml");
  EXPECT_NE(config.find("frontend: https://10.20.0.9/layout/device/recordList\n"),
            std::string::npos)
      << config;
  EXPECT_EQ(support::ReadFile(upper_ / "network/if-up.d/quarn-route"),
            "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");

  // A reboot request answers first; the fake reboot runs about a second later.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(post("/system/set-network", R"({"reboot": true})").body,
            R"({"message":"success","status":0})");
  const bool rebooted = tests::support::WaitUntil(
      [&] {
        auto c = calls();
        return std::ranges::find(c, "reboot now") != c.end();
      },
      20s);
  EXPECT_TRUE(rebooted) << server_->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
  auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "netplan apply"), 1) << "a reboot restarts nothing";
}

// No default route yet, and eth0 on a school LAN of 192.168.1.0/24 too,
// where a made-up 192.168.1.1 would be taken by the kernel.
constexpr const char* kNoDefaultRouteYet =
    "ip route del default\nip addr add 192.168.1.5/24 dev eth0\n";

// A client of the LAN (the host's own card address, not loopback) is held to
// 64 connections; a proxy on the host itself is not.
TEST_F(NetworkE2ETest, SixtyFiveConnectionsFromOneLANAddressAreCapped) {
  ASSERT_FALSE(view().is_null());
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", server_->pid()));
  pid_t inner = 0;
  ASSERT_TRUE(children >> inner);
  const std::string request =
      "POST /site/captcha-image HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto answered = [&](int fd) {
    std::string got;
    return SendAll(fd, request) && WaitClosed(fd, 10s, &got) && got.starts_with("HTTP/1.1 200");
  };
  // Sockets belong to the namespace of the thread that makes them.
  auto inHost = [&](const std::function<void()>& fn) {
    std::thread([&] {
      int ns = ::open(fmt::format("/proc/{}/ns/net", inner).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
      ::close(ns);
      fn();
    }).join();
  };
  inHost([&] {
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) held.push_back(Dial(kPort, "10.20.0.5"));
    std::this_thread::sleep_for(300ms);
    int over = Dial(kPort, "10.20.0.5");
    std::string got;
    EXPECT_TRUE(WaitClosed(over, 5s, &got) && got.empty()) << got;
    ::close(over);
    EXPECT_TRUE(answered(held.front()));

    std::vector<int> proxied;
    for (int i = 0; i < 100; ++i) proxied.push_back(Dial(kPort, "127.0.0.1"));
    std::this_thread::sleep_for(300ms);
    int answers = 0;
    for (int fd : proxied) {
      answers += answered(fd);
      ::close(fd);
    }
    EXPECT_EQ(answers, 100);
    for (int fd : held) ::close(fd);
  });
}

class NoDefaultRouteYet : public NetworkE2ETest {
 protected:
  void Tree() override {
    NetworkE2ETest::Tree();
    routes_ += kNoDefaultRouteYet;
  }
};

TEST_F(NoDefaultRouteYet, ViewsKeepTheOneDefaultRouteThatAppearsOnAnUbuntu2204Host) {
  expectTheDefaultRouteThatAppears();
}

// A 22.04 host whose "netplan apply" applies the static cards of the
// netplan files.
class AppliedNetplanHost : public NetworkE2ETest {
 protected:
  void Tree() override {
    NetworkE2ETest::Tree();
    const std::string cards =
        "cat /etc/netplan/*.yaml | awk '"
        "function out() { if (card != \"\" && addr != \"\") print card, addr, gw; "
        "card = addr = gw = \"\" }\n"
        "/^    [^ ].*:$/ { out(); card = substr($1, 1, length($1) - 1) }\n"
        "/^        - [0-9.]+\\/[0-9]+$/ { addr = $2 }\n"
        "$1 == \"via:\" { gw = $2 }\n"
        "END { out() }' | {\n" +
        std::string(kApplyCards) + "}\n";
    // An address on the DHCP card, so no rescan waits for one.
    routes_ += "ip addr add 10.30.9.5/24 dev eth1\n";
    args_ = {"-log", "debug"};
    // "netplan get" shows what the files say now.
    write(bin_ / "netplan",
          "#!/bin/sh\necho \"netplan $*\" >> '" + calls_.string() +
              "'\n[ \"$1\" = get ] && cat /etc/netplan/01-netcfg.yaml\n"
              "if [ \"$1\" = apply ]; then\n" +
              cards + "fi\nexit 0\n",
          fs::perms(0755));
  }

  std::string fileGateways() override {
    return valuesAfter(support::ReadFile(upper_ / "netplan/01-netcfg.yaml"), "via: ");
  }
};

TEST_F(AppliedNetplanHost, OneDefaultRouteThroughMovesAndViewsOnAnUbuntu2204Host) {
  expectTheHostKeepsOneDefaultRoute();
}

// The route script holds a route through a tun gone since.
constexpr const char* kScriptWithAGoneTun =
    "#!/bin/sh -e\n\nroute add -host 10.77.0.9 dev tun0 || :\nroute add default gw 10.20.0.1 || "
    ":\n";

class OneGatewayNetplanHost : public AppliedNetplanHost {
 protected:
  void Tree() override {
    AppliedNetplanHost::Tree();
    write(upper_ / "network/if-up.d/quarn-route", kScriptWithAGoneTun, fs::perms(0755));
  }
};

TEST_F(OneGatewayNetplanHost, OneDefaultGatewayPerChangeWhicheverFormChangedItOnAnUbuntu2204Host) {
  expectOneGatewayPerChange();
}

// Arguments one by one, so the argv shows as the program got it.
std::string argvFake(const fs::path& log, const std::string& name) {
  return fmt::format(
      "#!/bin/sh\n{{ printf '{}'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; }} >> "
      "'{}'\n",
      name, log.string());
}

const std::string kUbuntu16Interfaces =
    "source /etc/network/interfaces.d/*\n"
    "\n"
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "    address 10.20.0.5\n"
    "    netmask 255.255.255.0\n"
    "    gateway 10.20.0.1\n"
    "    dns-nameservers 10.20.0.53\n"
    "\n"
    "auto eth1\n"
    "iface eth1 inet dhcp\n"
    "\n"
    "auto br9\n"
    "iface br9 inet manual\n"
    "    bridge_ports none\n";

class Ubuntu1604Test : public PretendHost {
 protected:
  void Tree() override {
    write(upper_ / "os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"16.04\"\nID=ubuntu\n");
    write(upper_ / "network/interfaces", kUbuntu16Interfaces);
    write(upper_ / "resolvconf/resolv.conf.d/base", "nameserver 10.20.0.53\n");
    write(run_ / "resolvconf/resolv.conf", "nameserver 10.20.0.53\n");
    fs::create_symlink("/run/resolvconf/resolv.conf", upper_ / "resolv.conf");
    // /bin/systemctl is /usr/bin/systemctl here; the init script would run
    // only if it failed.
    write(usrbin_ / "systemctl", fake(calls_, "systemctl"), fs::perms(0755));
    write(upper_ / "init.d/networking", fake(calls_, "init.d/networking"), fs::perms(0755));
    // Ubuntu 16's net-tools print "inet addr:" and "Mask:".
    write(bin_ / "ifconfig",
          "#!/bin/sh\ncase \"$1\" in\neth0) cat <<'EOF'\n"
          "eth0      Link encap:Ethernet  HWaddr 52:54:00:12:34:56\n"
          "          inet addr:10.20.0.5  Bcast:10.20.0.255  Mask:255.255.255.0\n"
          "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
          "EOF\n;;\n*) echo \"$1      Link encap:Ethernet\";;\nesac\n",
          fs::perms(0755));
  }
};

TEST_F(Ubuntu1604Test, ViewAndStaticChangeOnAnUbuntu1604Host) {
  const nlohmann::json data = view();
  ASSERT_FALSE(data.is_null());
  expectTheHost(data);
  EXPECT_EQ(data["dns"]["config"], nlohmann::json::array({"10.20.0.53"}));

  // A malformed mask: refused with code 4, nothing written.
  HttpReply bad = post("/system/set-network", R"({
    "ip": {"config": {"eth0": {"address": "10.20.0.9", "netmask": "255.255.255.256",
                               "type": "static", "gateway": "10.20.0.1"}}}})");
  EXPECT_EQ(nlohmann::json::parse(bad.body)["status"], 4) << bad.body;
  EXPECT_EQ(support::ReadFile(upper_ / "network/interfaces"), kUbuntu16Interfaces);

  HttpReply set = post("/system/set-network", kStaticChange);
  ASSERT_EQ(set.body, R"({"message":"success","status":0})") << server_->Stderr();
  std::string want = kUbuntu16Interfaces;
  want.replace(want.find("10.20.0.5"), 9, "10.20.0.9");
  EXPECT_EQ(support::ReadFile(upper_ / "network/interfaces"), want);
  EXPECT_EQ(support::ReadFile(upper_ / "network/interfaces.bak"), kUbuntu16Interfaces);
  EXPECT_EQ(support::ReadFile(upper_ / "resolvconf/resolv.conf.d/base"),
            "nameserver 223.5.5.5\nnameserver 8.8.8.8\n");
  // The link stays; what it points at holds the servers.
  EXPECT_TRUE(fs::is_symlink(upper_ / "resolv.conf"));
  EXPECT_EQ(support::ReadFile(run_ / "resolvconf/resolv.conf"),
            "nameserver 223.5.5.5\nnameserver 8.8.8.8\n");
  EXPECT_EQ(support::ReadFile(upper_ / "network/if-up.d/quarn-route"),
            "#!/bin/sh -e\n\nroute add default gw 10.20.0.1 || :\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl restart networking"});
  expectConfigHost("10.20.0.9");
}

class NoDefaultRouteYet1604 : public Ubuntu1604Test {
 protected:
  void Tree() override {
    Ubuntu1604Test::Tree();
    routes_ += kNoDefaultRouteYet;
  }
};

TEST_F(NoDefaultRouteYet1604, ViewsKeepTheOneDefaultRouteThatAppearsOnAnUbuntu1604Host) {
  expectTheDefaultRouteThatAppears();
}

// A 16.04 host whose networking restart applies the static stanzas of
// /etc/network/interfaces.
class AppliedInterfacesHost : public Ubuntu1604Test {
 protected:
  void Tree() override {
    Ubuntu1604Test::Tree();
    const std::string cards =
        "awk '"
        "function bits(m, o, i, n, v) { split(m, o, \".\"); n = 0; "
        "for (i = 1; i <= 4; i++) for (v = o[i] + 0; v > 0; v = int(v / 2)) n += v % 2; "
        "return n }\n"
        "function out() { if (card != \"\" && addr != \"\") print card, addr \"/\" bits(mask), gw; "
        "card = addr = mask = gw = \"\" }\n"
        "$1 == \"iface\" { out(); if ($4 == \"static\") card = $2 }\n"
        "$1 == \"address\" { addr = $2 }\n"
        "$1 == \"netmask\" { mask = $2 }\n"
        "$1 == \"gateway\" { gw = $2 }\n"
        "END { out() }' /etc/network/interfaces | {\n" +
        std::string(kApplyCards) + "}\n";
    args_ = {"-log", "debug"};
    write(usrbin_ / "systemctl",
          fake(calls_, "systemctl") + "if [ \"$*\" = \"restart networking\" ]; then\n" + cards +
              "fi\n",
          fs::perms(0755));
  }
};

TEST_F(AppliedInterfacesHost, OneDefaultRouteThroughMovesAndViewsOnAnUbuntu1604Host) {
  expectTheHostKeepsOneDefaultRoute();
}

class OneGatewayInterfacesHost : public AppliedInterfacesHost {
 protected:
  void Tree() override {
    AppliedInterfacesHost::Tree();
    write(upper_ / "network/if-up.d/quarn-route", kScriptWithAGoneTun, fs::perms(0755));
  }

  std::string fileGateways() override {
    return valuesAfter(support::ReadFile(upper_ / "network/interfaces"), "    gateway ");
  }
};

TEST_F(OneGatewayInterfacesHost,
       OneDefaultGatewayPerChangeWhicheverFormChangedItOnAnUbuntu1604Host) {
  expectOneGatewayPerChange();
}

class KylinTest : public PretendHost {
 protected:
  void Tree() override {
    write(upper_ / "os-release", "NAME=\"Kylin Linux Advanced Server\"\nVERSION_ID=\"V10\"\n");
    const fs::path scripts = upper_ / "sysconfig/network-scripts";
    write(scripts / "ifcfg-eth0",
          "TYPE=Ethernet\nBOOTPROTO=none\nNAME=eth0\nDEVICE=eth0\nONBOOT=yes\n"
          "IPADDR=10.20.0.5\nNETMASK=255.255.255.0\nGATEWAY=10.20.0.1\nDEFROUTE=yes\n");
    write(scripts / "ifcfg-eth1", "TYPE=Ethernet\nBOOTPROTO=dhcp\nNAME=eth1\n");
    write(scripts / "route-eth0",
          "ADDRESS0=10.30.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=10.20.0.254\n\n");
    write(upper_ / "resolv.conf", "# Generated by NetworkManager\nnameserver 10.20.0.53\n");
    write(bin_ / "nmcli", argvFake(calls_, "nmcli"), fs::perms(0755));
    write(bin_ / "systemctl", argvFake(calls_, "systemctl"), fs::perms(0755));
    // The route the route file names, as NetworkManager brought it up, and
    // one a DHCP server gave.
    routes_ =
        "route add -net 10.30.0.0 netmask 255.255.0.0 gw 10.20.0.254 dev eth0 metric 100\n"
        "ip route add 10.40.0.0/16 via 10.20.0.1 dev eth0 proto dhcp\n";
  }

  static bool hasRoute(const nlohmann::json& data, const std::string& destination) {
    for (const auto& row : data["route"]["state"]) {
      if (row["destination"] == destination) return true;
    }
    return false;
  }
};

TEST_F(KylinTest, ViewAndStaticChangeOnAKylinHost) {
  const nlohmann::json data = view();
  ASSERT_FALSE(data.is_null());
  expectTheHost(data);
  EXPECT_EQ(data["dns"]["config"], nlohmann::json::array({"10.20.0.53"}));
  EXPECT_EQ(data["route"]["config"],
            nlohmann::json::parse(R"([{"gateway": "10.20.0.254", "net": "eth0",
              "netmask": "255.255.0.0", "type": "net", "host": "10.30.0.0"}])"));
  EXPECT_TRUE(hasRoute(data, "10.30.0.0")) << data["route"]["state"];
  // Construction leaves a route file for every card.
  EXPECT_TRUE(fs::exists(upper_ / "sysconfig/network-scripts/route-eth1"));

  HttpReply set = post("/system/set-network", R"({
    "ip": {"config": {"eth0": {"address": "10.20.0.9", "netmask": "255.255.255.0",
                               "type": "static", "gateway": "10.20.0.1"}}},
    "dns": {"config": ["223.5.5.5", "8.8.8.8"]},
    "route": {"config": [{"gateway": "10.20.0.254", "net": "eth0", "netmask": "255.255.0.0",
                          "type": "net", "host": "10.50.0.0"}],
              "default": {"gateway": "10.20.0.1", "type": "gw"}}})");
  ASSERT_EQ(set.body, R"({"message":"success","status":0})") << server_->Stderr();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "nmcli [con] [mod] [eth0] [ipv4.dns] [223.5.5.5 8.8.8.8]",
                         "nmcli [con] [mod] [eth0] [ipv4.addresses] [10.20.0.9/24]",
                         "nmcli [con] [mod] [eth0] [ipv4.gateway] [10.20.0.1]",
                         "nmcli [con] [mod] [eth0] [ipv4.method] [manual]",
                         "nmcli [con] [mod] [eth0] [ipv4.gateway] [10.20.0.1]",
                         "nmcli [c] [up] [eth0]",
                         "systemctl [restart] [NetworkManager]",
                     }));
  EXPECT_EQ(support::ReadFile(upper_ / "sysconfig/network-scripts/route-eth0"),
            "ADDRESS0=10.50.0.0\nNETMASK0=255.255.0.0\nGATEWAY0=10.20.0.254\n\n");
  EXPECT_EQ(support::ReadFile(upper_ / "sysconfig/network-scripts/route-eth1"), "");
  expectConfigHost("10.20.0.9");

  // The kernel inside: the server's old route gone, the new one there, the
  // DHCP route untouched.
  const nlohmann::json after = view();
  EXPECT_FALSE(hasRoute(after, "10.30.0.0")) << after["route"]["state"];
  EXPECT_TRUE(hasRoute(after, "10.50.0.0")) << after["route"]["state"];
  EXPECT_TRUE(hasRoute(after, "10.40.0.0")) << after["route"]["state"];
}

}  // namespace
}  // namespace tests::e2e
