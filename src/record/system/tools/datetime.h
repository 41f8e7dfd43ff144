// Date and time texts as the server shows them: "2024-09-29 15:06:50".
//
// g++ 12's standard library has no std::chrono::time_zone, so a zone other
// than the host's is given as a fixed offset from UTC. The host's zone comes
// from the C library (localtime_r, which honours TZ) and so follows its
// daylight-saving rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace record::system::tools {

// Unix seconds in the host's zone. An instant the C library cannot place in
// the local zone (a year beyond its range) is shown in UTC instead.
std::string GetDatetimeStrFromTimestamp(uint64_t seconds);

// tp, rounded down to the second, in the host's zone.
std::string GetDatetimeStr(std::chrono::system_clock::time_point tp);

// tp, rounded down to the second, at a fixed offset east of UTC
// (std::chrono::hours(8) for China).
std::string GetDatetimeStr(std::chrono::system_clock::time_point tp,
                           std::chrono::seconds utc_offset);

// Reads "YYYY-MM-DD HH:MM:SS" as a time of the host's zone; fails with
// "invalid date time %q" on any other text.
platform::Result<std::chrono::system_clock::time_point> FormatDateTimeStr(std::string_view text);

}  // namespace record::system::tools
