// Sets the process's zone (TZ) while it lives, so local-time cases mean the
// same on every machine; the zone in force before comes back at the end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/localtime.h"

namespace tests::support {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~ScopedZone() { set(old_ ? old_->c_str() : nullptr); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  static void set(const char* tz) {
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    platform::ReloadZone();
  }

  std::optional<std::string> old_;
};

}  // namespace tests::support
