/*
 * Sets up session and audit stores plus a running server for web-server tests. RedisSessionStore
 * keeps each session user as JSON in Redis under the key that GetUserToken builds from the token.
 * MemoryAuditSink keeps audit rows in a vector under a mutex, and can be made to refuse saves.
 * ServingWebServer sets the WebServer to loopback and a free port, initialises and binds it on
 * construction, serves on its own thread, and stops it on destruction.
 */
#include "api/testing.h"

#include "internal/constants/constants.h"

namespace api::testing {

using internal::protocol::SiteLoginResponseUser;

SiteLoginResponseUser User(int64_t id, std::string name, std::string privileges,
                           std::string basic_token) {
  SiteLoginResponseUser u;
  u.ID = id;
  u.Name = std::move(name);
  u.PrivilegeList = std::move(privileges);
  u.BasicToken = std::move(basic_token);
  return u;
}

platform::Result<SiteLoginResponseUser> RedisSessionStore::GetUserByToken(
    const std::string& token) {
  auto text = pool_->Get(internal::constants::GetUserToken(token));
  // The pool's error passes through unchanged, so CheckLogin can tell a missing key (ErrNil) from
  // a failing store.
  if (!text) return platform::Fail(text.error());
  SiteLoginResponseUser user;
  if (platform::Error err = internal::protocol::FromJSON(*text, &user)) return platform::Fail(err);
  return user;
}

platform::Error RedisSessionStore::AddTokenExpiredTime(const std::string& token) {
  auto r = pool_->Expire(internal::constants::GetUserToken(token), std::chrono::hours(1));
  return r ? platform::Error() : r.error();
}

platform::Error RedisSessionStore::Put(const std::string& token, const SiteLoginResponseUser& user,
                                       std::chrono::seconds ttl) {
  return pool_->Set(internal::constants::GetUserToken(token), internal::protocol::ToJSON(user),
                    ttl);
}

platform::Error MemoryAuditSink::SaveLog(const AuditRow& row) {
  std::lock_guard lock(mu_);
  // While an error is set, rows are dropped rather than kept, so a test can see how the audit step
  // handles a failed save.
  if (fail_) return fail_;
  rows_.push_back(row);
  return {};
}

std::vector<AuditRow> MemoryAuditSink::Rows() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the test can read it while the serving thread still
  // saves.
  return rows_;
}

void MemoryAuditSink::FailWith(platform::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

WebServer::Options ServingWebServer::local(WebServer::Options options) {
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; port() reports the one bound.
  options.port = 0;
  return options;
}

ServingWebServer::ServingWebServer(std::shared_ptr<SessionStore> sessions,
                                   std::shared_ptr<AuditSink> audit,
                                   std::shared_ptr<internal::helper::Helper> helper,
                                   WebServer::Options options)
    : server_(std::move(sessions), std::move(audit), std::move(helper), local(std::move(options))) {
  // Bind returns an error value, so its negation means success; the thread starts only when both
  // steps worked.
  ok_ = server_.Init() && !server_.Bind();
  if (ok_) thread_ = std::thread([this] { server_.Serve(); });
}

ServingWebServer::~ServingWebServer() {
  // Serve returns only after Stop, so Stop must come before the join. When the thread never
  // started, it is not joinable and the join is skipped.
  server_.Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace api::testing
