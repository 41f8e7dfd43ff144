/*
 * Checks the date-time texts against known instants. Host-zone formatting is tested under a zone
 * that ScopedTz sets for each case, and sub-second parts must round down, also just before the
 * epoch. The text is read back, and a malformed text must give an error quoting it. The
 * fixed-offset formatter is compared with gmtime_r over the whole span system_clock can hold.
 */
#include "record/system/tools/datetime.h"
#include "tests/support/zone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>

namespace record::system::tools {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

using ScopedTz = tests::support::ScopedZone;

TEST(ToolsDatetimeTest, TimestampInHostZone) {
  struct Case {
    const char* zone;
    uint64_t seconds;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"Asia/Shanghai", 1727593610, "2024-09-29 15:06:50"},
      {"America/New_York", 1720000000, "2024-07-03 05:46:40"},  // summer time
      {"America/New_York", 1700000000, "2023-11-14 17:13:20"},
      {"Asia/Kolkata", 0, "1970-01-01 05:30:00"},
      {"UTC", 253402300799, "9999-12-31 23:59:59"},
      // Beyond int64 it stays at the last representable second, in UTC as
      // the C library cannot place it.
      {"UTC", UINT64_MAX, "292277026596-12-04 15:30:07"},
  };
  for (const auto& c : cases) {
    // tz lives for one loop pass only, so each case runs under the zone it names.
    ScopedTz tz(c.zone);
    EXPECT_EQ(GetDatetimeStrFromTimestamp(c.seconds), c.want) << c.zone << " " << c.seconds;
  }
}

TEST(ToolsDatetimeTest, TimePointInHostZoneRoundsDown) {
  {
    ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(GetDatetimeStr(sys_seconds{seconds{1727593610}} + milliseconds{999}),
              "2024-09-29 15:06:50");
  }
  ScopedTz tz("UTC");
  // One millisecond before the epoch rounds down to the previous second rather than toward zero,
  // so the text is 1969-12-31 23:59:59 and not the epoch.
  EXPECT_EQ(GetDatetimeStr(system_clock::time_point{} - milliseconds{1}), "1969-12-31 23:59:59");
}

TEST(ToolsDatetimeTest, ReadsTheTextBackInTheHostZone) {
  ScopedTz tz("Asia/Shanghai");
  // Asia/Shanghai is 8 hours east of UTC, so 15:06:50 there is 07:06:50 UTC, which is instant
  // 1727593610.
  EXPECT_EQ(FormatDateTimeStr("2024-09-29 15:06:50").value(), sys_seconds{seconds{1727593610}});
  // Each text must fail with itself quoted in the message: empty, date only, a trailing character,
  // month 13, and a T in place of the blank.
  for (const char* bad :
       {"", "2024-09-29", "2024-09-29 15:06:50x", "2024-13-01 00:00:00", "2024-09-29T15:06:50"}) {
    EXPECT_EQ(FormatDateTimeStr(bad).error().Message(),
              std::string("invalid date time \"") + bad + "\"")
        << bad;
  }
}

TEST(ToolsDatetimeTest, TimePointAtFixedOffset) {
  // The host's zone must play no part.
  ScopedTz tz("America/New_York");
  struct Case {
    system_clock::time_point tp;
    seconds offset;
    const char* want;
  };
  // 1727593610 at +8 hours gives the Shanghai wall time, and -5:30 from the epoch lands on the
  // evening before. The 2000, 2100 and 1900 pairs straddle February's end in one leap century year
  // and two non-leap ones.
  const Case cases[] = {
      {sys_seconds{seconds{1727593610}}, hours{8}, "2024-09-29 15:06:50"},
      {sys_seconds{seconds{0}}, seconds{0}, "1970-01-01 00:00:00"},
      {sys_seconds{seconds{0}}, -(hours{5} + minutes{30}), "1969-12-31 18:30:00"},
      {system_clock::time_point{} - milliseconds{500}, seconds{0}, "1969-12-31 23:59:59"},
      {sys_seconds{seconds{951782400}}, seconds{0}, "2000-02-29 00:00:00"},
      {sys_seconds{seconds{4107542399}}, seconds{0}, "2100-02-28 23:59:59"},
      {sys_seconds{seconds{4107542400}}, seconds{0}, "2100-03-01 00:00:00"},
      {sys_seconds{seconds{-2203891201}}, seconds{0}, "1900-02-28 23:59:59"},
      {sys_seconds{seconds{-2203891200}}, seconds{0}, "1900-03-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDatetimeStr(c.tp, c.offset), c.want) << c.want;
  }
}

TEST(ToolsDatetimeTest, FixedOffsetCalendarAgreesWithGmtime) {
  // Walk 1678..2261 (what system_clock holds) in odd steps so every month,
  // leap rule and time of day is hit.
  for (int64_t t = -9'200'000'000; t < 9'200'000'000; t += 7'777'777) {
    // The C library's UTC breakdown of the same second gives the expected text.
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    char want[32];
    ::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    // With offset zero the text must match gmtime_r exactly, and t is printed on failure. The step
    // 7,777,777 is not a whole number of days (86,400 s), so the time of day moves on every step.
    ASSERT_EQ(GetDatetimeStr(sys_seconds{seconds{t}}, seconds{0}), want) << t;
  }
}

}  // namespace
}  // namespace record::system::tools
