/*
 * Runs the pool against a live server from the testing helpers, checking how replies and errors
 * come back, binary keys and values, lifetimes, pooling under many threads, reconnection after a
 * killed connection, connect failures, database selection, transactions, plain pipelines, scripts
 * and blocking time-outs. Each test gets a fresh fixture whose pool uses the shared server options
 * and a unique key prefix, and whose destructor deletes the keys under that prefix in the default
 * database. Tests needing other settings build their own Pool from modified options.
 */
#include "platform/redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/redis/testing.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;

// Each test works under its own prefix on the shared server and removes its
// keys afterwards.
class RedisTest : public ::testing::Test {
 protected:
  RedisTest() : pool_(testing::ServerOptions()), prefix_(testing::UniquePrefix("redis")) {}
  // The destructor also runs after a failed assertion, so keys are removed even then.
  ~RedisTest() override { testing::DeleteKeys(pool_, prefix_); }

  std::string Key(std::string_view name) const { return prefix_ + std::string(name); }

  static Options WithPoolSize(int n) {
    Options o = testing::ServerOptions();
    o.pool_size = n;
    return o;
  }

  Pool pool_;
  const std::string prefix_;
};

TEST_F(RedisTest, MissingValueIsTheNilSentinel) {
  auto got = pool_.Get(Key("missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "redis: nil");
  EXPECT_TRUE(got.error().Is(ErrNil()));
  // A wrapped error still matches the sentinel, so callers can add context without losing the
  // check.
  EXPECT_TRUE(Error::Wrap("session: ", got.error()).Is(ErrNil()));

  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Error("redis: nil").Is(ErrNil()));

  // A missing key with a lifetime query is nil too.
  auto ttl = pool_.TTL(Key("missing"));
  ASSERT_FALSE(ttl);
  EXPECT_TRUE(ttl.error().Is(ErrNil()));
}

TEST_F(RedisTest, RepliesConvertByType) {
  // Two elements, for the LRANGE case below.
  ASSERT_TRUE(pool_.Do({"RPUSH", Key("list"), "a", "b"}));
  struct Case {
    std::vector<std::string> cmd;
    Reply::Type type;
    std::string str;
    int64_t integer;
    size_t elements;
  };
  // INCR on a missing key starts from 0, giving 1.
  const Case cases[] = {
      {{"SET", Key("s"), "v"}, Reply::Type::kStatus, "OK", 0, 0},
      {{"GET", Key("s")}, Reply::Type::kString, "v", 0, 0},
      {{"INCR", Key("n")}, Reply::Type::kInteger, "", 1, 0},
      {{"GET", Key("none")}, Reply::Type::kNil, "", 0, 0},
      {{"LRANGE", Key("list"), "0", "-1"}, Reply::Type::kArray, "", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd[0]);
    auto r = pool_.Do(c.cmd);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->str, c.str);
    EXPECT_EQ(r->integer, c.integer);
    EXPECT_EQ(r->elements.size(), c.elements);
  }

  // GET returns numbers as strings; Int reads them.
  auto n = pool_.Do({"GET", Key("n")});
  ASSERT_TRUE(n);
  // The "1" stored by INCR comes back from GET as a string.
  EXPECT_EQ(n->Int().value_or(-1), 1);
  // "v" is not a number, so Int fails.
  EXPECT_FALSE(pool_.Do({"GET", Key("s")})->Int());

  // An error reply is the server's own text, and the connection stays usable.
  auto wrong = pool_.Do({"INCR", Key("list")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_TRUE(pool_.Ping());
}

TEST_F(RedisTest, KeysAndValuesAreBinarySafe) {
  std::string all_bytes;
  // Every byte value 0 to 255 once.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::string values[] = {
      std::string("nul\0inside", 10),
      "*3\r\n$3\r\nDEL\r\n",  // looks like protocol: must stay a value
      all_bytes,
      "",
  };
  for (const auto& v : values) {
    // Each key contains CR, LF and NUL plus up to eight bytes of its value, so the keys differ and
    // are themselves binary; the empty value adds nothing.
    const std::string key = Key(std::string("k \r\n\0", 5) + v.substr(0, 8));
    // Set returns an Error that tests false on success.
    ASSERT_FALSE(pool_.Set(key, v));
    auto got = pool_.Get(key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, v);
  }
}

TEST_F(RedisTest, LifetimesOnSetAndExpire) {
  ASSERT_FALSE(pool_.Set(Key("ttl"), "v", 1500ms));
  auto ttl = pool_.TTL(Key("ttl"));
  ASSERT_TRUE(ttl);
  ASSERT_TRUE(ttl->has_value());
  // The remaining lifetime lies in (0, 1500 ms].
  EXPECT_GT(**ttl, 0ms);
  EXPECT_LE(**ttl, 1500ms);

  // Without a lifetime the key stays, and a later Set drops an earlier lifetime.
  ASSERT_FALSE(pool_.Set(Key("ttl"), "v"));
  EXPECT_EQ(pool_.TTL(Key("ttl")).value(), std::nullopt);

  EXPECT_EQ(pool_.Expire(Key("ttl"), 1h).value_or(false), true);
  // One hour minus the time taken, so above 59 minutes.
  EXPECT_GT(pool_.TTL(Key("ttl")).value().value_or(0ms), 59min);
  // Expire of a missing key creates nothing.
  EXPECT_EQ(pool_.Expire(Key("none"), 1h).value_or(true), false);
  EXPECT_TRUE(pool_.Get(Key("none")).error().Is(ErrNil()));

  // 200 ms of sleep is a wide margin past a 50 ms lifetime.
  ASSERT_FALSE(pool_.Set(Key("short"), "v", 50ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pool_.Get(Key("short")).error().Is(ErrNil()));

  // The first Del removes one key, the second finds none.
  EXPECT_EQ(pool_.Del(Key("ttl")).value_or(-1), 1);
  EXPECT_EQ(pool_.Del(Key("ttl")).value_or(-1), 0);
}

TEST_F(RedisTest, SmallPoolServesManyThreads) {
  // 32 threads share four connections, so most calls wait inside Acquire; a failure means a wait
  // ran out.
  Pool small(WithPoolSize(4));
  constexpr int kThreads = 32, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!small.Do({"INCR", Key("counter")})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 32 × 100 = 3200 increments, none lost.
  EXPECT_EQ(pool_.Get(Key("counter")).value_or(""), std::to_string(kThreads * kEach));
}

TEST_F(RedisTest, KilledConnectionIsReplacedWithoutLosingACommand) {
  Pool one(WithPoolSize(1));
  auto first = one.Do({"CLIENT", "ID"});
  ASSERT_TRUE(first) << first.error().Message();

  // The kill is sent from the fixture's pool, so the one-connection pool's idle connection is
  // closed under it.
  auto killed = pool_.Do({"CLIENT", "KILL", "ID", std::to_string(first->integer)});
  ASSERT_TRUE(killed) << killed.error().Message();
  // One client was killed.
  ASSERT_EQ(killed->integer, 1);

  // INCR is not idempotent: exactly one run shows it was neither lost nor repeated.
  auto n = one.Do({"INCR", Key("after-kill")});
  ASSERT_TRUE(n) << n.error().Message();
  // The killed connection was used less than a second ago, so Alive skips its peek; INCR fails on
  // the wire, not by time-out, on a connection taken from idle, so With retries it once on a new
  // dial.
  EXPECT_EQ(n->integer, 1);
  auto second = one.Do({"CLIENT", "ID"});
  ASSERT_TRUE(second);
  // A new server-side client id shows the connection was replaced.
  EXPECT_NE(second->integer, first->integer);
}

TEST_F(RedisTest, ConnectFailuresAreErrorsWithoutThePassword) {
  const Options base = testing::ServerOptions();
  struct Case {
    std::string name;
    std::string address;
    std::string password;
    std::string want_prefix;
  };
  // The server rejects a wrong password and the lack of one, nothing listens on port 1, and "http"
  // fails in the parser before any dial.
  const Case cases[] = {
      {"wrong password", base.address, "not-the-password-x9", "WRONGPASS"},
      {"no password", base.address, "", "NOAUTH"},
      {"nothing listens", "127.0.0.1:1", base.password, "redis: connect 127.0.0.1:1: "},
      {"bad port", "127.0.0.1:http", base.password, "redis: bad port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = base;
    o.address = c.address;
    o.password = c.password;
    // Bounds the connect to port 1 to two seconds.
    o.connect_timeout = 2s;
    Pool p(o);
    auto r = p.Ping();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
    if (!c.password.empty()) {
      // No error text may contain the password that was sent.
      EXPECT_EQ(r.error().Message().find(c.password), std::string::npos);
    }
  }
}

TEST_F(RedisTest, EmptyAddressIsTheLocalDefaultPort) {
  Options o = testing::ServerOptions();
  if (o.address != "127.0.0.1:6379") GTEST_SKIP() << "test server is not on the default port";
  o.address = "";
  Pool p(o);
  auto r = p.Ping();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "PONG");
}

TEST_F(RedisTest, DatabaseNumberIsSelected) {
  Options o = testing::ServerOptions();
  o.db = 3;
  Pool db3(o);
  ASSERT_FALSE(db3.Set(Key("db"), "three"));
  EXPECT_EQ(db3.Get(Key("db")).value_or(""), "three");
  // The default pool uses database 0 and does not see the key.
  EXPECT_TRUE(pool_.Get(Key("db")).error().Is(ErrNil()));
  // The fixture cleans only its own pool's database, so database 3 is cleaned here.
  testing::DeleteKeys(db3, prefix_);
}

TEST_F(RedisTest, TransactionPipeline) {
  auto r = pool_.TxPipelined([&](Pipeline& p) {
    p.Set(Key("tx"), "v", 1h);
    p.Do({"INCR", Key("tx-n")});
    p.Expire(Key("tx-n"), 1h);
    return Error();
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].str, "OK");
  // INCR of a new key gives 1, and PEXPIRE on an existing key gives 1.
  EXPECT_EQ((*r)[1].integer, 1);
  EXPECT_EQ((*r)[2].integer, 1);
  EXPECT_GT(pool_.TTL(Key("tx-n")).value().value_or(0ms), 59min);

  // A failed preparation sends nothing.
  auto dropped = pool_.TxPipelined([&](Pipeline& p) {
    p.Set(Key("never"), "v", 0ms);
    return Error("queue unreachable");
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), "queue unreachable");
  EXPECT_TRUE(pool_.Get(Key("never")).error().Is(ErrNil()));

  // A command failing inside the transaction is the result; the others ran.
  auto failed = pool_.TxPipelined([&](Pipeline& p) {
    // INCR on "v" is queued but fails at EXEC, so it is not an abort and the Set after it still
    // runs.
    p.Do({"INCR", Key("tx")});
    p.Set(Key("tx-after"), "w", 0ms);
    return Error();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(pool_.Get(Key("tx-after")).value_or(""), "w");

  // A command the server refuses to queue aborts the whole transaction.
  auto aborted = pool_.TxPipelined([&](Pipeline& p) {
    p.Set(Key("tx-aborted"), "v", 0ms);
    // GET without a key is refused while queuing, so the server aborts EXEC and the Set is not
    // applied either.
    p.Do({"GET"});
    return Error();
  });
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Message().starts_with("EXECABORT")) << aborted.error().Message();
  EXPECT_TRUE(pool_.Get(Key("tx-aborted")).error().Is(ErrNil()));
  // The connection is still in step after the abort.
  EXPECT_TRUE(pool_.Ping());
}

TEST_F(RedisTest, PlainPipelineRunsEachCommandOnItsOwn) {
  Pipeline p;
  p.Set(Key("pl-a"), "1", 1h);
  p.Set(Key("pl-text"), "x", 1h);
  p.Do({"INCR", Key("pl-text")});  // refused; the rest still runs
  p.Do({"MGET", Key("pl-a"), Key("pl-missing"), Key("pl-text")});
  auto r = pool_.Pipelined(p);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].str, "OK");
  // The error reply keeps its place in the result, at index 2.
  EXPECT_EQ((*r)[2].type, Reply::Type::kError);
  EXPECT_EQ((*r)[2].str, "ERR value is not an integer or out of range");
  const auto& got = (*r)[3].elements;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].str, "1");
  // The missing key is a nil element within the MGET array.
  EXPECT_TRUE(got[1].IsNil());
  EXPECT_EQ(got[2].str, "x");
  EXPECT_GT(pool_.TTL(Key("pl-a")).value().value_or(0ms), 59min);
  // The connection is still in step.
  EXPECT_EQ(pool_.Get(Key("pl-a")).value_or(""), "1");
  EXPECT_TRUE(pool_.Pipelined(Pipeline()).value().empty());
}

TEST_F(RedisTest, EvalSendsTheSourceOnlyWhenTheServerLacksIt) {
  // A source no server has seen: the first EVALSHA must fall back to EVAL.
  const Script script("-- " + prefix_ +
                      "\nredis.call('SET', KEYS[1], ARGV[1]) return {ARGV[1], #ARGV[1]}");
  auto known = [&] {
    auto r = pool_.Do({"SCRIPT", "EXISTS", script.Hash()});
    return r && r->elements.size() == 1 && r->elements[0].integer == 1;
  };
  ASSERT_FALSE(known());

  const std::string value("a\0b\r\n", 5);
  // The first pass gets NOSCRIPT and falls back to EVAL; the second runs by digest alone.
  for (int i = 0; i < 2; ++i) {
    auto r = pool_.Eval(script, {Key("eval")}, {value});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->elements.size(), 2u);
    EXPECT_EQ(r->elements[0].str, value);
    // The value is five bytes, NUL included, and Lua counts all of them.
    EXPECT_EQ(r->elements[1].integer, 5);
    EXPECT_TRUE(known());
  }
  EXPECT_EQ(pool_.Get(Key("eval")).value_or(""), value);

  // EVALSHA first gets NOSCRIPT, then EVAL returns the script's own error reply, which comes back
  // unchanged.
  auto failed = pool_.Eval(Script("return redis.error_reply('BUSYTASK nope')"), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "BUSYTASK nope");
}

TEST_F(RedisTest, BlockingCommandsWaitPastTheCommandTimeout) {
  Options o = testing::ServerOptions();
  o.command_timeout = 300ms;
  o.pool_size = 1;
  Pool p(o);

  // BLPOP waits one second on the server, within the 300 ms plus 2 s bound on the socket, and
  // answers nil.
  auto blocked = p.DoBlocking(2s, {"BLPOP", Key("empty"), "1"});
  ASSERT_TRUE(blocked) << blocked.error().Message();
  EXPECT_TRUE(blocked->IsNil());

  // Without the extra wait the reply is late: a time-out, after which the
  // connection is replaced rather than left out of step.
  auto late = p.Do({"BLPOP", Key("empty"), "1"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "redis: i/o timeout");
  std::this_thread::sleep_for(1s);  // let the server give up on that BLPOP
  ASSERT_TRUE(pool_.Do({"RPUSH", Key("empty"), "x"}));
  // The lone connection was dialled anew, so LPOP's reply is "x" and not a stale answer to the
  // abandoned BLPOP.
  EXPECT_EQ(p.Do({"LPOP", Key("empty")}).value_or(Reply{}).str, "x");
}

}  // namespace
}  // namespace platform::redis
