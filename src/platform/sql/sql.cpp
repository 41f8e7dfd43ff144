/*
 * Runs parameterised statements and scripts on MySQL or PostgreSQL through SOCI, over a fixed-size
 * connection pool. Db::Impl leases a pooled session and reopens it when it was never opened, is
 * marked broken, or has idled too long and is found dead. A failure tied to the connection or the
 * moment is reported with ErrTransient as its cause. The Exec, Insert, Query and QueryRow helpers
 * take a run function, so Db (which may retry a read once) and a held Conn (which never retries)
 * share RunStatement. RunStatement binds each Value and reads every column as text for Store to
 * convert.
 */
#include "platform/sql/sql.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/sql/soci_include.h"
#include "platform/sql/text.h"

namespace platform::sql {

namespace {

using Clock = std::chrono::steady_clock;

// One line, without the statement and values SOCI appends to what().
std::string Clean(std::string message) {
  // Collapses each run of whitespace into one space and drops leading and trailing whitespace, so
  // "a\n  b\n" becomes "a b".
  std::string out;
  out.reserve(message.size());
  bool blank = false;
  for (char c : message) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Failures of the link or of the moment, not of the statement.
bool PassingFailure(const soci::soci_error& e) {
  // A connection-category error counts as passing on either engine, before any engine-specific
  // code is checked.
  if (e.get_error_category() == soci::soci_error::connection_error) return true;
  if (const auto* m = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    switch (m->err_num_) {
      case 1040:  // too many connections
      case 1053:  // server shutdown in progress
      case 1205:  // lock wait timeout
      case 1213:  // deadlock
      case 1927:  // connection killed
      case 2002:  // cannot connect (socket)
      case 2003:  // cannot connect (TCP)
      case 2006:  // server has gone away
      case 2013:  // lost connection during a query
      case 2055:  // lost connection at a system call
      case 4031:  // disconnected by the server for inactivity
        return true;
      default:
        return false;
    }
  }
  if (const auto* p = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    const std::string state = p->sqlstate();
    // 08: connection exception; 53: insufficient resources; 57P: shutdown
    // or start-up of the server; 40001, 40P01: serialization failure and
    // deadlock; 55P03: lock not available.
    return state.starts_with("08") || state.starts_with("53") || state.starts_with("57P") ||
           state == "40001" || state == "40P01" || state == "55P03";
  }
  return false;
}

// An error already marked transient is returned as it is. Any other keeps its message and gets
// ErrTransient as its cause.
Error Passing(const Error& err) {
  if (err.Is(ErrTransient())) return err;
  return Error(err.Message(), ErrTransient());
}

Error FromSoci(const soci::soci_error& e) {
  // The classification below decides whether the flattened message is marked transient.
  Error err(Clean(e.get_error_message()));
  return PassingFailure(e) ? Passing(err) : err;
}

// Connection errors may quote what the client was given, the password as
// typed or as the URI carries it; it never leaves this layer.
Error Redacted(Error err, const std::string& password) {
  if (password.empty()) return err;
  std::string out = err.Message();
  bool found = false;
  // Both the password as typed and its percent-encoded form are searched for.
  for (const std::string& form : {password, text::PercentEncoded(password)}) {
    for (auto at = out.find(form); at != std::string::npos; at = out.find(form, at)) {
      out.replace(at, form.size(), "xxxxx");
      // The search resumes past the five mask characters, so it never rescans the mask.
      at += 5;
      found = true;
    }
  }
  // If nothing was replaced, the original error is returned untouched. Otherwise the cause carries
  // over to the masked message.
  return found ? Error(out, err.Cause()) : err;
}

template <class T>
Error ToInt(std::string_view s, T& out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The text is parsed as int64, range-checked for T, and must be consumed whole. For a 32-bit T,
  // both "3000000000" and "12x" fail.
  if (ec != std::errc() || p != s.data() + s.size() || v < std::numeric_limits<T>::min() ||
      v > std::numeric_limits<T>::max()) {
    return Error(fmt::format("sql: cannot read \"{}\" as an integer", s));
  }
  out = static_cast<T>(v);
  return {};
}

Error ToBool(std::string_view s, bool& out) {
  // Accepts "1", "t" and "true" as true, and "0", "f" and "false" as false; any other text is an
  // error.
  if (s == "1" || s == "t" || s == "true") {
    out = true;
  } else if (s == "0" || s == "f" || s == "false") {
    out = false;
  } else {
    return Error(fmt::format("sql: cannot read \"{}\" as a boolean", s));
  }
  return {};
}

// Converts one column, read as text, into its destination. A text column is
// moved there: the next fetch writes the column's text anew.
Error Store(const Dest& dest, std::string& text, soci::indicator ind) {
  // A NULL column gives the type's empty value (empty string, false, 0, default Time or nullopt)
  // instead of an error.
  const bool null = ind == soci::i_null;
  return std::visit(
      [&](auto* p) -> Error {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *p = null ? std::string() : std::move(text);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          *p = null ? std::nullopt : std::optional<std::string>(std::move(text));
        } else if constexpr (std::is_same_v<T, bool>) {
          if (null) return (*p = false, Error());
          return ToBool(text, *p);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (null) return (*p = 0, Error());
          auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), *p);
          if (ec != std::errc() || e != text.data() + text.size()) {
            return Error(fmt::format("sql: cannot read \"{}\" as an integer", text));
          }
        } else if constexpr (std::is_same_v<T, double>) {
          if (null) return (*p = 0, Error());
          auto [e, ec] = std::from_chars(text.data(), text.data() + text.size(), *p);
          if (ec != std::errc() || e != text.data() + text.size()) {
            return Error(fmt::format("sql: cannot read \"{}\" as a number", text));
          }
        } else if constexpr (std::is_same_v<T, Time>) {
          if (null) return (*p = Time(), Error());
          auto t = text::ParseTime(text);
          if (!t) return t.error();
          *p = *t;
        } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
          if (null) return (*p = std::nullopt, Error());
          auto t = text::ParseTime(text);
          if (!t) return t.error();
          *p = *t;
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (null) return (*p = std::nullopt, Error());
          int64_t v = 0;
          if (auto err = ToInt(text, v)) return err;
          *p = v;
        } else {
          if (null) return (*p = 0, Error());
          return ToInt(text, *p);
        }
        return {};
      },
      dest);
}

// What one statement run gives back.
struct Outcome {
  int64_t affected = 0;
  bool found = false;
};

// Binds, runs and reads one statement on a session. Throws soci_error for
// what the server or the connection reports; returns errors of its own.
Error RunStatement(Kind kind, soci::session& session, std::string_view sql, const Args& args,
                   const Dests* dests, const std::function<void()>* on_row, bool first_only,
                   Outcome& outcome) {
  auto bound = text::Bind(kind, sql, args);
  if (!bound) return bound.error();

  // n is the number of values after binding. Each value goes into exactly one vector, so with
  // capacity n no emplace_back below reallocates and moves a value SOCI refers to.
  const std::size_t n = bound->values.size();
  // Storage for the bound values; reserved so the references SOCI keeps stay
  // put.
  std::vector<std::string> texts;
  std::vector<long long> ints;
  std::vector<unsigned long long> uints;
  std::vector<double> doubles;
  std::vector<soci::indicator> use_inds;
  texts.reserve(n);
  ints.reserve(n);
  uints.reserve(n);
  doubles.reserve(n);
  use_inds.reserve(n);

  soci::statement st(session);
  for (const Value* v : bound->values) {
    // Each value gets its own indicator, which must stay put for the same reason as the values.
    use_inds.push_back(soci::i_ok);
    soci::indicator& ind = use_inds.back();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            // A null is sent as an empty text with the null indicator.
            ind = soci::i_null;
            st.exchange(soci::use(texts.emplace_back(), ind));
          } else if constexpr (std::is_same_v<T, bool>) {
            // A bool is sent as the integer 1 or 0.
            st.exchange(soci::use(ints.emplace_back(x ? 1 : 0), ind));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            st.exchange(soci::use(ints.emplace_back(x), ind));
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            st.exchange(soci::use(uints.emplace_back(x), ind));
          } else if constexpr (std::is_same_v<T, double>) {
            st.exchange(soci::use(doubles.emplace_back(x), ind));
          } else if constexpr (std::is_same_v<T, std::string>) {
            st.exchange(soci::use(texts.emplace_back(x), ind));
          } else if constexpr (std::is_same_v<T, Time>) {
            // A Time is sent as text formatted for the engine.
            st.exchange(soci::use(texts.emplace_back(text::FormatTime(kind, x)), ind));
          }
        },
        v->rep());
  }

  // Every column comes in as text: that keeps the milliseconds of times,
  // which SOCI's std::tm would drop.
  const std::size_t columns = dests ? dests->size() : 0;
  std::vector<std::string> cols(columns);
  std::vector<soci::indicator> col_inds(columns, soci::i_ok);
  // Each column is read into its own string and indicator, in dests order.
  for (std::size_t i = 0; i < columns; ++i) st.exchange(soci::into(cols[i], col_inds[i]));

  st.alloc();
  st.prepare(bound->sql, soci::details::st_one_time_query);
  st.define_and_bind();
  // execute(true) also fetches the first row, and got says whether there was one.
  bool got = st.execute(true);
  // Affected rows are read right after execution, before any further fetch.
  outcome.affected = st.get_affected_rows();
  // With no destinations, the statement is done once it has executed.
  if (columns == 0) return {};
  while (got) {
    for (std::size_t i = 0; i < columns; ++i) {
      // A conversion failure stops the read and is returned, and later rows are not fetched.
      if (auto err = Store((*dests)[i], cols[i], col_inds[i])) return err;
    }
    outcome.found = true;
    // In first_only mode, reading stops once the first row fills dests, without calling on_row;
    // callers pass null for it in that mode.
    if (first_only) break;
    (*on_row)();
    got = st.fetch();
  }
  return {};
}

// The client library's own connection under a SOCI session. The backends
// export no type information, which the sanitizer's downcast check would need.
__attribute__((no_sanitize("vptr"))) PGconn* PostgresHandle(soci::session& session) {
  // The cast assumes the session was opened with the matching backend, which callers choose by
  // Kind.
  auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
  return backend ? backend->conn_ : nullptr;
}
__attribute__((no_sanitize("vptr"))) MYSQL* MySQLHandle(soci::session& session) {
  auto* backend = static_cast<soci::mysql_session_backend*>(session.get_backend());
  return backend ? backend->conn_ : nullptr;
}

// Runs a script of several statements through the client library itself:
// SOCI would take every ':' in it for a placeholder.
Error RunScript(Kind kind, soci::session& session, std::string_view script) {
  // A script of only whitespace succeeds without touching the connection.
  if (script.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  if (kind == Kind::kPostgres) {
    PGconn* conn = PostgresHandle(session);
    if (conn == nullptr) return Error("sql: not connected");
    std::string text(script);
    // PQexec runs every statement of the script in one call and returns the last result.
    PGresult* res = PQexec(conn, text.c_str());
    Error err;
    // A null result counts as fatal, and the message then comes from the connection.
    ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      err = Error(Clean(res ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
    }
    PQclear(res);
    return err;
  }
  MYSQL* conn = MySQLHandle(session);
  if (conn == nullptr) return Error("sql: not connected");
  // Several statements in one query need the multi-statement option, which is switched on just for
  // this script.
  if (mysql_set_server_option(conn, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    return Error(Clean(mysql_error(conn)));
  }
  Error err;
  if (mysql_real_query(conn, script.data(), script.size()) != 0) {
    err = Error(Clean(mysql_error(conn)));
  } else {
    // Every result set is drained before the connection takes another query. A statement that
    // should return rows but gives no stored result is an error.
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(conn)) {
        mysql_free_result(res);
      } else if (mysql_field_count(conn) != 0) {
        err = Error(Clean(mysql_error(conn)));
        break;
      }
      // From mysql_next_result, below 0 means no more results, 0 means another follows, and above
      // 0 means an error.
      int next = mysql_next_result(conn);
      if (next < 0) break;
      if (next > 0) {
        err = Error(Clean(mysql_error(conn)));
        break;
      }
    }
  }
  // Switched back off even after a failure, so later statements on this connection run one at a
  // time.
  mysql_set_server_option(conn, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
  return err;
}

Result<int64_t> InsertOn(Kind kind, soci::session& s, std::string_view sql, const Args& args) {
  Outcome out;
  if (kind == Kind::kPostgres) {
    int64_t id = 0;
    Dests dests{&id};
    // On PostgreSQL the new id comes back from the statement itself, so the table must have an id
    // column.
    std::string returning = std::string(sql) + " RETURNING id";
    if (auto err = RunStatement(kind, s, returning, args, &dests, nullptr, true, out)) {
      return Fail(err);
    }
    return id;
  }
  if (auto err = RunStatement(kind, s, sql, args, nullptr, nullptr, false, out)) return Fail(err);
  // On MySQL the id of the last insert is read from this same session.
  long long id = 0;
  s.get_last_insert_id(std::string(), id);
  return static_cast<int64_t>(id);
}

// The calls of the pool and of a held connection; run puts an operation on a
// connection the way its executor does (the pool may retry a read).
using Op = std::function<Error(soci::session&)>;

template <class RunFn>
Result<int64_t> ExecWith(RunFn run, Kind kind, std::string_view sql, const Args& args) {
  Outcome out;
  Error err = run([&](soci::session& s) {
    return RunStatement(kind, s, sql, args, nullptr, nullptr, false, out);
  });
  if (err) return Fail(err);
  return out.affected;
}

template <class RunFn>
Result<int64_t> InsertWith(RunFn run, Kind kind, std::string_view sql, const Args& args) {
  // id is set inside the operation. The operation's Error lets run see a failure.
  Result<int64_t> id = 0;
  Error err = run([&](soci::session& s) -> Error {
    id = InsertOn(kind, s, sql, args);
    return id ? Error() : id.error();
  });
  if (err) return Fail(err);
  return id;
}

template <class RunFn>
Error QueryWith(RunFn run, Kind kind, std::string_view sql, const Args& args, const Dests& dests,
                const std::function<void()>& on_row) {
  return run([&](soci::session& s) {
    // Each attempt gets a fresh Outcome; only what on_row does reaches the caller.
    Outcome out;
    return RunStatement(kind, s, sql, args, &dests, &on_row, false, out);
  });
}

template <class RunFn>
Result<bool> QueryRowWith(RunFn run, Kind kind, std::string_view sql, const Args& args,
                          const Dests& dests) {
  Outcome out;
  Error err = run([&](soci::session& s) {
    // Reset on each attempt, so a retried read cannot report the found flag of the failed one.
    out = Outcome();
    return RunStatement(kind, s, sql, args, &dests, nullptr, true, out);
  });
  if (err) return Fail(err);
  return out.found;
}

}  // namespace

const Value::List& Value::Items() const {
  // Allocated once and never freed, so the reference stays valid even during static destruction. A
  // value that is not a list gets this empty list.
  static const List* const kEmpty = new List();
  if (auto* list = std::get_if<std::shared_ptr<const List>>(&rep_)) return **list;
  return *kEmpty;
}

const Error& ErrRecordNotFound() {
  static const Error* const kErr = new Error("record not found");
  return *kErr;
}

const Error& ErrTransient() {
  static const Error* const kErr = new Error("sql: the database cannot be reached for now");
  return *kErr;
}

// Turns QueryRow's false (no row) into ErrRecordNotFound and passes other errors through.
Error Executor::First(std::string_view sql, const Args& args, const Dests& dests) {
  auto found = QueryRow(sql, args, dests);
  if (!found) return found.error();
  if (!*found) return ErrRecordNotFound();
  return {};
}

// ---------------------------------------------------------------- the pool

namespace {

// What the pool knows of one connection; touched only by its holder.
struct Slot {
  // opened means Reopen has opened the session, and broken means it must be reopened before its
  // next use. last_used is when its last lease ended, for the idle check.
  bool opened = false;
  bool broken = false;
  Clock::time_point last_used;
};

}  // namespace

struct Db::Impl {
  // The connect string is built once for the engine. pool and slots both have pool_size entries,
  // addressed by the same position.
  explicit Impl(const Options& o)
      : options(o),
        dialect(o.kind),
        connect_string(o.kind == Kind::kMySQL ? text::MySQLConnectString(o) : text::PostgresURI(o)),
        pool(o.pool_size),
        slots(o.pool_size) {}

  class Lease;
  Result<Lease> Acquire();
  Error Reopen(soci::session& session, Slot& slot);
  // After a failure: is the connection still there? Marks it broken if not.
  bool Alive(soci::session& session, Slot& slot);
  // Runs op on a pooled connection; a read is retried once on a fresh
  // connection when the old one turns out dropped.
  Error Run(bool retry, const Op& op);
  auto Reader() {
    return [this](const Op& op) { return Run(true, op); };
  }
  auto Writer() {
    return [this](const Op& op) { return Run(false, op); };
  }

  Options options;
  Dialect dialect;
  std::string connect_string;
  soci::connection_pool pool;
  std::vector<Slot> slots;
  // Set once by Close. Acquire checks it before and after waiting for a connection.
  std::atomic<bool> closed{false};
};

class Db::Impl::Lease {
 public:
  Lease(Impl* impl, std::size_t pos) : impl_(impl), pos_(pos) {}
  // Moving hands the connection over, and the moved-from lease gives nothing back.
  Lease(Lease&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)), pos_(other.pos_) {}
  Lease& operator=(Lease&&) = delete;
  // Stamps last_used before returning the connection, so the idle check measures time spent in the
  // pool.
  ~Lease() {
    if (impl_ == nullptr) return;
    slot().last_used = Clock::now();
    impl_->pool.give_back(pos_);
  }
  soci::session& session() { return impl_->pool.at(pos_); }
  Slot& slot() { return impl_->slots[pos_]; }

 private:
  Impl* impl_;
  std::size_t pos_;
};

namespace {
std::once_flag mysql_init_once;
}

Error Db::Impl::Reopen(soci::session& session, Slot& slot) {
  try {
    // Closing first lets a broken or idle session be replaced in place.
    session.close();
    if (options.kind == Kind::kMySQL) {
      // The MySQL client library is initialised once per process, before the first MySQL
      // connection opens.
      std::call_once(mysql_init_once, [] { mysql_library_init(0, nullptr, nullptr); });
      session.open(soci::mysql, connect_string);
    } else {
      session.open(soci::postgresql, connect_string);
    }
    slot.opened = true;
    slot.broken = false;
    return {};
  } catch (const soci::soci_error& e) {
    // Marked broken so that the next Acquire tries to connect again.
    slot.broken = true;
    // The server may be down or starting: connecting again later can work.
    return Redacted(Passing(FromSoci(e)), options.password);
  }
}

bool Db::Impl::Alive(soci::session& session, Slot& slot) {
  // A null backend means the session was never opened or has been closed.
  if (session.get_backend() != nullptr && session.is_connected()) return true;
  slot.broken = true;
  return false;
}

Result<Db::Impl::Lease> Db::Impl::Acquire() {
  if (closed) return Fail("sql: database is closed");
  std::size_t pos = 0;
  // A timeout is transient, since a connection may be free later.
  if (!pool.try_lease(pos, static_cast<int>(options.acquire_timeout.count()))) {
    return Fail(Passing(Error(
        fmt::format("sql: no free connection within {} ms", options.acquire_timeout.count()))));
  }
  Lease lease(this, pos);
  // Checked again because Close may have begun while this call waited.
  if (closed) return Fail("sql: database is closed");
  Slot& slot = lease.slot();
  soci::session& session = lease.session();
  bool fresh = !slot.opened || slot.broken;
  // Only an open, unbroken session gets the idle test. Past idle_check it is checked with Alive
  // and reopened if found dead.
  if (!fresh && Clock::now() - slot.last_used > options.idle_check) {
    fresh = !Alive(session, slot);
  }
  if (fresh) {
    // On failure the lease still returns the connection to the pool, with its slot marked broken
    // by Reopen.
    if (auto err = Reopen(session, slot)) return Fail(err);
  }
  return lease;
}

Error Db::Impl::Run(bool retry, const Op& op) {
  auto lease = Acquire();
  if (!lease) return lease.error();
  for (int attempt = 0;; ++attempt) {
    try {
      return op(lease->session());
    } catch (const soci::soci_error& e) {
      Error err = FromSoci(e);
      // The connection is fine, so the error is returned as FromSoci classified it.
      if (Alive(lease->session(), lease->slot())) return err;
      err = Passing(err);
      // Dropped: the next call must find a working connection either way.
      Error reopened = Reopen(lease->session(), lease->slot());
      // A retry happens only for a read, only once, and only after a successful reopen. A write is
      // never run twice.
      if (!retry || attempt > 0 || reopened) return err;
    }
  }
}

Result<Db> Db::Open(const Options& options) {
  // A pool of size 0 could never lease a connection.
  if (options.pool_size == 0) return Fail("sql: pool size 0");
  auto impl = std::make_shared<Impl>(options);
  {
    // One lease opens a first connection, so bad settings fail here. Leaving the block returns it
    // to the pool.
    auto lease = impl->Acquire();
    if (!lease) return Fail(lease.error());
  }
  return Db(std::move(impl));
}

namespace {
const Error& NotOpen() {
  static const Error* const kErr = new Error("sql: database is not open");
  return *kErr;
}
}  // namespace

const Dialect& Db::dialect() const {
  // A Db without an Impl still answers with a usable dialect object.
  static const Dialect kNone(Kind::kMySQL);
  return impl_ ? impl_->dialect : kNone;
}

Result<int64_t> Db::Exec(std::string_view sql, const Args& args) {
  if (!impl_) return Fail(NotOpen());
  // Writes go through Writer, so they are never retried.
  return ExecWith(impl_->Writer(), impl_->options.kind, sql, args);
}

Result<int64_t> Db::Insert(std::string_view sql, const Args& args) {
  if (!impl_) return Fail(NotOpen());
  return InsertWith(impl_->Writer(), impl_->options.kind, sql, args);
}

Error Db::Query(std::string_view sql, const Args& args, const Dests& dests,
                const std::function<void()>& on_row) {
  if (!impl_) return NotOpen();
  // Reads go through Reader, so one may be retried once after a dropped connection.
  return QueryWith(impl_->Reader(), impl_->options.kind, sql, args, dests, on_row);
}

Result<bool> Db::QueryRow(std::string_view sql, const Args& args, const Dests& dests) {
  if (!impl_) return Fail(NotOpen());
  return QueryRowWith(impl_->Reader(), impl_->options.kind, sql, args, dests);
}

Error Db::Ping() {
  int64_t one = 0;
  // Goes through the read path, so a dropped connection is reopened and tried once more.
  auto found = QueryRow("SELECT 1", {}, {&one});
  if (!found) return found.error();
  return {};
}

// ---------------------------------------------------------------- held connections

struct Conn::Rep {
  // These point into the lease held by WithLease and are valid only during its fn call.
  Db::Impl* impl;
  soci::session* session;
  Slot* slot;

  // Runs op; a dropped connection is only marked, for the pool to reopen:
  // inside a unit of work nothing may be retried.
  Error Run(const Op& op) {
    try {
      return op(*session);
    } catch (const soci::soci_error& e) {
      // A dropped connection is only marked broken here; the pool reopens it on the next Acquire.
      if (!impl->Alive(*session, *slot)) return Passing(FromSoci(e));
      return FromSoci(e);
    }
  }
  auto Runner() {
    return [this](const Op& op) { return Run(op); };
  }
};

namespace {

// Leases one connection for fn, inside a transaction when asked. The lease goes back when this
// returns or throws.
Error WithLease(Db::Impl* impl, bool transaction, const std::function<Error(Conn&)>& fn) {
  auto lease = impl->Acquire();
  if (!lease) return lease.error();
  soci::session& session = lease->session();
  Slot& slot = lease->slot();
  if (transaction) {
    // Nothing has happened yet, so a dropped connection can be replaced.
    for (int attempt = 0;; ++attempt) {
      try {
        // If begin finds the connection dropped, it is tried once more on a reopened connection.
        session.begin();
        break;
      } catch (const soci::soci_error& e) {
        Error err = FromSoci(e);
        if (impl->Alive(session, slot)) return err;
        if (attempt > 0 || impl->Reopen(session, slot)) return Passing(err);
      }
    }
  }
  // rep and conn live in this stack frame, so fn must not keep conn past its call.
  Conn::Rep rep{impl, &session, &slot};
  Conn conn(&rep);
  Error err;
  try {
    err = fn(conn);
  } catch (...) {
    // An exception from fn rolls the transaction back and then is rethrown. A failing rollback is
    // swallowed after noting whether the connection survived.
    if (transaction) {
      try {
        session.rollback();
      } catch (const soci::soci_error&) {
        impl->Alive(session, slot);
      }
    }
    throw;
  }
  // Without a transaction, fn's error is the result.
  if (!transaction) return err;
  try {
    if (err) {
      session.rollback();
    } else {
      session.commit();
    }
  } catch (const soci::soci_error& e) {
    // A failed rollback leaves fn's own error as the result. A failed commit is returned, marked
    // transient when the connection was lost.
    const bool alive = impl->Alive(session, slot);
    // A commit lost with its connection may still have been applied.
    if (!err) return alive ? FromSoci(e) : Passing(FromSoci(e));
  }
  return err;
}

}  // namespace

Error Db::Transaction(const std::function<Error(Conn&)>& fn) {
  if (!impl_) return NotOpen();
  return WithLease(impl_.get(), true, fn);
}

Error Db::WithConn(const std::function<Error(Conn&)>& fn) {
  if (!impl_) return NotOpen();
  return WithLease(impl_.get(), false, fn);
}

bool Db::IsOpen() const { return impl_ != nullptr && !impl_->closed; }

Error Db::Close() {
  // A second Close, or one on a Db that was never opened, does nothing.
  if (!impl_ || impl_->closed.exchange(true)) return {};
  // Taking every connection waits for the calls in flight.
  std::vector<std::size_t> held;
  // lease waits for each connection to come back, so every call in flight finishes before anything
  // is closed.
  for (std::size_t i = 0; i < impl_->options.pool_size; ++i) held.push_back(impl_->pool.lease());
  for (std::size_t pos : held) {
    try {
      // A failing close is ignored, and the slot is marked unopened either way.
      impl_->pool.at(pos).close();
    } catch (const soci::soci_error&) {
    }
    impl_->slots[pos].opened = false;
  }
  // Given back so the pool holds them all again. Acquire still refuses to use them because closed
  // is set.
  for (std::size_t pos : held) impl_->pool.give_back(pos);
  return {};
}

const Dialect& Conn::dialect() const { return rep_->impl->dialect; }

Result<int64_t> Conn::Exec(std::string_view sql, const Args& args) {
  return ExecWith(rep_->Runner(), rep_->impl->options.kind, sql, args);
}

Result<int64_t> Conn::Insert(std::string_view sql, const Args& args) {
  return InsertWith(rep_->Runner(), rep_->impl->options.kind, sql, args);
}

Error Conn::Query(std::string_view sql, const Args& args, const Dests& dests,
                  const std::function<void()>& on_row) {
  return QueryWith(rep_->Runner(), rep_->impl->options.kind, sql, args, dests, on_row);
}

Result<bool> Conn::QueryRow(std::string_view sql, const Args& args, const Dests& dests) {
  return QueryRowWith(rep_->Runner(), rep_->impl->options.kind, sql, args, dests);
}

Error Conn::ExecScript(std::string_view script) {
  Kind kind = rep_->impl->options.kind;
  Error err = rep_->Run([&](soci::session& s) { return RunScript(kind, s, script); });
  // RunScript reports through Error rather than throwing, so Rep::Run does not catch a dropped
  // connection; this check marks it broken.
  if (err) rep_->impl->Alive(*rep_->session, *rep_->slot);
  return err;
}

}  // namespace platform::sql
