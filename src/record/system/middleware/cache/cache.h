// The settings of the framework's in-memory cache. This server never
// switches the cache on, so only its settings record and its error exist.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace record::system::middleware::cache {

// An item type: one list of the cache.
using Type = int;

struct ConfigItem {
  Type ItemType = 0;
  std::string ItemName;
  int Max = 0;
  std::chrono::nanoseconds Expire{0};
};

struct Config {
  int DefaultMax = 0;
  std::chrono::nanoseconds DefaultExpire{0};
  std::vector<ConfigItem> Items;
};

// "cache is disable, please call cache.Init() first".
const platform::Error& ErrDisabled();

}  // namespace record::system::middleware::cache
