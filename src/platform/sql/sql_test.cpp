/*
 * Integration tests for the sql layer, parameterized over both engines by the macro at the end.
 * Each test uses either the shared engine() pool from the DbTest fixture or its own small pool
 * from OpenOwn, so that killing connections or limiting pool size touches nothing else. Tests that
 * drop connections combine ConnectionId with Kill: ConnectionId only names the pool's connection
 * when the pool holds exactly one. The checks cover millisecond times, NULL and range handling,
 * upserts, IN lists, paging, transactions, reconnects, idle checks, error texts, transient
 * marking, scripts, threading and Close.
 */
#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/db/db.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/wait.h"

namespace platform::sql {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tests::support::db::DbTest;

// On the platform's own test tables (events, items, names), not the
// business schema.
class SqlTest : public DbTest {
 protected:
  // The tests run on the platform's own tables (events, items, names), loaded from this directory.
  std::filesystem::path Schema() const override { return QUARN_PLATFORM_SCHEMA_DIR; }

  // The server's own connection id for the one connection of a pool of one.
  int64_t ConnectionId(Executor& db) {
    int64_t id = 0;
    // Each engine names its session id differently: CONNECTION_ID() in MySQL, pg_backend_pid() in
    // PostgreSQL.
    auto found =
        db.QueryRow(mysql() ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()", {}, {&id});
    EXPECT_TRUE(found && *found);
    return id;
  }

  // Drops a connection from the server side and waits until it is gone.
  void Kill(int64_t id) {
    Db& admin = database().admin();
    if (mysql()) {
      ASSERT_TRUE(admin.Exec("KILL ?", {id}));
    } else {
      ASSERT_TRUE(admin.Exec("SELECT pg_terminate_backend(?)", {id}));
    }
    // Kill returns before the server has finished tearing the session down. Polling the process
    // list up to 2s makes the next call really meet a dropped connection.
    const char* alive = mysql() ? "SELECT COUNT(*) FROM information_schema.processlist WHERE id = ?"
                                : "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = ?";
    const bool gone = tests::support::WaitUntil(
        [&] {
          int64_t n = 1;
          auto found = admin.QueryRow(alive, {id}, {&n});
          EXPECT_TRUE(found) << found.error().Message();
          // A failed lookup is already reported by the EXPECT above, and it also ends the wait so
          // the loop cannot spin for the full timeout.
          return !found || n == 0;
        },
        2s);
    ASSERT_TRUE(gone) << "connection " << id << " is still there";
  }

  // Returns by value, so a failed Open is thrown: gtest's ASSERT macros only work in functions
  // returning void.
  Db OpenOwn(std::size_t pool_size, milliseconds idle_check = 1000ms) {
    Options o = database().Options();
    o.pool_size = pool_size;
    o.idle_check = idle_check;
    auto db = Db::Open(o);
    if (!db) throw std::runtime_error(db.error().Message());
    return std::move(*db);
  }
};

TEST_P(SqlTest, TimesKeepTheirMilliseconds) {
  Db& db = engine();
  // Both times carry odd milliseconds. early lies before the epoch, so its count since the epoch
  // is negative: -995 ms.
  const Time used = sys_days(2024y / 9 / 29) + 7h + 6min + 50s + 123ms;
  const Time early = sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 5ms;
  auto id =
      db.Insert("INSERT INTO events (sn, used_at, created_at, updated_at) VALUES (?, ?, ?, ?)",
                {"a", used, early, used + 1ms});
  ASSERT_TRUE(id) << id.error().Message();
  // An empty optional binds as NULL.
  auto id_null =
      db.Insert("INSERT INTO events (sn, used_at) VALUES (?, ?)", {"b", std::optional<Time>()});
  ASSERT_TRUE(id_null) << id_null.error().Message();

  std::optional<Time> got_used;
  Time got_created, got_updated;
  ASSERT_FALSE(db.First("SELECT used_at, created_at, updated_at FROM events WHERE id = ?", {*id},
                        {&got_used, &got_created, &got_updated}));
  EXPECT_EQ(got_used, used);
  EXPECT_EQ(got_created, early);
  EXPECT_EQ(got_updated, used + 1ms);

  // The server holds the same instant, not one shifted by a zone: MySQL the
  // host's local time, PostgreSQL the instant itself.
  std::string server_text, want_text;
  // MySQL stores the host's local wall-clock time, so the expected text is used formatted in local
  // time with its .123 milliseconds appended.
  if (mysql()) {
    time_t secs = system_clock::to_time_t(used);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.123", &tm);
    want_text = buf;
  } else {
    // PostgreSQL is compared as milliseconds since the epoch, which avoids any zone in the text.
    want_text = std::to_string(duration_cast<milliseconds>(used.time_since_epoch()).count());
  }
  ASSERT_FALSE(db.First(mysql() ? "SELECT CAST(used_at AS CHAR) FROM events WHERE id = ?"
                                : "SELECT CAST(EXTRACT(EPOCH FROM used_at) * 1000 AS BIGINT) "
                                  "FROM events WHERE id = ?",
                        {*id}, {&server_text}));
  EXPECT_EQ(server_text, want_text);

  // Comparisons with a bound time hit the exact millisecond.
  int64_t count = 0;
  ASSERT_FALSE(db.First("SELECT COUNT(*) FROM events WHERE used_at = ?", {used}, {&count}));
  EXPECT_EQ(count, 1);
  // If the stored value had lost its .123, it would compare less than used and the count would be
  // 1.
  ASSERT_FALSE(db.First("SELECT COUNT(*) FROM events WHERE used_at < ?", {used}, {&count}));
  EXPECT_EQ(count, 0);

  // got_used is preset, so the nullopt afterwards proves that a NULL column overwrote it.
  got_used = used;
  ASSERT_FALSE(db.First("SELECT used_at FROM events WHERE id = ?", {*id_null}, {&got_used}));
  EXPECT_EQ(got_used, std::nullopt);
}

TEST_P(SqlTest, ValuesRoundTripThroughTheirColumns) {
  Db& db = engine();
  ASSERT_TRUE(
      db.Exec("CREATE TABLE kinds (id INT PRIMARY KEY, flag BOOLEAN, big BIGINT, "
              "small SMALLINT, ratio DOUBLE PRECISION, note VARCHAR(64))"));
  // Row 2 is all NULL except its key. Row 1 holds a large negative BIGINT, the SMALLINT minimum of
  // an int8_t, and non-ASCII text containing a quote, all bound as parameters.
  ASSERT_TRUE(db.Exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)",
                      {1, true, int64_t{-9007199254740993}, -128, 0.25, "多媒体 'x'", 2, nullptr,
                       nullptr, nullptr, nullptr, nullptr}));
  struct Row {
    bool flag = false;
    int64_t big = 0;
    int8_t small = 0;
    double ratio = 0;
    std::optional<std::string> note;
    std::optional<int64_t> maybe_big;
  } r;
  Dests dests{&r.flag, &r.big, &r.small, &r.ratio, &r.note, &r.maybe_big};
  // big is selected twice, into an int64_t and into an optional, so both destination kinds read
  // the same column.
  const char* q = "SELECT flag, big, small, ratio, note, big FROM kinds WHERE id = ?";
  ASSERT_FALSE(db.First(q, {1}, dests));
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.big, -9007199254740993);
  EXPECT_EQ(r.small, -128);
  EXPECT_EQ(r.ratio, 0.25);
  EXPECT_EQ(r.note, "多媒体 'x'");
  EXPECT_EQ(r.maybe_big, -9007199254740993);

  // NULL: the zero value, or nullopt.
  ASSERT_FALSE(db.First(q, {2}, dests));
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.big, 0);
  EXPECT_EQ(r.note, std::nullopt);
  EXPECT_EQ(r.maybe_big, std::nullopt);

  // A column that does not fit its destination is an error, not a wrap.
  int8_t tiny = 0;
  // -9007199254740993 cannot fit an int8_t, so First returns a non-empty Error instead of a
  // truncated value.
  EXPECT_TRUE(db.First("SELECT big FROM kinds WHERE id = 1", {}, {&tiny}));
}

TEST_P(SqlTest, FirstReportsNotFound) {
  int64_t id = 0;
  Error err = engine().First("SELECT id FROM items WHERE ip = ?", {"10.0.0.1"}, {&id});
  EXPECT_TRUE(err.Is(ErrRecordNotFound()));
  EXPECT_EQ(err.Message(), "record not found");
}

TEST_P(SqlTest, UpsertUpdatesOnlyTheNamedColumns) {
  Db& db = engine();
  const Dialect& d = db.dialect();
  // The values passed to Exec follow this column order, one row after another.
  const std::vector<std::string_view> cols = {"name", "ip", "position", "device_id"};
  // Rows conflict on (device_id, ip). A conflicting row updates only name and position.
  std::string insert = d.UpsertSql("items", cols, 1, {"device_id", "ip"}, {"name", "position"});
  ASSERT_TRUE(db.Exec(insert, {"first", "10.0.0.2", "hall", "42"}));
  // Same key as "first": name becomes second and position becomes lab, in the same row.
  ASSERT_TRUE(db.Exec(insert, {"second", "10.0.0.2", "lab", "42"}));
  // Another ip is another device.
  ASSERT_TRUE(db.Exec(insert, {"third", "10.0.0.3", "yard", "42"}));

  std::string many = d.UpsertSql("items", cols, 2, {"device_id", "ip"}, {"name"});
  ASSERT_TRUE(
      db.Exec(many, {"fourth", "10.0.0.2", "ignored", "42", "fifth", "10.0.0.4", "roof", "43"}));

  std::vector<std::string> rows;
  std::string name, ip, position;
  ASSERT_FALSE(db.Query("SELECT name, ip, position FROM items ORDER BY ip", {},
                        {&name, &ip, &position},
                        [&] { rows.push_back(name + "@" + ip + "/" + position); }));
  EXPECT_EQ(rows, (std::vector<std::string>{"fourth@10.0.0.2/lab", "third@10.0.0.3/yard",
                                            "fifth@10.0.0.4/roof"}));
}

TEST_P(SqlTest, InsertGivesIdsAndInListsSelect) {
  Db& db = engine();
  std::vector<int64_t> ids;
  for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) {
    auto id = db.Insert("INSERT INTO items (name, ip, device_id) VALUES (?, ?, ?)", {"d", ip, ip});
    ASSERT_TRUE(id) << id.error().Message();
    ids.push_back(*id);
  }
  // Rows are inserted in order, so their generated ids must rise.
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  auto ips_for = [&](const Cond& cond) {
    Where w;
    w.And(cond);
    std::vector<std::string> ips;
    std::string ip;
    Error err = db.Query("SELECT ip FROM items" + w.Sql() + " ORDER BY id", w.args(), {&ip},
                         [&] { ips.push_back(ip); });
    EXPECT_FALSE(err) << err.Message();
    return ips;
  };
  EXPECT_EQ(ips_for(In("id", std::vector<int64_t>{ids[0], ids[2]})),
            (std::vector<std::string>{"10.1.0.1", "10.1.0.3"}));
  // An empty IN list matches no row, and an empty NOT IN list excludes nothing, so all three rows
  // come back.
  EXPECT_TRUE(ips_for(In("id", std::vector<int64_t>{})).empty());
  EXPECT_EQ(ips_for(NotIn("id", std::vector<int64_t>{})).size(), 3u);
  EXPECT_EQ(ips_for(NotIn("ip", std::vector<std::string>{"10.1.0.2"})),
            (std::vector<std::string>{"10.1.0.1", "10.1.0.3"}));

  // Page 1 of size 2 skips the first two rows by id, leaving only 10.1.0.3.
  Page page = PaginateWithZero(1, 2);
  std::vector<std::string> second_page;
  std::string ip;
  ASSERT_FALSE(db.Query("SELECT ip FROM items ORDER BY id" + page.Sql(), {}, {&ip},
                        [&] { second_page.push_back(ip); }));
  EXPECT_EQ(second_page, std::vector<std::string>{"10.1.0.3"});
}

TEST_P(SqlTest, TransactionsCommitOrRollBack) {
  Db& db = engine();
  auto count = [&] {
    int64_t n = -1;
    EXPECT_FALSE(db.First("SELECT COUNT(*) FROM names", {}, {&n}));
    return n;
  };
  auto insert = [](Conn& tx, const char* name) -> Error {
    auto id = tx.Insert("INSERT INTO names (name) VALUES (?)", {name});
    return id ? Error() : id.error();
  };

  // Returning an empty Error commits the insert.
  EXPECT_FALSE(db.Transaction([&](Conn& tx) { return insert(tx, "kept"); }));
  EXPECT_EQ(count(), 1);

  Error failed = db.Transaction([&](Conn& tx) -> Error {
    if (auto err = insert(tx, "dropped")) return err;
    // Seen inside, before the end.
    int64_t n = 0;
    // Inside the unit the uncommitted insert is visible, giving 2 rows, before the returned Error
    // rolls it back.
    if (auto err = tx.First("SELECT COUNT(*) FROM names", {}, {&n})) return err;
    EXPECT_EQ(n, 2);
    return Error("stop");
  });
  EXPECT_EQ(failed.Message(), "stop");
  EXPECT_EQ(count(), 1);

  // A throw rolls the insert back and reaches the caller unchanged.
  EXPECT_THROW(db.Transaction([&](Conn& tx) -> Error {
    (void)insert(tx, "dropped too");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 1);

  // A failing statement inside fails the unit, which then leaves nothing.
  Error bad = db.Transaction([&](Conn& tx) -> Error {
    if (auto err = insert(tx, "half")) return err;
    auto done = tx.Exec("INSERT INTO no_such_table VALUES (1)");
    return done ? Error() : done.error();
  });
  EXPECT_TRUE(bad);
  EXPECT_EQ(count(), 1);
}

TEST_P(SqlTest, DroppedConnectionIsReplacedOnNextUse) {
  // A pool of one, so ConnectionId always names the pool's only connection.
  Db db = OpenOwn(1);
  int64_t first = ConnectionId(db);
  Kill(first);
  // A read is retried on a fresh connection.
  int64_t second = ConnectionId(db);
  EXPECT_NE(second, first);
  if (!mysql()) {
    // The new connection has the session settings of the first.
    std::string zone;
    ASSERT_FALSE(db.First("SHOW TimeZone", {}, {&zone}));
    // A reconnect must reapply the session settings. The test expects the zone configured for the
    // test database.
    EXPECT_EQ(zone, "Asia/Shanghai");
  }
  EXPECT_TRUE(db.Exec("INSERT INTO names (name) VALUES (?)", {"after"}));

  // Inside a unit of work nothing is retried: the unit fails, and the next
  // call gets a fresh connection.
  Error err = db.Transaction([&](Conn& tx) -> Error {
    Kill(ConnectionId(tx));
    auto done = tx.Exec("INSERT INTO names (name) VALUES (?)", {"lost"});
    return done ? Error() : done.error();
  });
  EXPECT_TRUE(err);
  EXPECT_TRUE(db.Exec("INSERT INTO names (name) VALUES (?)", {"again"}));
  std::vector<std::string> names;
  std::string name;
  ASSERT_FALSE(
      db.Query("SELECT name FROM names ORDER BY id", {}, {&name}, [&] { names.push_back(name); }));
  // names only holds rows from this test, so the list shows exactly which writes landed.
  EXPECT_EQ(names, (std::vector<std::string>{"after", "again"}));
}

TEST_P(SqlTest, IdleConnectionIsCheckedBeforeAWrite) {
  // idle_check is 20ms. Sleeping 50ms after the kill makes the connection count as idle at the
  // next use.
  Db db = OpenOwn(1, 20ms);
  int64_t first = ConnectionId(db);
  Kill(first);
  std::this_thread::sleep_for(50ms);
  // Writes are not retried: only the check before use can save this one.
  auto done = db.Exec("INSERT INTO names (name) VALUES (?)", {"write"});
  EXPECT_TRUE(done) << done.error().Message();
  EXPECT_NE(ConnectionId(db), first);
}

TEST_P(SqlTest, ErrorsHoldTheServersMessageNotTheValues) {
  Db& db = engine();
  auto done = db.Exec("INSERT INTO no_such_table (a) VALUES (?)", {"hunter2-secret"});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Message().find("no_such_table"), std::string::npos)
      << done.error().Message();
  EXPECT_EQ(done.error().Message().find("hunter2"), std::string::npos) << done.error().Message();
  EXPECT_EQ(done.error().Message().find('\n'), std::string::npos);
}

// What can pass by itself is told apart from what a statement did wrong, so
// that callers know what to try again.
TEST_P(SqlTest, FailuresThatCanPassAreMarked) {
  auto passing = [](const Error& err) { return err.Is(ErrTransient()); };
  // The statement's own fault.
  auto bad = engine().Exec("INSERT INTO no_such_table (a) VALUES (?)", {1});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(passing(bad.error())) << bad.error().Message();

  // A server that cannot be reached, then a connection lost under a write.
  tests::support::TcpProxy proxy(database().server().host, database().server().port);
  ASSERT_NE(proxy.port(), 0);
  Options o = database().Options();
  o.port = proxy.port();
  o.pool_size = 1;
  auto db = Db::Open(o);
  ASSERT_TRUE(db) << db.error().Message();
  proxy.Cut();
  // Both calls must be marked transient, so the marking holds for repeated calls after the cut and
  // not only for the first.
  for (int i = 0; i < 2; ++i) {
    auto cut = db->Exec("INSERT INTO names (name) VALUES (?)", {"cut"});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(passing(cut.error())) << cut.error().Message();
  }
  // With nothing reachable even an empty unit fails, before fn runs, and that failure is transient
  // too.
  EXPECT_TRUE(passing(db->Transaction([](Conn&) { return Error(); })));
  proxy.Restore();
  EXPECT_TRUE(db->Exec("INSERT INTO names (name) VALUES (?)", {"back"}));
  // A connection killed mid-transaction gives a transient error. The write may have reached the
  // server, but the caller can decide to retry the unit.
  Error lost = db->Transaction([&](Conn& tx) -> Error {
    Kill(ConnectionId(tx));
    auto done = tx.Exec("INSERT INTO names (name) VALUES (?)", {"lost"});
    return done ? Error() : done.error();
  });
  EXPECT_TRUE(passing(lost)) << lost.Message();

  // A deadlock: two units of work taking two rows in opposite orders.
  ASSERT_TRUE(engine().Exec("INSERT INTO names (id, name) VALUES (101, 'a'), (102, 'b')"));
  Db left = OpenOwn(1), right = OpenOwn(1);
  std::atomic<int> locked{0};
  // Each unit locks its first row, then waits until both units hold one lock, then asks for the
  // other's row. Left holds 101 and wants 102; right holds 102 and wants 101. The server must
  // break the cycle by failing one of them.
  auto cross = [&](Db& d, int first, int second) {
    return d.Transaction([&](Conn& tx) -> Error {
      auto a = tx.Exec("UPDATE names SET name = 'x' WHERE id = ?", {first});
      if (!a) return a.error();
      ++locked;
      tests::support::WaitUntil([&] { return locked >= 2; });
      auto b = tx.Exec("UPDATE names SET name = 'y' WHERE id = ?", {second});
      return b ? Error() : b.error();
    });
  };
  Error one, two;
  // The two units must run at the same time, on separate pools, so one runs on a thread.
  std::thread t([&] { one = cross(left, 101, 102); });
  two = cross(right, 102, 101);
  t.join();
  ASSERT_TRUE(one || two) << "no deadlock";
  // The first non-empty error is checked. The unit the server chose as the victim reports a
  // deadlock, which must be transient.
  EXPECT_TRUE(passing(one ? one : two)) << (one ? one : two).Message();
}

TEST_P(SqlTest, ScriptsRunWithSemicolonsInLiteralsAndComments) {
  Db& db = engine();
  // Semicolons, a colon and a ? sit inside comments and string literals, including one with a
  // doubled quote. Splitting or placeholder expansion done here instead of by the server would
  // break these lines.
  std::string script =
      "-- a comment; with a semicolon and a :colon\n"
      "CREATE TABLE notes (id INT PRIMARY KEY, body VARCHAR(64));\n"
      "/* another; one */ INSERT INTO notes VALUES (1, 'a;b:c ?');\n"
      "INSERT INTO notes VALUES (2, 'it''s; fine');\n";
  ASSERT_FALSE(db.WithConn([&](Conn& c) { return c.ExecScript(script); }));
  std::vector<std::string> bodies;
  std::string body;
  ASSERT_FALSE(
      db.Query("SELECT body FROM notes ORDER BY id", {}, {&body}, [&] { bodies.push_back(body); }));
  EXPECT_EQ(bodies, (std::vector<std::string>{"a;b:c ?", "it's; fine"}));

  // The first insert succeeds and the second statement is rejected by the server, so the script as
  // a whole fails.
  Error err = db.WithConn(
      [&](Conn& c) { return c.ExecScript("INSERT INTO notes VALUES (3, 'x'); SELEC 1;"); });
  EXPECT_TRUE(err);
  // The connection is fine for the next call.
  EXPECT_FALSE(db.Ping());
}

TEST_P(SqlTest, PoolServesThreadsOneConnectionEach) {
  Db db = OpenOwn(2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads share two connections, 20 queries each. Each thread binds its own values, e.g.
  // t=3, i=7 sends 307 and must read 308. A result delivered to the wrong thread would show up as
  // a wrong number.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int64_t got = 0;
        auto found = db.QueryRow("SELECT ? + 1", {t * 100 + i}, {&got});
        // Failures are counted rather than asserted inside the threads, then checked once after
        // join.
        if (!found || !*found || got != t * 100 + i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST_P(SqlTest, ClosedPoolRefusesCalls) {
  Db db = OpenOwn(2);
  // The copy shares the pool with db, so closing db also closes the copy.
  Db copy = db;
  EXPECT_FALSE(db.Close());
  EXPECT_FALSE(copy.IsOpen());
  auto done = copy.Exec("SELECT 1");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "sql: database is closed");
}

QUARN_DB_ENGINES(SqlTest);

}  // namespace
}  // namespace platform::sql
