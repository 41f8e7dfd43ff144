// A session in the test Redis as a login leaves it, for the whole-binary tests that call the
// web API as a logged-in user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/redis/redis.h"

namespace tests::e2e {

class Session {
 public:
  // A user of that id and privilege list, under a token of its own (tagged with what);
  // Ok() tells whether it was stored.
  Session(std::string_view what, int64_t user_id, std::string privileges = "9008");
  // Removes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Token() const { return token_; }

 private:
  platform::redis::Pool redis_;
  std::string token_;
  bool ok_ = false;
};

}  // namespace tests::e2e
