/*
 * Turns the store's times into RFC 3339 text and back, and defines the JSON codecs of the records.
 * Writing goes through FormatTime, which uses timeutil for times the system clock type can hold
 * and its own calendar arithmetic for the rest. Reading goes through parseTime, which uses the
 * same arithmetic for every date and reduces any zone offset to UTC. All of it works on Unix
 * milliseconds and shares no state.
 */
#include "store/records.h"

#include <cstdio>

namespace norvel::store {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, 0 for 1 March. For 1970-01-01 it is 306, with era 4 and year 369
  // of it; that makes 584388 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing. On the last day of an era, 146096, this gives 145999
  // / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds toward the past, so -1 ms falls on day -1 with 86399999 ms left, not on day 0 with a
// negative rest.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Times the system clock type holds (about 1678 to 2261).
constexpr int64_t kSysMinMs = -9'000'000'000'000;
// In nanoseconds this is 9.0e18, just under the 9.22e18 that an int64_t holds.
constexpr int64_t kSysMaxMs = 9'000'000'000'000;

std::string formatUTC(int64_t ms) {
  int64_t days = floorDiv(ms, 86'400'000);
  int64_t rest = ms - days * 86'400'000;
  int64_t y, m, d;
  civilFromDays(days, &y, &m, &d);
  char buf[64];
  int64_t frac = rest % 1000;
  rest /= 1000;
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
  } else {
    int digits = 3;
    // Drops trailing zeros while the width keeps the leading ones: 120 becomes ".12" and 50
    // becomes ".05". It ends because frac is not zero here.
    while (frac % 10 == 0) {
      frac /= 10;
      digits--;
    }
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%0*lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60), digits, static_cast<long long>(frac));
  }
  return buf;
}

// RFC 3339 text to Unix ms (fraction below a millisecond dropped toward the
// past, as Unix-millisecond conversion does).
bool parseTime(std::string_view s, int64_t* out) {
  auto num = [&](size_t pos, size_t len, int64_t* v) {
    if (pos + len > s.size()) return false;
    *v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The num calls must come first: the one at 17 fails for texts under 19 characters, so the
  // separators are read within bounds.
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &se) || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  size_t pos = 19;
  int64_t fracMs = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the third are counted but not used; ".5" is scaled up to 500 below and
      // ".123456" stays 123.
      if (digits < 3) fracMs = fracMs * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0) return false;
    for (int i = digits; i < 3; i++) fracMs *= 10;
  }
  int64_t offset = 0;
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return false;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    // The length is tested first, so exactly "+hh:mm" remains before its characters are read.
    if (pos + 6 != s.size() || !num(pos + 1, 2, &oh) || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return false;
  }
  // The fraction is added after the sign is settled, so 23:59:59.5Z on 1969-12-31 gives -1000 +
  // 500 = -500.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  *out = secs * 1000 + fracMs;
  return true;
}

}  // namespace

std::string FormatTime(const Time& t) {
  // The zero time, -62135596800000, lies below the range and is therefore written in UTC.
  if (t.ms < kSysMinMs || t.ms > kSysMaxMs) return formatUTC(t.ms);
  return timeutil::FormatRFC3339Nano(t.Sys());
}

void JsonEncode(json::Writer& w, const Time& t) { w.String(FormatTime(t)); }

Error JsonDecode(json::ValueRef v, Time& t) {
  if (!v.IsString()) return Error::New("json: time must be an RFC 3339 string");
  int64_t ms;
  if (!parseTime(v.GetString(), &ms)) {
    return Error::New("parsing time " + std::string(v.raw()) + " as RFC 3339");
  }
  // Set only after a full parse, so a failed decode leaves t as it was.
  t.ms = ms;
  return Error();
}

// The codecs of the records of records.h.
NORVEL_JSON_CODEC_DEFINE(Summary);
// Every name here pairs with a NORVEL_JSON_CODEC line in records.h; a new record needs both.
NORVEL_JSON_CODEC_DEFINE(UsageEvent);
NORVEL_JSON_CODEC_DEFINE(UsageTotals);
NORVEL_JSON_CODEC_DEFINE(UsageDay);
NORVEL_JSON_CODEC_DEFINE(UsageModelRow);
NORVEL_JSON_CODEC_DEFINE(UsageToolRow);
NORVEL_JSON_CODEC_DEFINE(UsageSkillRow);
NORVEL_JSON_CODEC_DEFINE(UsageSessionRow);
NORVEL_JSON_CODEC_DEFINE(UsageSummary);
NORVEL_JSON_CODEC_DEFINE(Submission);
NORVEL_JSON_CODEC_DEFINE(Execution);
NORVEL_JSON_CODEC_DEFINE(FileChange);

}  // namespace norvel::store
