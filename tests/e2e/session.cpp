/*
 * Stores a site login user as JSON under "user:token:" plus a per-instance token in the test Redis
 * with a one-hour expiry, as a login would, and the destructor deletes that key. Ok reports
 * whether SET returned a reply.
 */
#include "tests/e2e/session.h"

#include <utility>

#include "internal/protocol/protocol.h"
#include "platform/redis/testing.h"

namespace tests::e2e {

Session::Session(std::string_view what, int64_t user_id, std::string privileges)
    : redis_(platform::redis::testing::ServerOptions()),
      token_(platform::redis::testing::UniquePrefix(what) + "admin") {
  internal::protocol::SiteLoginResponseUser user;
  user.ID = user_id;
  user.PrivilegeList = std::move(privileges);
  user.Name = "管理员";
  ok_ = redis_.Do({"SET", "user:token:" + token_, internal::protocol::ToJSON(user), "EX", "3600"})
            .has_value();
}

Session::~Session() { (void)redis_.Do({"DEL", "user:token:" + token_}); }

}  // namespace tests::e2e
