/*
 * Tests the table's count on missing and repeated deletions, and the sweep stopping at the first
 * live entry in key order. Also checks that calling Init twice gives one shared table whose
 * cleaner removes expired entries.
 */
#include "record/system/middleware/auth/auth.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace record::system::middleware::auth {
namespace {

using namespace std::chrono_literals;

loginData Entry(int64_t expire, std::string key) {
  loginData d;
  d.expire = expire;
  d.key = std::move(key);
  return d;
}

TEST(LoginUsersTest, DeletingAMissingTokenLeavesTheCount) {
  loginUsers users;
  users.put("t1", Entry(100, "alice"));
  EXPECT_EQ(users.del("nope"), std::make_pair(UserUnique(""), false));
  EXPECT_EQ(users.number(), 1);
  EXPECT_EQ(users.del("t1"), std::make_pair(UserUnique("alice"), true));
  EXPECT_EQ(users.number(), 0);
  EXPECT_EQ(users.del("t1").second, false);
  EXPECT_EQ(users.number(), 0);
}

TEST(LoginUsersTest, ASweepStopsAtTheFirstEntryNotYetExpired) {
  loginUsers users;
  users.put("a", Entry(10, "u1"));
  users.put("b", Entry(20, "u2"));  // expiring exactly now still counts as alive
  users.put("c", Entry(10, "u3"));
  // At now 20, "a" (10) is swept and "b" (20) is not expired, so "b" ends the pass. "c" (10) stays
  // although it has expired, giving a count of 2.
  users.sweep(20);
  EXPECT_EQ(users.number(), 2);
  EXPECT_FALSE(users.del("a").second);
  EXPECT_TRUE(users.del("b").second);
  // With "b" deleted, the next pass reaches "c" and removes it, leaving 0.
  users.sweep(20);
  EXPECT_EQ(users.number(), 0);
}

TEST(LoginUsersTest, InitTwiceStartsOneCleanerThatSweeps) {
  Init(20ms);
  Init(20ms);
  loginUsers* users = Users();
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->cleaners(), 1);
  SetTokenLen(32);
  EXPECT_EQ(users->tokenLen(), 32);
  // Expire 1 is long past, so the cleaner's first pass after 20 ms removes the entry.
  users->put("gone", Entry(1, "bob"));
  tests::support::WaitUntil([&] { return users->number() == 0; }, 5s);
  EXPECT_EQ(users->number(), 0);
}

}  // namespace
}  // namespace record::system::middleware::auth
