// The device clock: the user's time zone travels in the turn's context to the
// tools and the system prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "tools/registry.h"

namespace norvel::tools {

// An instant together with the zone it is shown in.
struct ZonedTime {
  timeutil::SysTime instant;
  int64_t offsetSeconds = 0;
  // The zone's abbreviation; empty for an unnamed fixed offset.
  std::string abbrev;
};

// A fixed zone that many minutes east of UTC, for offsets within ±840.
Context WithDeviceUTCOffset(const Context& ctx, std::optional<int64_t> minutes);
// A zone of the time-zone database by name, else the offset.
Context WithDeviceTimeZone(const Context& ctx, std::string_view name,
                           std::optional<int64_t> minutes);
// The instant in the context's zone, or in the kernel's local zone.
ZonedTime TimeIn(const Context& ctx, timeutil::SysTime t);
ZonedTime DeviceNow(const Context& ctx);
// "2026-12-14 Monday 10:35 (time zone CST, UTC+08:00)".
std::string DescribeNow(const ZonedTime& t);

// The current_time tool.
Tool currentTimeTool();

}  // namespace norvel::tools
