// A thin SQL layer over MySQL (MariaDB) and PostgreSQL.
//
// Db is a pool of connections; every call takes one connection for its
// duration, so a Db is safe to share between threads. Conn is one connection
// held for a unit of work (a transaction). Both speak the same small query
// API (Executor):
//
//   int64_t id = 0;
//   std::string name;
//   auto found = db.QueryRow("SELECT id, name FROM devices WHERE ip = ?", {ip}, {&id, &name});
//
// Values are always bound as parameters, written "?" in the statement text; a
// list value stands for as many placeholders as it has items ("id IN (?)").
// Every column is read as text and converted into its destination, so times
// keep their milliseconds and NULL reads as the zero value or as nullopt.
//
// A connection that the server dropped (restart, KILL) is reconnected: reads
// are retried once on the new connection; writes are not (they may have
// reached the server) but the next call gets a working connection. A
// connection that sat idle is checked before it is handed out.
//
// Error texts carry the server's message, never the statement's values or the
// connection settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/sql/dialect.h"

namespace platform::sql {

// Where one column of a result row goes. A NULL column gives the zero value,
// or nullopt for the optional destinations.
using Dest =
    std::variant<std::string*, bool*, int8_t*, int32_t*, int64_t*, uint64_t*, double*, Time*,
                 std::optional<std::string>*, std::optional<int64_t>*, std::optional<Time>*>;
using Dests = std::vector<Dest>;

// "record not found": what First reports when no row matches. Match it with
// err.Is(ErrRecordNotFound()).
const Error& ErrRecordNotFound();
// The cause of every failure that can pass by itself: the server cannot be
// reached or went away, the connection was lost, no connection came free in
// time, a deadlock or a lock wait, the server out of connections or
// resources. Match it with err.Is(ErrTransient()); the error's own text is
// the server's.
const Error& ErrTransient();

// The query API shared by the pool and a held connection.
class Executor {
 public:
  virtual ~Executor() = default;

  virtual const Dialect& dialect() const = 0;

  // Runs a statement; returns the number of rows it changed (MySQL counts
  // only rows whose values changed, and an upsert's update as 2).
  virtual Result<int64_t> Exec(std::string_view sql, const Args& args = {}) = 0;
  // Runs an INSERT of one row; returns the id the database gave it (the
  // table's key column must be named id).
  virtual Result<int64_t> Insert(std::string_view sql, const Args& args = {}) = 0;
  // Fills dests from each row in turn and calls on_row after each.
  virtual Error Query(std::string_view sql, const Args& args, const Dests& dests,
                      const std::function<void()>& on_row) = 0;
  // Fills dests from the first row; false when there is none.
  virtual Result<bool> QueryRow(std::string_view sql, const Args& args, const Dests& dests) = 0;

  // QueryRow, with ErrRecordNotFound when there is no row.
  Error First(std::string_view sql, const Args& args, const Dests& dests);
};

struct Options {
  Kind kind = Kind::kMySQL;
  // Reached over TCP; "" or "localhost" means the loopback address.
  std::string host{};
  // MySQL only: the server's Unix socket instead of host and port.
  std::string unix_socket{};
  int port = 0;  // 0: the engine's default port
  std::string user{};
  std::string password{};
  std::string database{};  // "" connects without choosing one
  std::string ssl_mode{};  // PostgreSQL sslmode; "" leaves the client's default
  std::size_t pool_size = 8;
  std::chrono::seconds connect_timeout{10};
  // How long a call waits for a free connection.
  std::chrono::milliseconds acquire_timeout{30000};
  // A connection idle for longer is checked (one round trip) before use.
  std::chrono::milliseconds idle_check{1000};
};

class Conn;

class Db : public Executor {
 public:
  // Not open: every call fails.
  Db() = default;

  // Opens the pool and one connection right away, so bad settings fail here.
  static Result<Db> Open(const Options& options);

  const Dialect& dialect() const override;
  Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> Insert(std::string_view sql, const Args& args = {}) override;
  Error Query(std::string_view sql, const Args& args, const Dests& dests,
              const std::function<void()>& on_row) override;
  Result<bool> QueryRow(std::string_view sql, const Args& args, const Dests& dests) override;

  // A round trip to the server, reconnecting a dropped connection.
  Error Ping();

  // A unit of work on one connection: committed when fn returns no error,
  // rolled back when it returns one (which is then the result) or throws
  // (which is rethrown).
  Error Transaction(const std::function<Error(Conn&)>& fn);
  // One connection for several statements, without a transaction.
  Error WithConn(const std::function<Error(Conn&)>& fn);

  // Waits for the calls in flight and closes every connection; later calls
  // fail. Copies of this Db share the pool and are closed too.
  Error Close();

  // Opened and not closed.
  bool IsOpen() const;

  struct Impl;

 private:
  explicit Db(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One leased connection; only valid inside Transaction or WithConn.
class Conn : public Executor {
 public:
  const Dialect& dialect() const override;
  Result<int64_t> Exec(std::string_view sql, const Args& args = {}) override;
  Result<int64_t> Insert(std::string_view sql, const Args& args = {}) override;
  Error Query(std::string_view sql, const Args& args, const Dests& dests,
              const std::function<void()>& on_row) override;
  Result<bool> QueryRow(std::string_view sql, const Args& args, const Dests& dests) override;

  // Runs a script of several statements as it stands: no placeholders, and
  // semicolons inside literals and comments are the server's business.
  Error ExecScript(std::string_view script);

  struct Rep;
  explicit Conn(Rep* rep) : rep_(rep) {}

 private:
  Rep* rep_;
};

}  // namespace platform::sql
