/*
 * Implements the login-token table as a map guarded by a mutex, with an atomic count beside it so
 * number() reads without locking. Init builds the process-wide table once, starts its cleaner
 * thread and only then publishes it through an atomic pointer.
 */
#include "record/system/middleware/auth/auth.h"

#include <thread>

namespace record::system::middleware::auth {

namespace {

std::atomic<loginUsers*> g_users{nullptr};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::pair<UserUnique, bool> loginUsers::del(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return {"", false};
  UserUnique key = std::move(it->second.key);
  tokens_.erase(it);
  // The count moves only when an entry really leaves or enters the map, so it stays equal to the
  // map's size.
  number_.fetch_sub(1);
  return {std::move(key), true};
}

void loginUsers::sweep(int64_t now) {
  std::lock_guard lock(mu_);
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second.expire >= now) return;
    it = tokens_.erase(it);
    number_.fetch_sub(1);
  }
}

void loginUsers::put(const std::string& token, loginData data) {
  std::lock_guard lock(mu_);
  // insert_or_assign reports true only for a new key; replacing a token's entry leaves the count
  // unchanged.
  if (tokens_.insert_or_assign(token, std::move(data)).second) number_.fetch_add(1);
}

void loginUsers::startCleaner(std::chrono::milliseconds interval) {
  cleaners_.fetch_add(1);
  // The detached thread holds only this pointer, so the table has to stay alive for the rest of
  // the process.
  std::thread([this, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      sweep(UnixNow());
    }
  }).detach();
}

void Init(std::chrono::milliseconds clean_interval) {
  static std::once_flag once;
  std::call_once(once, [clean_interval] {
    // Never destroyed: the cleaner runs until the process ends.
    auto* users = new loginUsers();
    users->startCleaner(clean_interval);
    // The pointer is stored after the cleaner has started, so Users() never returns a table
    // without one.
    g_users.store(users);
  });
}

void SetTokenLen(int n) {
  if (loginUsers* users = g_users.load()) users->SetTokenLen(n);
}

loginUsers* Users() { return g_users.load(); }

}  // namespace record::system::middleware::auth
