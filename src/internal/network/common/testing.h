// A pretend host for the back ends' tests: a temporary root with the cards,
// files and OS release the test writes, a runner that records every command
// and runs for real only the reading ones ("cat ..."), a pool and a network
// lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/network/common/host.h"
#include "internal/network/protocal/protocal.h"
#include "platform/workerpool/pool.h"
#include "tests/fakes/recording_runner.h"
#include "tests/support/process.h"

namespace internal::network::common::testing {

// Records everything; commands whose line (a shell line, or the argv joined
// by blanks) starts with one of real (by default the reading ones) run
// through the system runner, the rest are answered by the script of fake().
class HostRunner : public platform::process::Runner {
 public:
  explicit HostRunner(std::vector<std::string> real = {"cat "}) : real_(std::move(real)) {}
  tests::fakes::RecordingRunner& fake() { return fake_; }
  // Replaces the prefixes of the lines that run for real.
  void Real(std::vector<std::string> prefixes);
  // Commands whose line starts with prefix are answered by reply() at the
  // time they run (a kernel gateway that a test moves), before fake()'s scripts.
  void Answer(std::string prefix, std::function<tests::fakes::RecordingRunner::Reply()> reply);
  // The lines run so far, the real ones left out when asked.
  std::vector<std::string> Lines(bool with_real = false) const;

  platform::Result<platform::process::Exit> Run(const platform::process::Command& command) override;

 private:
  bool real(const std::string& line) const;
  std::vector<std::string> real_;  // guarded by mu_
  tests::fakes::RecordingRunner fake_;
  mutable std::mutex mu_;  // guards real_ and answers_
  std::vector<std::pair<std::string, std::function<tests::fakes::RecordingRunner::Reply()>>>
      answers_;  // guarded by mu_
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();

  // A card under sys/class/net with its MAC address and operational state
  // ("" leaves the state file out, so it cannot be read).
  void AddCard(const std::string& name, const std::string& mac,
               const std::string& operstate = "up");
  // root + path, made with its parents.
  void Write(const std::string& path, const std::string& content);
  std::string Read(const std::string& path) const;
  std::filesystem::path Path(const std::string& path) const { return dir_.path().string() + path; }

  // The interfaces the host lists from now on (the system's until then).
  void SetInterfaces(std::vector<Interface> interfaces);
  // How the host waits from now on (until then it does not wait at all).
  void SetSleep(std::function<void(std::chrono::milliseconds)> sleep);

  Host host();
  // The service a back end's NewService makes on this host; a failure fails
  // the test and gives nullptr.
  std::shared_ptr<protocal::IService> Start(
      platform::Result<std::shared_ptr<protocal::IService>> (*new_service)(Host));
  HostRunner& runner() { return runner_; }
  tests::fakes::RecordingRunner& fake() { return runner_.fake(); }
  platform::workerpool::Pool& pool() { return *pool_; }
  NetworkLock& lock() { return lock_; }
  // Until the background tasks are done.
  bool Idle() { return pool_->WaitIdle(std::chrono::seconds(30)); }
  // Holds the pool's one thread until the returned call, so background
  // tasks queue behind whatever the test does meanwhile.
  std::function<void()> PausePool();

  // The host's clock: 1727593610 (2024-09-29 07:06:50 UTC).
  static std::chrono::system_clock::time_point Now();

 private:
  tests::support::TempDir dir_;
  HostRunner runner_;
  std::unique_ptr<platform::workerpool::Pool> pool_;
  NetworkLock lock_;
  std::mutex mu_;
  std::optional<std::vector<Interface>> interfaces_;                // guarded by mu_
  std::function<void(std::chrono::milliseconds)> sleep_ = nullptr;  // guarded by mu_
};

}  // namespace internal::network::common::testing
