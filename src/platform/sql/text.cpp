#include "platform/sql/text.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "platform/localtime.h"

namespace platform::sql::text {

namespace {

using std::chrono::milliseconds;

// '...' with ' and \ escaped: what SOCI's MySQL backend unquotes.
std::string Quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

void AddSetting(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  out += Quoted(value);
}

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// libpq decodes every part of a URI.
std::string PercentEncoded(std::string_view value) {
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string PostgresURI(const Options& o) {
  std::string out = "postgresql://";
  if (!o.user.empty()) {
    out += PercentEncoded(o.user);
    if (!o.password.empty()) out += ':' + PercentEncoded(o.password);
    out += '@';
  }
  // A name starting with "/" would make libpq use a Unix socket.
  std::string host = o.host.empty() ? std::string("localhost") : o.host;
  out += host.find(':') != std::string::npos ? "[" + host + "]" : PercentEncoded(host);
  if (o.port != 0) out += ':' + std::to_string(o.port);
  out += '/' + PercentEncoded(o.database);
  out += "?connect_timeout=" + std::to_string(o.connect_timeout.count());
  out += "&client_encoding=UTF8";
  if (!o.ssl_mode.empty()) out += "&sslmode=" + PercentEncoded(o.ssl_mode);
  // Times come back in text form, which must be ISO with the zone's offset;
  // notices would go to standard error.
  out += "&options=" + PercentEncoded(
                           "-c TimeZone=Asia/Shanghai -c DateStyle=ISO "
                           "-c client_min_messages=warning");
  return out;
}

std::string MySQLConnectString(const Options& o) {
  std::string out;
  if (!o.unix_socket.empty()) {
    // The client library takes "localhost" to mean its Unix socket.
    AddSetting(out, "host", "localhost");
    AddSetting(out, "unix_socket", o.unix_socket);
  } else {
    std::string host = o.host;
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    AddSetting(out, "host", host);
    if (o.port != 0) AddSetting(out, "port", std::to_string(o.port));
  }
  AddSetting(out, "user", o.user);
  AddSetting(out, "password", o.password);
  AddSetting(out, "dbname", o.database);
  AddSetting(out, "charset", "utf8mb4");
  AddSetting(out, "connect_timeout", std::to_string(o.connect_timeout.count()));
  return out;
}

bool IsIdentifier(std::string_view name, bool dot_allowed) {
  if (dot_allowed) {
    auto dot = name.find('.');
    if (dot != std::string_view::npos) {
      return IsIdentifier(name.substr(0, dot)) && IsIdentifier(name.substr(dot + 1));
    }
  }
  if (name.empty() || !IsIdentStart(name[0])) return false;
  for (char c : name) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

Result<Statement> Bind(Kind kind, std::string_view sql, const Args& args) {
  const bool mysql = kind == Kind::kMySQL;
  Statement out;
  out.sql.reserve(sql.size() + 16);
  std::size_t next_arg = 0;
  std::size_t number = 0;
  std::size_t placeholders = 0;

  // SOCI splits the text at ':' outside '...' literals, and its scanner knows
  // no other quoting: a ':' or ' inside a quoted name or "..." would derail it.
  auto quoted_is_safe = [](std::string_view body) {
    return body.find_first_of(":'") == std::string_view::npos;
  };

  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      // PostgreSQL only takes backslash escapes in E'...'.
      bool backslash = mysql || (i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                 (i < 2 || !IsIdentChar(sql[i - 2])));
      std::size_t j = i + 1;
      while (j < n) {
        if (backslash && sql[j] == '\\' && j + 1 < n) {
          j += 2;
          continue;
        }
        if (sql[j] == '\'') {
          if (j + 1 < n && sql[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      if (j >= n) return Fail("sql: unterminated string literal");
      out.sql.append(sql.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    if (c == '"' || (mysql && c == '`')) {
      std::size_t j = sql.find(c, i + 1);
      if (j == std::string_view::npos) return Fail("sql: unterminated quoted name");
      if (!quoted_is_safe(sql.substr(i + 1, j - i - 1))) {
        return Fail("sql: ':' or ''' inside a quoted name or \"...\" is not supported");
      }
      out.sql.append(sql.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    bool line_comment = false;
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // MySQL wants a blank (or the end) after "--".
      line_comment =
          !mysql || i + 2 >= n || std::isspace(static_cast<unsigned char>(sql[i + 2])) != 0;
    }
    if (line_comment || (mysql && c == '#')) {
      std::size_t j = sql.find('\n', i);
      i = j == std::string_view::npos ? n : j;
      out.sql += ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      if (j == std::string_view::npos) return Fail("sql: unterminated comment");
      i = j + 2;
      out.sql += ' ';
      continue;
    }
    if (!mysql && c == '$') {
      // A dollar-quoted literal: $tag$ ... $tag$.
      std::size_t j = i + 1;
      bool tag_start = j < n && (sql[j] == '$' || IsIdentStart(sql[j]));
      while (tag_start && j < n && IsIdentChar(sql[j])) ++j;
      if (tag_start && j < n && sql[j] == '$') {
        std::string_view tag = sql.substr(i, j + 1 - i);
        std::size_t end = sql.find(tag, j + 1);
        if (end == std::string_view::npos) return Fail("sql: unterminated dollar-quoted literal");
        if (!quoted_is_safe(sql.substr(j + 1, end - j - 1))) {
          return Fail("sql: ':' or ''' inside a dollar-quoted literal is not supported");
        }
        out.sql.append(sql.substr(i, end + tag.size() - i));
        i = end + tag.size();
        continue;
      }
    }
    if (c == ':') {
      if (i + 1 < n && (sql[i + 1] == ':' || sql[i + 1] == '=')) {
        out.sql.append(sql.substr(i, 2));
        i += 2;
        continue;
      }
      return Fail("sql: ':' outside a string literal is not supported; bind values with '?'");
    }
    if (c == '?') {
      ++placeholders;
      if (next_arg >= args.size()) {
        ++i;
        continue;  // counted; reported below
      }
      const Value& v = args[next_arg++];
      if (v.IsList()) {
        if (v.Items().empty()) return Fail("sql: empty list bound to a placeholder");
        bool first = true;
        for (const Value& item : v.Items()) {
          if (item.IsList()) return Fail("sql: nested list bound to a placeholder");
          if (!first) out.sql += ", ";
          first = false;
          out.sql += fmt::format(":p{}", ++number);
          out.values.push_back(&item);
        }
      } else {
        out.sql += fmt::format(":p{}", ++number);
        out.values.push_back(&v);
      }
      ++i;
      continue;
    }
    out.sql += c;
    ++i;
  }
  if (placeholders != args.size()) {
    return Fail(fmt::format("sql: {} values for {} placeholders", args.size(), placeholders));
  }
  return out;
}

std::string FormatTime(Kind kind, Time t) {
  auto ms = std::chrono::floor<milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  int millis = static_cast<int>((ms - secs).count());
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  const std::tm tm = kind == Kind::kMySQL ? LocalTm(tt) : UtcTm(tt);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  if (kind == Kind::kPostgres) out += "+00";
  return out;
}

namespace {

// Reads exactly width digits at pos.
bool Digits(std::string_view s, std::size_t& pos, int width, int& value) {
  if (pos + width > s.size()) return false;
  value = 0;
  for (int k = 0; k < width; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The instant of a local wall time; wall is its fields counted as if UTC.
// glibc's mktime re-reads the zone (a stat of /etc/localtime) under a
// process-wide lock on every call, and a page of rows holds dozens of times:
// readers queued on that lock while holding their database connection. Where
// the offset is the same a day before and after, plain arithmetic is exact;
// only near a change of offset are gaps and overlaps left to mktime.
time_t LocalToTime(time_t wall, int year, int month, int day, int hour, int minute, int second) {
  constexpr time_t kDay = 24 * 3600;
  long before = LocalOffset(wall - kDay);
  if (before == LocalOffset(wall + kDay)) return wall - before;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("sql: cannot read time \"{}\"", s)); };
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day)) {
    return bad();
  }
  int64_t nanos = 0;
  bool has_offset = false;
  int offset_seconds = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return bad();
    ++pos;
    if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
        !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t scale = 100000000;
      std::size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return bad();
    }
    if (pos < s.size()) {
      has_offset = true;
      if (s[pos] == 'Z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, pos, 2, oh)) return bad();
        if (pos < s.size()) {
          Expect(s, pos, ':');
          if (!Digits(s, pos, 2, om)) return bad();
          if (pos < s.size()) {
            if (!Expect(s, pos, ':') || !Digits(s, pos, 2, os)) return bad();
          }
        }
        offset_seconds = sign * (oh * 3600 + om * 60 + os);
      } else {
        return bad();
      }
      if (pos != s.size()) return bad();
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  using namespace std::chrono;
  auto fraction = duration_cast<Time::duration>(nanoseconds(nanos));
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (has_offset) {
    if (!ymd.ok()) return bad();
    sys_seconds at =
        sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
    return Time(at) + fraction;
  }
  // A day past the month's end runs on into the next, as with mktime.
  time_t wall = static_cast<time_t>(
      (sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second)).time_since_epoch().count());
  return Time(seconds(LocalToTime(wall, year, month, day, hour, minute, second))) + fraction;
}

}  // namespace platform::sql::text
