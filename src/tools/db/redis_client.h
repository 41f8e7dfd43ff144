// The Redis client of the server: one thread-safe pool (platform::redis),
// opened once at start from a configuration section and held for the life of
// the process. A missing key reads as the error "redis: nil"
// (platform::redis::ErrNil()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/error.h"
#include "platform/redis/redis.h"

namespace tools::db {

// The Redis section; keys in any letter case, no defaults. The task service
// reads the same three keys for its own connection.
struct redisConfig {
  std::string Addr{};      // address: "host:port"; "" is port 6379 on the local host
  std::string Password{};  // password: "" sends none
  int32_t DB = 0;          // db

  // Exactly these three; time-outs and pool size are the pool's defaults.
  platform::redis::Options RedisOptions() const;
};

using RedisClient = platform::redis::Pool;

// Reads the section named key and pings the server twice: the first failure
// is logged at error level and returned as it stands, the reply is logged at
// info level; the second ping fails as "ping redis error: %v". A section that
// cannot be decoded: "unmarshal config error: %v".
platform::Result<std::shared_ptr<RedisClient>> NewRedisClient(
    std::string_view key, const platform::config::Loader& loader = platform::config::Global());

// NewRedisClient from a section already read.
platform::Result<std::shared_ptr<RedisClient>> NewRedisClientFromConfig(const redisConfig& config);

}  // namespace tools::db
