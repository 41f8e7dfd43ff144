// Collects the process-wide logger's lines while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace tests::support {

// The sink is process-wide: a second capture replaces the first. Destroying either one clears the
// sink and sets the level to info, whatever the level was before.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetSink([this](std::string_view line) {
      // Lines can arrive from any logging thread, hence the lock.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    platform::log::SetSink(nullptr);
    platform::log::SetLevel(platform::log::Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy, so the caller can read it while logging goes on.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line holds text.
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace tests::support
