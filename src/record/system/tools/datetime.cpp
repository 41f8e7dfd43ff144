#include "record/system/tools/datetime.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include "platform/localtime.h"
#include "platform/text.h"

namespace record::system::tools {

namespace {

std::string Format(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(year),
                month, day, hour, minute, second);
  return buf;
}

// Seconds since the epoch as a calendar text, with no zone applied. Plain
// arithmetic (days to civil date), so it covers any int64 instant.
std::string FormatUtc(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shift the epoch to 0000-03-01 so leap days fall at the end of a year.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], from March
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Format(year, month, day, static_cast<unsigned>(rem / 3600),
                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
}

std::string FormatLocal(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  const std::tm tm = platform::LocalTm(t);
  if (tm.tm_mday == 0) return FormatUtc(secs);
  return Format(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
}

int64_t FloorSeconds(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
}

}  // namespace

std::string GetDatetimeStrFromTimestamp(uint64_t seconds) {
  // Past int64 the instant is beyond any calendar anyway; clamp rather than
  // wrap into a date before 1970.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return FormatLocal(static_cast<int64_t>(seconds > kMax ? kMax : seconds));
}

std::string GetDatetimeStr(std::chrono::system_clock::time_point tp) {
  return FormatLocal(FloorSeconds(tp));
}

std::string GetDatetimeStr(std::chrono::system_clock::time_point tp,
                           std::chrono::seconds utc_offset) {
  return FormatUtc(FloorSeconds(tp) + utc_offset.count());
}

platform::Result<std::chrono::system_clock::time_point> FormatDateTimeStr(std::string_view text) {
  struct tm tm {};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (copy.size() != 19 || end == nullptr || *end != '\0') {
    return platform::Fail("invalid date time " + platform::Quote(text));
  }
  tm.tm_isdst = -1;  // the zone's own rule for that day
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1))
    return platform::Fail("invalid date time " + platform::Quote(text));
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace record::system::tools
