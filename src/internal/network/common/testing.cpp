/*
 * Implements the pretend host. HostRunner records each command through the fake runner, then runs
 * lines that start with a real prefix on the system, answers lines that match a registered prefix
 * through its callback, and otherwise returns the fake's scripted reply. FakeHost owns a temporary
 * root, a one-thread pool and a network lock, and host() builds a Host over them, taking the sleep
 * and interface overrides as they stand when it is called.
 */
#include "internal/network/common/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace internal::network::common::testing {

namespace fs = std::filesystem;
using tests::fakes::RecordingRunner;

void HostRunner::Real(std::vector<std::string> prefixes) {
  std::lock_guard lock(mu_);
  real_ = std::move(prefixes);
}

bool HostRunner::real(const std::string& line) const {
  std::lock_guard lock(mu_);
  for (const auto& prefix : real_) {
    // Any matching prefix is enough, so the order of the prefixes does not matter.
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

void HostRunner::Answer(std::string prefix, std::function<RecordingRunner::Reply()> reply) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::move(prefix), std::move(reply));
}

std::vector<std::string> HostRunner::Lines(bool with_real) const {
  std::vector<std::string> out;
  for (auto& line : fake_.Lines()) {
    if (with_real || !real(line)) out.push_back(std::move(line));
  }
  return out;
}

platform::Result<platform::process::Exit> HostRunner::Run(
    const platform::process::Command& command) {
  // The fake runs first so every command is recorded, even one run for real or taken by an answer;
  // its reply is used only when neither applies.
  auto reply = fake_.Run(command);
  const std::string line = RecordingRunner::Call{.argv = command.argv}.Line();
  if (real(line)) return platform::process::System().Run(command);
  {
    std::lock_guard lock(mu_);
    for (const auto& [prefix, answer] : answers_) {
      // The first matching registered prefix wins. The answer runs with mu_ held, so it must not
      // call Real or Answer.
      if (line.starts_with(prefix)) return answer();
    }
  }
  return reply;
}

FakeHost::FakeHost()
    : dir_("fake_host_"), pool_(std::make_unique<platform::workerpool::Pool>(1, "fake-host")) {
  fs::create_directories(Path("/sys/class/net"));
}

// The pool is closed in the destructor body, before lock_, which the reverse declaration order
// destroys ahead of pool_.
FakeHost::~FakeHost() { pool_->Close(); }

void FakeHost::AddCard(const std::string& name, const std::string& mac,
                       const std::string& operstate) {
  Write("/sys/class/net/" + name + "/address", mac + "\n");
  if (!operstate.empty()) Write("/sys/class/net/" + name + "/operstate", operstate + "\n");
}

void FakeHost::Write(const std::string& path, const std::string& content) {
  fs::create_directories(Path(path).parent_path());
  // Path appends path to the root string, so path must begin with "/"; the file is overwritten.
  std::ofstream(Path(path)) << content;
}

std::string FakeHost::Read(const std::string& path) const {
  return tests::support::ReadFile(Path(path));
}

std::shared_ptr<protocal::IService> FakeHost::Start(
    platform::Result<std::shared_ptr<protocal::IService>> (*new_service)(Host)) {
  auto service = new_service(host());
  EXPECT_TRUE(service) << service.error().Message();
  // A failure is reported without stopping the test, and nullptr is returned.
  return service ? *service : nullptr;
}

std::function<void()> FakeHost::PausePool() {
  auto release = std::make_shared<std::promise<void>>();
  std::promise<void> started;
  auto running = started.get_future();
  // The task signals that it has started, then blocks on the shared release future; waiting for
  // that start means the thread is busy by the time PausePool returns.
  pool_->Post([held = release->get_future().share(), &started] {
    started.set_value();
    held.wait();
  });
  running.wait();
  return [release] { release->set_value(); };
}

void FakeHost::SetInterfaces(std::vector<Interface> interfaces) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}

void FakeHost::SetSleep(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(mu_);
  sleep_ = std::move(sleep);
}

Host FakeHost::host() {
  // By default the host does not sleep and its clock is fixed.
  Host h{.root = dir_.path().string(),
         .runner = &runner_,
         .pool = pool_.get(),
         .lock = &lock_,
         .sleep = [](std::chrono::milliseconds) {},
         .now = &FakeHost::Now};
  std::lock_guard lock(mu_);
  // The sleep is copied here, so a later SetSleep does not reach hosts already made.
  if (sleep_) h.sleep = sleep_;
  if (interfaces_) {
    // The list is read under mu_ on each call, so a later SetInterfaces reaches this host, but
    // only if a list was set before host() ran.
    h.interfaces = [this]() -> platform::Result<std::vector<Interface>> {
      std::lock_guard lock(mu_);
      return *interfaces_;
    };
  }
  return h;
}

std::chrono::system_clock::time_point FakeHost::Now() {
  // A fixed instant, so anything stamped with the host's clock is repeatable.
  return std::chrono::system_clock::from_time_t(1727593610);
}

}  // namespace internal::network::common::testing
