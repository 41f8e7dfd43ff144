/*
 * Gives tests the Redis server settings and key-level helpers. Each setting comes from the
 * environment, then from a name=value file, then from a built-in fallback, and ServerHostPort
 * splits the resulting address. DeleteKeys and ValuesUnder walk every key under a prefix with
 * SCAN, one batch of keys per reply.
 */
#include "platform/redis/testing.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "platform/random/random.h"

namespace platform::redis::testing {

namespace {

// Returns the text after the first matching "name=" line, or "" when no line matches or the file
// cannot be opened. The '=' check right after the name keeps a longer name from matching: for name
// "A", the line "AB=c" is skipped and "A=b" gives "b".
std::string FromEnvFile(std::string_view name) {
  std::ifstream in("/run/quarn-test-services.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
  }
  return "";
}

std::string Setting(const char* name, std::string_view fallback) {
  // A variable that is set but empty counts as unset and falls through to the file. An empty value
  // in the file falls through to the fallback.
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  std::string v = FromEnvFile(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

Options ServerOptions() {
  Options o;
  o.address = Setting("QUARN_REDIS_ADDRESS", "127.0.0.1:6379");
  o.password = Setting("QUARN_REDIS_PASSWORD", "quarn_test");
  return o;
}

std::pair<std::string, int> ServerHostPort() {
  const std::string address = ServerOptions().address;
  // The last colon splits host from port, so "db:6380" gives {"db", 6380}. An address with no
  // colon is all host, with the default port.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, 6379};
  return {address.substr(0, colon), std::atoi(address.c_str() + colon + 1)};
}

std::string UniquePrefix(std::string_view tag) {
  return fmt::format("test:{}:{}:", tag, random::Hex(8).value());
}

void DeleteKeys(Pool& pool, std::string_view prefix) {
  // SCAN starts and ends at cursor "0", and each reply is [next cursor, keys]. A failed or
  // malformed reply ends the walk early.
  std::string cursor = "0";
  // Glob characters in a prefix would widen the match; ours never hold any.
  const std::string match = std::string(prefix) + "*";
  do {
    auto r = pool.Do({"SCAN", cursor, "MATCH", match, "COUNT", "1000"});
    if (!r || r->elements.size() != 2) return;
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) (void)pool.Del(k.str);
  } while (cursor != "0");
}

std::vector<std::pair<std::string, std::string>> ValuesUnder(Pool& pool, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string cursor = "0";
  const std::string match = std::string(prefix) + "*";
  do {
    auto r = pool.Do({"SCAN", cursor, "MATCH", match, "COUNT", "1000"});
    if (!r || r->elements.size() != 2) return out;
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) {
      auto type = pool.Do({"TYPE", k.str});
      if (!type) continue;
      const std::string& t = type->str;
      // v starts as a failure, so a type not listed here is skipped at the check below. That
      // includes "none", for a key removed after SCAN listed it.
      Result<Reply> v = Fail("no such type");
      if (t == "string") {
        v = pool.Do({"GET", k.str});
      } else if (t == "hash") {
        v = pool.Do({"HGETALL", k.str});
      } else if (t == "list") {
        v = pool.Do({"LRANGE", k.str, "0", "-1"});
      } else if (t == "set") {
        v = pool.Do({"SMEMBERS", k.str});
      } else if (t == "zset") {
        v = pool.Do({"ZRANGE", k.str, "0", "-1"});
      }
      if (!v) continue;
      // A string reply has no elements, so its own text is taken. An array reply gives one pair
      // per element, and HGETALL's field and value arrive as two separate pairs.
      if (v->elements.empty() && !v->IsNil()) out.emplace_back(k.str, v->str);
      for (const auto& e : v->elements) out.emplace_back(k.str, e.str);
    }
  } while (cursor != "0");
  return out;
}

}  // namespace platform::redis::testing
