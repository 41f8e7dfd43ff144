// The framework's login-token table: tokens of logged-in users with their
// records, swept of expired entries every 30 s by a cleaner of its own.
//
// The runner makes it when its settings switch login tokens on. This server
// keeps its sessions in Redis, so the table stays empty here and the
// cleaner finds nothing.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace record::system::middleware::auth {

// A privilege code, such as "9008".
using PriValue = std::string;
// The key of a user.
using UserUnique = std::string;

// One entry of the table.
struct loginData {
  std::any data;       // the user's record
  int64_t expire = 0;  // Unix seconds
  UserUnique key;
  std::shared_ptr<const std::string> token;
};

class loginUsers {
 public:
  static constexpr int64_t LoginExpire = 3600;  // seconds

  // Removes the token's entry: its user key and true, or "" and false when
  // the token is not in the table.
  std::pair<UserUnique, bool> del(const std::string& token);

  // One pass of the cleaner at now (Unix seconds): entries are visited in
  // the map's own order and removed while expired; the first entry that is
  // not (expire at or after now) ends the pass, and expired entries after it
  // wait for a later one.
  void sweep(int64_t now);

  // Puts an entry in; the table is otherwise filled by nobody in this server.
  void put(const std::string& token, loginData data);

  int64_t number() const { return number_.load(); }
  int tokenLen() const { return token_len_.load(); }
  void SetTokenLen(int n) { token_len_.store(n); }
  // Cleaners started for this table.
  int cleaners() const { return cleaners_.load(); }

  // Starts a task that sweeps every interval, for the life of the process.
  void startCleaner(std::chrono::milliseconds interval);

 private:
  mutable std::mutex mu_;  // guards tokens_
  // In token order; the sweep relies on no particular order.
  std::map<std::string, loginData> tokens_;
  std::atomic<int64_t> number_{0};
  std::atomic<int> token_len_{0};
  std::atomic<int> cleaners_{0};
};

// Makes the process-wide table and starts its cleaner, once; later calls
// do nothing.
void Init(std::chrono::milliseconds clean_interval = std::chrono::seconds(30));
// The token length of the process-wide table (Init first).
void SetTokenLen(int n);
// The process-wide table, or null before Init.
loginUsers* Users();

}  // namespace record::system::middleware::auth
