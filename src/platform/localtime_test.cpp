#include "platform/localtime.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/zone.h"

namespace platform {
namespace {

void ExpectSameFields(const std::tm& want, const std::tm& got, time_t t) {
  EXPECT_EQ(want.tm_year, got.tm_year) << t;
  EXPECT_EQ(want.tm_mon, got.tm_mon) << t;
  EXPECT_EQ(want.tm_mday, got.tm_mday) << t;
  EXPECT_EQ(want.tm_hour, got.tm_hour) << t;
  EXPECT_EQ(want.tm_min, got.tm_min) << t;
  EXPECT_EQ(want.tm_sec, got.tm_sec) << t;
  EXPECT_EQ(want.tm_wday, got.tm_wday) << t;
  EXPECT_EQ(want.tm_yday, got.tm_yday) << t;
  EXPECT_EQ(want.tm_isdst, got.tm_isdst) << t;
  EXPECT_EQ(want.tm_gmtoff, got.tm_gmtoff) << t;
}

// Every seventh second around the zones' changes of offset, and a spread
// of instants before 1970 and far ahead, read as localtime_r reads them;
// each zone loaded anew, as a test may.
TEST(LocalTimeTest, AgreesWithLocaltimeAcrossChangesOfOffset) {
  struct Zone {
    const char* tz;
    time_t change;  // an instant of a change of offset
  };
  const Zone zones[] = {
      {"Europe/Berlin", 1711846800},        // 2024-03-31 01:00 UTC, +1 to +2
      {"Europe/Berlin", 1729990800},        // 2024-10-27 01:00 UTC, +2 to +1
      {"Australia/Lord_Howe", 1712415600},  // 2024-04-07, a half-hour change
      {"Asia/Kathmandu", 504901800},        // 1986-01-01, +5:30 to +5:45
      {"Asia/Shanghai", 0},
  };
  for (const Zone& z : zones) {
    tests::support::ScopedZone zone(z.tz);
    for (time_t t = z.change - 1800; t <= z.change + 1800; t += 7) {
      std::tm want{};
      localtime_r(&t, &want);
      ExpectSameFields(want, LocalTm(t), t);
      EXPECT_EQ(want.tm_gmtoff, LocalOffset(t)) << z.tz << " " << t;
    }
    for (time_t t = -2208988800; t < 4102444800; t += 86413 * 37) {
      std::tm want{};
      localtime_r(&t, &want);
      ExpectSameFields(want, LocalTm(t), t);
      std::tm utc{};
      gmtime_r(&t, &utc);
      ExpectSameFields(utc, UtcTm(t), t);
    }
  }
}

}  // namespace
}  // namespace platform
