/*
 * Keeps the process-wide set of recorder clients, keyed by IP, and keeps them logged in. NewDevice
 * and GetDevice log a client in before storing it. A thread started by StartKeepAlive wakes at a
 * fixed interval and checks every stored client on a shared worker pool, dropping those that fail.
 * AutoFind expands an IPv4 CIDR range with getIPs and probes each host on the same pool with a
 * fresh client, collecting the hosts that answer both login and system info.
 */
#include "tools/recorddevice/mapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "record/system/utils/log/log.h"
#include "tools/recorddevice/address.h"

namespace tools::recorddevice {

namespace {

using namespace std::chrono_literals;

// Wide enough for any school network segment, small enough that a typo such as /8 does not
// start millions of probes.
constexpr size_t kMaxProbesAtOnce = 256;
// A recorder that does not answer holds its check until the time-out: checked side by side, a
// block of classrooms without power costs the pass one time-out, not one per recorder.
constexpr size_t kKeepAliveAtOnce = 64;

bool IsIPv6Range(std::string_view addr, std::string_view prefix) {
  // The buffer only receives the parsed address; only the return value is used.
  unsigned char buf[16];
  // Lets getIPs give an IPv6 range its own message instead of the generic invalid-CIDR one.
  return inet_pton(AF_INET6, std::string(addr).c_str(), buf) == 1 &&
         ParseDecimal(prefix, 3, 128).has_value();
}

std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// One discovery probe: a fresh 3 s client with the factory login.
std::optional<BasicInfo> checkIP(const std::string& ip) {
  auto device = NewRecordDevice(ip, {WithHttpClient(RecorderClient(3s))});
  if (!device->Login()) return std::nullopt;
  platform::Result<SystemInfoResp> info = device->GetSystemInfo();
  if (!info) return std::nullopt;
  return BasicInfo{ip, info->device_id, info->dev_name};
}

}  // namespace

// Returns the host addresses of an IPv4 CIDR, leaving out the first and last address of the block.
// A missing slash, a bad address or a bad prefix is an error, and so is a range with more than
// max_hosts hosts.
platform::Result<std::vector<std::string>> getIPs(std::string_view cidr, size_t max_hosts) {
  size_t slash = cidr.find('/');
  std::string_view addr_text = cidr.substr(0, slash);
  std::string_view prefix_text =
      slash == std::string_view::npos ? std::string_view() : cidr.substr(slash + 1);
  if (slash != std::string_view::npos && IsIPv6Range(addr_text, prefix_text)) {
    return platform::Fail(fmt::format("not an IPv4 range: {}", cidr));
  }
  std::optional<uint32_t> addr = ParseIPv4(addr_text);
  std::optional<uint32_t> prefix = ParseDecimal(prefix_text, 2, 32);
  if (slash == std::string_view::npos || !addr || !prefix) {
    return platform::Fail(fmt::format("invalid CIDR address: {}", cidr));
  }
  // 64-bit arithmetic: the walk cannot wrap round, whatever the prefix.
  uint64_t size = uint64_t{1} << (32 - *prefix);
  // A /31 or /32 gives 0 hosts and an empty list; a /24 gives 256 - 2 = 254.
  uint64_t hosts = size >= 3 ? size - 2 : 0;
  if (hosts > max_hosts) {
    return platform::Fail(
        fmt::format("range {} holds {} host addresses, more than {}", cidr, hosts, max_hosts));
  }
  std::vector<std::string> ips;
  uint64_t network = *addr & ~(size - 1) & 0xFFFFFFFFu;
  // For a /24 this yields network+1 through network+254.
  for (uint64_t a = network + 1; a + 1 < network + size; ++a) {
    ips.push_back(Dotted(static_cast<uint32_t>(a)));
  }
  return ips;
}

Mapper::Mapper(std::shared_ptr<platform::workerpool::Pool> pool) : pool_(std::move(pool)) {}

platform::workerpool::Pool& Mapper::probePool() {
  // Creates the pool on first use when none was passed in, once even with concurrent callers;
  // keep-alive and AutoFind share it.
  std::call_once(pool_once_, [&] {
    if (!pool_) pool_ = std::make_shared<platform::workerpool::Pool>(kMaxProbesAtOnce, "recorders");
  });
  return *pool_;
}

Mapper::~Mapper() {
  if (keep_alive_.joinable()) {
    // Ends the wait at once, but join still waits for a keep-alive pass that is already running.
    keep_alive_.request_stop();
    keep_alive_.join();
  }
}

void Mapper::StartKeepAlive(std::chrono::milliseconds interval) {
  keep_alive_ = std::jthread([this, interval](std::stop_token stop) {
    std::mutex mu;  // guards nothing: the wait's own, stopped by the token
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so wait_for returns false both on time-out and on stop;
    // stop_requested tells the two apart. A stop ends the wait before the interval is up.
    while (!cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
      lock.unlock();
      keepAlive();
      lock.lock();
    }
  });
}

void Mapper::keepAlive() {
  namespace log = record::system::utils::log;
  platform::workerpool::Batch checks(probePool(), kKeepAliveAtOnce);
  // Works on a copy taken by ToMap, so entries stored during a pass are only checked in the next
  // one.
  for (const auto& [ip, device] : ToMap()) {
    // The task captures ip and the shared pointer by value because it runs on the pool after this
    // iteration ends.
    checks.Add([this, ip, device] {
      if (!device) {
        CompareAndDelete(ip, device);
        return;
      }
      // A client without a token is only logged in during this pass; its alive check waits for the
      // next pass.
      if (device->token().empty()) {
        if (platform::Result<LoginResp> login = device->Login(); !login) {
          log::Errorf("device {} login failed: {}", ip, login.error());
          CompareAndDelete(ip, device);
        }
        return;
      }
      if (platform::Error err = device->CheckSysAlive()) {
        log::Errorf("device {} keep alive failed: {}", ip, err);
        CompareAndDelete(ip, device);
      }
    });
  }
  // Blocks until every check has finished, so two passes never overlap.
  checks.Wait();
}

platform::Error Mapper::NewDevice(const std::string& ip, std::initializer_list<Option> options) {
  if (platform::Error err = CheckAddress(ip)) return err;
  std::shared_ptr<RecordDevice> device = NewRecordDevice(ip, options);
  // If login fails, the map is left unchanged.
  if (platform::Result<LoginResp> login = device->Login(); !login) return login.error();
  Store(ip, std::move(device));
  return {};
}

platform::Result<std::shared_ptr<RecordDevice>> Mapper::GetDevice(const std::string& ip,
                                                                  const InitFunc& init) {
  if (platform::Error err = CheckAddress(ip)) return platform::Fail(err);
  std::shared_ptr<RecordDevice> device = Load(ip).value_or(nullptr);
  if (!device) {
    // Without init, an unknown IP is an error. With init, the built client is stored only after it
    // logs in successfully.
    if (!init) return platform::Fail(fmt::format("device {} not found", ip));
    platform::Result<std::shared_ptr<RecordDevice>> built = init();
    if (!built) return platform::Fail(built.error());
    if (!*built) return platform::Fail(fmt::format("device {} not found", ip));
    if (platform::Result<LoginResp> login = (*built)->Login(); !login) {
      return platform::Fail(login.error());
    }
    device = *std::move(built);
    Store(ip, device);
  }
  // A stored client may have lost its token, so one more login is tried before it is returned.
  if (device->token().empty()) {
    if (platform::Result<LoginResp> login = device->Login(); !login) {
      return platform::Fail(login.error());
    }
  }
  return device;
}

platform::Result<std::vector<BasicInfo>> Mapper::AutoFind(std::string_view cidr) {
  platform::Result<std::vector<std::string>> ips = getIPs(cidr);
  if (!ips) return platform::Fail(platform::Error::Wrap("get ips error: ", ips.error()));
  std::vector<BasicInfo> found;
  // With nothing to probe, returns without touching the pool.
  if (ips->empty()) return found;

  std::mutex mu;  // guards found
  platform::workerpool::Batch probes(probePool(), kMaxProbesAtOnce);
  for (const std::string& ip : *ips) {
    // Captures ip and found by reference; both stay valid because Wait below returns before they
    // go out of scope.
    probes.Add([&] {
      if (std::optional<BasicInfo> info = checkIP(ip)) {
        std::lock_guard lock(mu);
        // Results are in the order the probes finish, not in address order.
        found.push_back(*std::move(info));
      }
    });
  }
  probes.Wait();
  return found;
}

Mapper& GetMapper() {
  // Never destroyed: the keep-alive task runs for the life of the process.
  static Mapper* mapper = [] {
    auto* m = new Mapper();
    m->StartKeepAlive(std::chrono::seconds(60));
    return m;
  }();
  return *mapper;
}

}  // namespace tools::recorddevice
