/*
 * Builds the Redis pool from a configuration section. NewRedisClient decodes address, password and
 * db into redisConfig. NewRedisClientFromConfig turns those into pool options, creates the shared
 * pool and pings it twice before returning it. A failure of the first ping is logged and returned
 * unchanged, and only a failure of the second ping is wrapped with "ping redis error".
 */
#include "tools/db/redis_client.h"

#include <fmt/format.h>

#include "record/system/utils/log/log.h"

namespace tools::db {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace log = record::system::utils::log;

platform::redis::Options redisConfig::RedisOptions() const {
  platform::redis::Options o;
  o.address = Addr;
  o.password = Password;
  o.db = DB;
  return o;
}

Result<std::shared_ptr<RedisClient>> NewRedisClientFromConfig(const redisConfig& config) {
  auto client = std::make_shared<RedisClient>(config.RedisOptions());
  auto pong = client->Ping();
  if (!pong) {
    log::Errorf("{}", pong.error());
    return Fail(pong.error());
  }
  log::Infof("{}", *pong);
  if (auto again = client->Ping(); !again) {
    return Fail(Error(fmt::format("ping redis error: {}", again.error()), again.error()));
  }
  return client;
}

Result<std::shared_ptr<RedisClient>> NewRedisClient(std::string_view key,
                                                    const platform::config::Loader& loader) {
  redisConfig c;
  Error err = loader.Decode(key, {{"address", &c.Addr}, {"password", &c.Password}, {"db", &c.DB}});
  if (err) return Fail(Error(fmt::format("unmarshal config error: {}", err), err));
  return NewRedisClientFromConfig(c);
}

}  // namespace tools::db
