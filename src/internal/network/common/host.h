// The host a network back end works on: where its files are, what runs its
// commands and background tasks, its clock, and the one network lock.
//
// The server uses the defaults (the real root, the real command runner, a
// process-wide pool); tests hand in a temporary tree, a recording runner and
// a pool of their own, so nothing they do reaches this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process/process.h"

namespace platform::workerpool {
class Pool;
}

namespace internal::network::common {

// Serialises every change of the host's network in this process: a whole
// change request (restart included), each background alignment (its reads
// and its writes) and the reboot. It also counts the change requests begun,
// so an alignment started before a change knows that the change is newer
// than what it read and must not be undone.
class NetworkLock {
 public:
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  // Under Hold(): a change request begins.
  void BeginChange() { ++changes_; }
  // Under Hold().
  uint64_t Changes() const { return changes_; }
  // Under Hold(): the default gateway the alignment last saw the kernel
  // refuse ("" none), so that a refusal is warned about once and not on
  // every view. One gateway, however many views and gateways there are.
  const std::string& RefusedGateway() const { return refused_gateway_; }
  void SetRefusedGateway(std::string gateway) { refused_gateway_ = std::move(gateway); }

 private:
  std::mutex mu_;  // the network lock itself; also guards changes_ and refused_gateway_
  uint64_t changes_ = 0;
  std::string refused_gateway_;
};

// Host commands that hang would hold the network lock for good.
inline constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::minutes(2);

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> mac{};  // empty when it has none
  // Each as address/prefix: "10.0.0.2/24", "fe80::1/64".
  std::vector<std::string> addresses{};
};

struct Host {
  // Put in front of every host path ("/etc/netplan", "/sys/class/net"):
  // "" on the server, a temporary tree in tests.
  std::string root;
  // nullptr: platform::process::System().
  platform::process::Runner* runner = nullptr;
  // Background tasks (alignment, rescans); nullptr: the
  // process's network pool.
  platform::workerpool::Pool* pool = nullptr;
  // nullptr: the process's one lock.
  NetworkLock* lock = nullptr;
  // The waits of the retries; unset, they sleep.
  std::function<void(std::chrono::milliseconds)> sleep = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  // Past it a host command is killed; tests shorten it.
  std::chrono::milliseconds command_timeout = kCommandTimeout;
  // The network interfaces in the system's order; unset, the system's own.
  std::function<platform::Result<std::vector<Interface>>()> interfaces = nullptr;

  std::string Path(std::string_view path) const { return root + std::string(path); }
  platform::process::Runner& Runner() const;
  platform::workerpool::Pool& Pool() const;
  NetworkLock& Lock() const;
  void Sleep(std::chrono::milliseconds d) const;
  std::chrono::system_clock::time_point Now() const;
  platform::Result<std::vector<Interface>> Interfaces() const;

  // A shell line's ("/bin/sh -c line") standard output, or the error of a
  // start that failed or of a non-zero exit ("exit status 1").
  platform::Result<std::string> Output(std::string line) const;
  // A shell line's standard output and standard error together.
  platform::Result<std::string> CombinedOutput(std::string line) const;
  // A shell line run for its exit status only.
  platform::Error Run(std::string line) const;
  // A program run directly, no shell in between, for its exit status only.
  platform::Error Exec(std::vector<std::string> argv) const;
};

}  // namespace internal::network::common
