// A once-guard that keeps the error of the one run.
#pragma once

#include <functional>
#include <mutex>

#include "platform/error.h"

namespace internal::util {

class SyncOnce {
 public:
  SyncOnce() = default;
  SyncOnce(const SyncOnce&) = delete;
  SyncOnce& operator=(const SyncOnce&) = delete;

  // Runs f on the first call only and returns its error then and on every
  // later call. Calls made while f runs wait for it. If f throws, the
  // exception passes through and the next call runs its f.
  platform::Error Do(const std::function<platform::Error()>& f);

 private:
  std::once_flag once_;
  platform::Error err_;
};

// A fresh guard.
inline SyncOnce NewOnce() { return SyncOnce(); }

}  // namespace internal::util
