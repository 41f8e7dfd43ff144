// Helpers for tests that talk to the test Redis server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/redis/redis.h"

namespace platform::redis::testing {

// The test server: QUARN_REDIS_ADDRESS and QUARN_REDIS_PASSWORD from the
// environment, else from /run/quarn-test-services.env, else 127.0.0.1:6379
// with the password quarn_test.
Options ServerOptions();

// The host and port of ServerOptions()'s address: where a proxy of the test's own in front
// of the server forwards to.
std::pair<std::string, int> ServerHostPort();

// A key prefix that no other test run uses, "test:<tag>:<random>:", so tests
// can share one server and run in parallel.
std::string UniquePrefix(std::string_view tag);

// Removes every key that starts with prefix.
void DeleteKeys(Pool& pool, std::string_view prefix);

// Every key that starts with prefix (empty: every key of the database) with each text it
// holds: a string's value, a hash's fields and values, the members of a list, set or
// sorted set. A key that goes while it is read is left out.
std::vector<std::pair<std::string, std::string>> ValuesUnder(Pool& pool, std::string_view prefix);

}  // namespace platform::redis::testing
