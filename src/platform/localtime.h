// The host's local time, read without glibc's process-wide zone lock.
//
// localtime_r and gmtime_r take that lock on every call, and a page of rows
// converts dozens of times on many threads at once. Here the zone is asked
// once per quarter hour of UTC on each thread (zones change their offset
// only at quarter hours), and its answer kept only where both ends of the
// quarter agree, so an instant beside a change is still read exactly. The
// zone is the one the process loaded, as localtime_r uses it.
#pragma once

#include <ctime>

namespace platform {

// Seconds east of UTC that the host's zone is at t.
long LocalOffset(time_t t);
// As localtime_r: the fields of t in the host's zone (tm_gmtoff, tm_isdst
// and tm_zone included). Where the C library cannot place t (a year past
// int), every field is zero: tm_mday 0 tells.
std::tm LocalTm(time_t t);
// As gmtime_r, and zero in the same way.
std::tm UtcTm(time_t t);

// Loads the zone named by TZ again (tzset) and has every thread read it
// from then on. A running server never changes zone; tests do.
void ReloadZone();

}  // namespace platform
