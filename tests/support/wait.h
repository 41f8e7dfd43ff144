// Polling for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace tests::support {

// True as soon as pred holds; false when it still does not at the deadline.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tests::support
