// Stand-ins for the data layer in tests and benchmarks of the web server:
// sessions in the real Redis, audit rows in memory.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  mutable std::mutex mu_;  // guards rows_ and fail_
  std::vector<AuditRow> rows_;
  platform::Error fail_;
};

// A WebServer on 127.0.0.1 and a free port, serving on a thread of its own
// until destroyed. The options' address is replaced.
class ServingWebServer {
 public:
  ServingWebServer(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit,
                   std::shared_ptr<internal::helper::Helper> helper, WebServer::Options options);
  ~ServingWebServer();
  ServingWebServer(const ServingWebServer&) = delete;
  ServingWebServer& operator=(const ServingWebServer&) = delete;

  // Init and Bind both worked.
  bool ok() const { return ok_; }
  int port() const { return server_.Port(); }

 private:
  static WebServer::Options local(WebServer::Options options);

  WebServer server_;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace api::testing
