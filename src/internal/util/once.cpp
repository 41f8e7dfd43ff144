/*
 * Runs f once through std::call_once and returns its stored error.
 */
#include "internal/util/once.h"

namespace internal::util {

platform::Error SyncOnce::Do(const std::function<platform::Error()>& f) {
  std::call_once(once_, [&] { err_ = f(); });
  return err_;
}

}  // namespace internal::util
