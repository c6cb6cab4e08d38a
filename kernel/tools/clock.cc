/*
 * Carries a device time zone in the context and uses it to turn an instant into local date text.
 * The setters store either a named zone or a fixed offset under one key, and TimeIn reads it back,
 * using the process's local zone when none is stored. The current_time tool joins these steps, so
 * the context given to its handler must already hold the zone.
 */
#include "tools/clock.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <ctime>

#include "base/strings.h"

namespace norvel::tools {

namespace {

struct DeviceZone {
  const date::time_zone* tz = nullptr;  // a named zone, else the fixed offset
  int64_t offsetMinutes = 0;
};

const ContextKey<DeviceZone> deviceZoneKey{"tools.deviceZone"};

const date::time_zone* lookupZone(std::string_view name) {
  try {
    // locate_zone throws for an unknown name; null lets WithDeviceTimeZone fall back to the
    // offset.
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

}  // namespace

Context WithDeviceUTCOffset(const Context& ctx, std::optional<int64_t> minutes) {
  // A missing or out-of-range offset returns the context unchanged, so a zone set earlier stays in
  // force.
  if (!minutes || *minutes < -840 || *minutes > 840) return ctx;
  return WithValue(ctx, deviceZoneKey, DeviceZone{nullptr, *minutes});
}

Context WithDeviceTimeZone(const Context& ctx, std::string_view name,
                           std::optional<int64_t> minutes) {
  if (!name.empty() && name != "Local" && name.size() <= 128) {
    if (const date::time_zone* tz = lookupZone(name)) {
      return WithValue(ctx, deviceZoneKey, DeviceZone{tz, 0});
    }
  }
  return WithDeviceUTCOffset(ctx, minutes);
}

ZonedTime TimeIn(const Context& ctx, timeutil::SysTime t) {
  ZonedTime out;
  out.instant = t;
  if (const DeviceZone* z = ctx.Value(deviceZoneKey)) {
    if (z->tz != nullptr) {
      try {
        // The offset is looked up for t itself, not for the present, so daylight saving follows
        // the instant shown.
        auto info = z->tz->get_info(std::chrono::time_point_cast<std::chrono::seconds>(t));
        out.offsetSeconds = info.offset.count();
        out.abbrev = info.abbrev;
        return out;
      } catch (...) {
        // Fall through to the local zone.
      }
    } else {
      out.offsetSeconds = z->offsetMinutes * 60;
      return out;
    }
  }
  // Reached when the context holds no zone or the named zone's lookup threw.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  out.offsetSeconds = tmv.tm_gmtoff;
  out.abbrev = tmv.tm_zone != nullptr ? tmv.tm_zone : "";
  return out;
}

ZonedTime DeviceNow(const Context& ctx) { return TimeIn(ctx, std::chrono::system_clock::now()); }

std::string DescribeNow(const ZonedTime& t) {
  using namespace std::chrono;
  // Adding the offset lets plain calendar arithmetic yield local fields: 02:35 UTC plus 28800
  // seconds reads as 10:35.
  auto local = time_point_cast<seconds>(t.instant) + seconds(t.offsetSeconds);
  // floor rounds towards the past, so the time of day stays non-negative even before 1970.
  auto day = floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{local - day};
  // c_encoding counts from Sunday as 0, the order kWeekdays must keep.
  unsigned wd = date::weekday{day}.c_encoding();
  std::string dateText =
      str::Sprintf("%04d-%02u-%02u", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  std::string timeText = str::Sprintf("%02d:%02d", static_cast<int>(hms.hours().count()),
                                      static_cast<int>(hms.minutes().count()));
  std::string zone = t.abbrev.empty() ? "" : t.abbrev + ", ";
  int64_t off = t.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -12600 gives 3 and 30 and prints as "-03:30".
  if (off < 0) off = -off;
  std::string offset = str::Sprintf("%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                                    static_cast<long long>(off % 3600 / 60));
  return str::Sprintf("%s %s %s (time zone %sUTC%s)", dateText.c_str(), kWeekdays[wd],
                      timeText.c_str(), zone.c_str(), offset.c_str());
}

Tool currentTimeTool() {
  Tool t;
  t.Name = "current_time";
  t.Description =
      "Get the local machine's current date and time (including weekday and time zone). Whenever "
      "you need to work out a relative date such as \"today/yesterday/the last N days\" or \"this "
      "month\", call this first instead of guessing.";
  t.Schema = schema({});
  t.Effect = kEffectRead;
  t.Handler = [](const Context& ctx, std::string_view, Env&) -> ToolOutput {
    return DescribeNow(DeviceNow(ctx));
  };
  return t;
}

}  // namespace norvel::tools
