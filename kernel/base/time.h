// Wall-clock times and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::timeutil {

using SysTime = std::chrono::system_clock::time_point;

int64_t UnixMillis();
int64_t UnixNanos();
SysTime FromUnixMillis(int64_t ms);
int64_t ToUnixMillis(SysTime t);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in UTC
// ("Z") or in the local zone with its offset.
std::string FormatRFC3339Nano(SysTime t, bool utc = false);
// RFC 3339 without fraction.
std::string FormatRFC3339(SysTime t, bool utc = false);
std::optional<SysTime> ParseRFC3339(std::string_view s);

// Offset of the local zone from UTC at t, in seconds east.
int64_t LocalOffsetSeconds(SysTime t);
// Local midnight of the day that contains t, minus `daysBack` days.
SysTime LocalMidnight(SysTime t, int daysBack = 0);

}  // namespace norvel::timeutil
