// The texts the SQL layer builds and reads: connection strings, statements
// with their placeholders numbered, and times. Used by sql.cpp; public so the
// tricky cases can be tested without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sql/sql.h"

namespace platform::sql::text {

// A libpq connection URI with every part percent-encoded, so blanks, quotes,
// "@" and "=" in a password reach the server as they are. (SOCI 4.0 takes a
// key=value conninfo apart and rebuilds it, losing blanks inside quoted
// values; a URI it passes on untouched.) Empty settings and port 0 are left
// out. The session zone is Asia/Shanghai.
std::string PostgresURI(const Options& options);
// A part of that URI: everything but RFC 3986's unreserved characters as %XX.
std::string PercentEncoded(std::string_view value);

// The connect string of SOCI's MySQL backend, quoted the same way (that
// backend unescapes \x inside '...'). "" and "localhost" become 127.0.0.1:
// the client library would take "localhost" to mean its Unix socket. With a
// unix_socket, that socket is used and host and port are left out.
std::string MySQLConnectString(const Options& options);

// A statement with each "?" turned into a numbered placeholder of SOCI
// (":p1", ...) and the values flattened in that order: a list value gives as
// many placeholders as items. "?" inside literals, quoted names and comments
// is left alone; comments are dropped. Fails on a count mismatch, an empty
// list, or a ':' that SOCI would mistake for a placeholder.
struct Statement {
  std::string sql;
  std::vector<const Value*> values;
};
Result<Statement> Bind(Kind kind, std::string_view sql, const Args& args);

// How a time is bound: MySQL DATETIME in the host's zone, PostgreSQL with an
// explicit UTC offset; both to the millisecond.
std::string FormatTime(Kind kind, Time t);
// Reads "YYYY-MM-DD HH:MM:SS[.fff][offset]" (a "T" may stand for the blank,
// the offset is Z, +HH, +HHMM, +HH:MM or +HH:MM:SS) or "YYYY-MM-DD". Without
// an offset the text is a local time of the host, in the zone as the process
// loaded it (what localtime_r and FormatTime use).
Result<Time> ParseTime(std::string_view text);

// Letters, digits and "_", not starting with a digit; with dot allowed, also
// "table.column".
bool IsIdentifier(std::string_view name, bool dot_allowed = false);

}  // namespace platform::sql::text
