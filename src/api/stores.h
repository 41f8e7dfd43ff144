// The session store and the audit sink of the web server, over the Dao.
#pragma once

#include <memory>
#include <string>

#include "api/web_server.h"

namespace internal::dao {
class Dao;
}

namespace api {

// Sessions under "user:token:" + token in the Dao's Redis; a missing key is
// the Dao's "redis: nil".
class DaoSessionStore : public SessionStore {
 public:
  explicit DaoSessionStore(std::shared_ptr<internal::dao::Dao> dao) : dao_(std::move(dao)) {}

  platform::Result<internal::protocol::SiteLoginResponseUser> GetUserByToken(
      const std::string& token) override;
  platform::Error AddTokenExpiredTime(const std::string& token) override;

 private:
  std::shared_ptr<internal::dao::Dao> dao_;
};

// Audit rows into "audit_logs".
class DaoAuditSink : public AuditSink {
 public:
  explicit DaoAuditSink(std::shared_ptr<internal::dao::Dao> dao) : dao_(std::move(dao)) {}

  platform::Error SaveLog(const AuditRow& row) override;

 private:
  std::shared_ptr<internal::dao::Dao> dao_;
};

}  // namespace api
