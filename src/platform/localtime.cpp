/*
 * Caches the zone's offset per UTC quarter hour on each thread. quarterOf maps t to one of 16
 * thread-local slots by hashing the quarter index, and fills a slot by calling localtime_r on the
 * quarter's first and last second. When both ends agree on offset, DST flag and zone name,
 * LocalOffset returns the cached offset and LocalTm computes the fields with chrono calendar
 * arithmetic; otherwise, or outside years 1 to 9999, both fall back to localtime_r. ReloadZone
 * bumps a generation counter so every slot filled earlier counts as stale.
 */
#include "platform/localtime.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr time_t kQuarter = 15 * 60;
// Years 1 to 9999: the calendar arithmetic below holds there, and the
// quarter's ends do not overflow.
constexpr time_t kFirst = -62135596800;
// kFirst is the first second of year 1 and kLast the last second of year 9999, both UTC.
constexpr time_t kLast = 253402300799;

// Each slot records the generation it was filled under, and a mismatch forces a refill.
std::atomic<unsigned> zone_generation{0};

struct Quarter {
  unsigned generation = 0;
  time_t index = -1;
  bool uniform = false;  // the same offset at both ends
  long offset = 0;
  int isdst = 0;
  const char* zone = nullptr;
};

// Rounds toward negative infinity: floorDiv(-1, 900) is -1 where -1 / 900 is 0, so seconds before
// 1970 fall into the quarter that contains them.
time_t floorDiv(time_t a, time_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The quarter of t, or nullptr outside years 1 to 9999.
const Quarter* quarterOf(time_t t) {
  if (t < kFirst || t > kLast) return nullptr;
  // thread_local, so looking up a slot takes no lock.
  thread_local std::array<Quarter, 16> cache;
  const unsigned generation = zone_generation.load(std::memory_order_acquire);
  const time_t index = floorDiv(t, kQuarter);
  // Hashed: the slots of instants a day apart (96 quarters) must differ.
  const uint64_t h = static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15u;
  // The top 4 bits of the product pick one of the 16 slots.
  Quarter& q = cache[static_cast<size_t>(h >> 60)];
  if (q.index == index && q.generation == generation) return &q;
  const time_t first = index * kQuarter;
  const time_t last = first + kQuarter - 1;
  std::tm a{}, b{};
  localtime_r(&first, &a);
  // Both ends of the quarter are sampled; a change of offset inside the quarter makes them differ,
  // and uniform stays false.
  localtime_r(&last, &b);
  q = Quarter{.generation = generation,
              .index = index,
              .uniform = a.tm_gmtoff == b.tm_gmtoff && a.tm_isdst == b.tm_isdst &&
                         a.tm_zone != nullptr && b.tm_zone != nullptr &&
                         std::strcmp(a.tm_zone, b.tm_zone) == 0,
              .offset = a.tm_gmtoff,
              .isdst = a.tm_isdst,
              .zone = a.tm_zone};
  return &q;
}

// Breaks t down as UTC using chrono. floor<days> keeps in_day within a day for negative t, so t =
// -1 gives 1969-12-31 23:59:59. tm_wday counts from Sunday as 0, and isdst, gmtoff and zone are
// left for the caller.
std::tm fields(time_t t) {
  using namespace std::chrono;
  const sys_seconds s{seconds(t)};
  const sys_days day = floor<days>(s);
  const year_month_day ymd{day};
  const auto in_day = s - day;
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(duration_cast<hours>(in_day).count());
  tm.tm_min = static_cast<int>(duration_cast<minutes>(in_day).count() % 60);
  tm.tm_sec = static_cast<int>(in_day.count() % 60);
  tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count());
  return tm;
}

}  // namespace

long LocalOffset(time_t t) {
  const Quarter* q = quarterOf(t);
  // A slot that is not uniform is still answered exactly, by localtime_r.
  if (q != nullptr && q->uniform) return q->offset;
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::tm LocalTm(time_t t) {
  const Quarter* q = quarterOf(t);
  if (q == nullptr || !q->uniform) {
    std::tm tm{};
    // Failure yields an all-zero tm, as the header promises.
    if (localtime_r(&t, &tm) == nullptr) return std::tm{};
    return tm;
  }
  // Shifting t by the offset and reading it as UTC gives the local wall clock, e.g. offset 3600 at
  // t = 0 gives 1970-01-01 01:00:00.
  std::tm tm = fields(t + q->offset);
  tm.tm_isdst = q->isdst;
  tm.tm_gmtoff = q->offset;
  tm.tm_zone = q->zone;
  return tm;
}

std::tm UtcTm(time_t t) {
  std::tm tm{};
  if (t < kFirst || t > kLast) {
    if (gmtime_r(&t, &tm) == nullptr) return std::tm{};
    return tm;
  }
  tm = fields(t);
  // A string literal, so the pointer stays valid after the call.
  tm.tm_zone = "GMT";
  return tm;
}

void ReloadZone() {
  ::tzset();
  // The increment comes after tzset, so a thread that loads the new generation refills its slots
  // with the new zone already in place.
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace platform
