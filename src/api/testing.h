// Stand-ins for the data layer in tests and benchmarks of the web server:
// sessions in the real Redis, audit rows in memory.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/web_server.h"
#include "platform/redis/redis.h"

namespace api::testing {

// A session user with the fields the guards look at.
internal::protocol::SiteLoginResponseUser User(int64_t id, std::string name, std::string privileges,
                                               std::string basic_token = "");

// Sessions as the data layer keeps them: the user's JSON under
// "user:token:" + token, one hour of lifetime.
class RedisSessionStore : public SessionStore {
 public:
  explicit RedisSessionStore(std::shared_ptr<platform::redis::Pool> pool)
      : pool_(std::move(pool)) {}

  platform::Result<internal::protocol::SiteLoginResponseUser> GetUserByToken(
      const std::string& token) override;
  platform::Error AddTokenExpiredTime(const std::string& token) override;

  // Writes a session, as a login would.
  platform::Error Put(const std::string& token,
                      const internal::protocol::SiteLoginResponseUser& user,
                      std::chrono::seconds ttl = std::chrono::hours(1));

 private:
  std::shared_ptr<platform::redis::Pool> pool_;
};

class MemoryAuditSink : public AuditSink {
 public:
  platform::Error SaveLog(const AuditRow& row) override;
  std::vector<AuditRow> Rows() const;
  // The next saves fail with this error while it is set.
  void FailWith(platform::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<AuditRow> rows_;
  platform::Error fail_;
};

}  // namespace api::testing
