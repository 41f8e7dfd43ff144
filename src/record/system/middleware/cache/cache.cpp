/*
 * Keeps the cache's disabled error as one process-wide object, built on first use and never freed.
 */
#include "record/system/middleware/cache/cache.h"

namespace record::system::middleware::cache {

const platform::Error& ErrDisabled() {
  static const auto* err = new platform::Error("cache is disable, please call cache.Init() first");
  return *err;
}

}  // namespace record::system::middleware::cache
