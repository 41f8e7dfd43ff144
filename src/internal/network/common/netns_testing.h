// Real route commands in a test: the test binary moves itself into network
// and mount namespaces of its own before main, and each test gets a veth
// pair (vq0 10.0.0.2/24, vq1) as the pretend host's cards, with the
// namespace's own sysfs behind the pretend root's /sys. Nothing reaches the
// machine's own network.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/network/common/testing.h"

namespace internal::network::common::testing {

// Moves the process into network and mount namespaces of its own, its
// mounts kept private; "" when done, else why not. Call it from a global of
// the test file: it must run while the process has one thread.
std::string IsolateNetwork();

// A shell line run for real; a failure fails the test. Its output.
std::string Sh(const std::string& line);

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the route script the test wrote runnable, and lets the routing
  // tool (as a shell line or a program), the script and the reads run for
  // real; nothing else does.
  void RunRoutesForReal();
  std::string Kernel() { return Sh("route -n"); }
  std::string KernelDefault() { return Sh("route -n | grep '^0.0.0.0' | awk '{print $2}'"); }

  // On a host whose script and kernel route through 10.0.0.1, requests
  // whose default gateway must stay out of the script (one the kernel
  // refuses, with a route list and without, one whose type is not "gw"),
  // each in turn: the script's default line
  // stays as it was, and ten views afterwards (a construction and its
  // overview each) leave the kernel's default route in place and delete
  // none.
  using ServiceMaker = platform::Result<std::shared_ptr<protocal::IService>> (*)(Host);
  void ExpectTheDefaultRouteKept(ServiceMaker new_service);

  // vq0 moves from 10.0.0.2/24 (default route and script through 10.0.0.1)
  // to 10.1.0.2/24 with its gateway 10.1.0.1, which the back end's restart
  // (the command line that starts with restart) applies for real, with or
  // without a default route through 10.1.0.1, or 3 s after it returned.
  // Whether the route default comes with a route list or without one, the
  // change is applied, the kernel routes by 10.1.0.1 and the script's
  // default line names it; a route default that disagrees with the card's
  // gateway refuses the change, which then changes nothing. Either way ten
  // views afterwards delete no default route and leave one.
  void ExpectTheMoveRecorded(ServiceMaker new_service, const std::string& restart);

  // A default route on each card (vq1 10.1.0.2/24 with metric 100), the
  // script naming vq1's gateway: ten views run no route command.
  void ExpectNoRouteCommandWithTwoDefaultRoutes(ServiceMaker new_service);

  // The kernel's one default route has metric 100 and goes through the
  // script's gateway: ten views add none beside it.
  void ExpectOneDefaultRouteOfAnyMetric(ServiceMaker new_service);

  FakeHost h_;
};

}  // namespace internal::network::common::testing
