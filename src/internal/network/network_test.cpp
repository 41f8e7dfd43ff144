#include "internal/network/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/network/common/testing.h"

namespace internal::network {
namespace {

using namespace std::chrono_literals;

TEST(RebootTest, ARebootAskedDuringASlowRescanRunsWithinTwoSeconds) {
  common::testing::FakeHost h;
  // A rescan waiting for DHCP addresses holds the host's pool meanwhile.
  auto release = h.PausePool();
  common::Host host = h.host();
  host.sleep = nullptr;  // the second before the reboot is a real one
  const Network net(host);
  const auto asked = std::chrono::steady_clock::now();
  net.RebootLater();
  auto rebooted = [&] {
    auto lines = h.runner().Lines();
    return std::ranges::find(lines, "reboot now") != lines.end();
  };
  while (!rebooted() && std::chrono::steady_clock::now() - asked < 2s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(rebooted());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
  release();
}

}  // namespace
}  // namespace internal::network
