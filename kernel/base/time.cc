/*
 * Converts between system_clock times, Unix counts and RFC 3339 text, and works out local offsets
 * and midnights. Both formatters share one routine that splits a time into whole seconds and a
 * fraction before the calendar conversion. The parser goes the other way and returns nullopt for
 * text that breaks the pattern or names an impossible date.
 */
#include "base/time.h"

#include <ctime>

#include "base/strings.h"

namespace norvel::timeutil {

using namespace std::chrono;

int64_t UnixMillis() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t UnixNanos() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

SysTime FromUnixMillis(int64_t ms) { return SysTime(milliseconds(ms)); }

int64_t ToUnixMillis(SysTime t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

namespace {

// Rounds the quotient down, where plain division rounds towards zero. For -1 ns and a divisor of
// 1000000000 the quotient 0 becomes -1, so the fraction in format is 999999999 and stays
// non-negative before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

std::string format(SysTime t, bool utc, bool nanos) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1000000000);
  int64_t frac = ns - sec * 1000000000;
  time_t tt = static_cast<time_t>(sec);
  struct tm tmv {};
  long off = 0;
  if (utc) {
    gmtime_r(&tt, &tmv);
  } else {
    localtime_r(&tt, &tmv);
    off = tmv.tm_gmtoff;
  }
  std::string out = str::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (nanos && frac != 0) {
    std::string f = str::Sprintf("%09lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // The sign is split off first so that both parts are positive: -12600 seconds gives 3 and 30,
    // printed as -03:30.
    out += str::Sprintf("%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t, bool utc) { return format(t, utc, true); }
std::string FormatRFC3339(SysTime t, bool utc) { return format(t, utc, false); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  int maxDay = (*mo == 2 && !leap) ? 28 : kDays[*mo - 1];
  if (*d > maxDay) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Keeps nine digits and skips the rest, so a longer fraction is cut, not rounded. A short
      // one is padded below: .5 becomes 500000000 ns.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (digits == 0) return std::nullopt;
    while (digits < 9) {
      frac *= 10;
      digits++;
    }
  }
  int64_t offset = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  struct tm tmv {};
  tmv.tm_year = *y - 1900;
  tmv.tm_mon = *mo - 1;
  tmv.tm_mday = *d;
  tmv.tm_hour = *h;
  tmv.tm_min = *mi;
  tmv.tm_sec = *se;
  // timegm reads the fields as UTC, so the offset is taken off: 00:30 at +05:30 loses 19800
  // seconds and becomes 19:00 on the day before. A second of 60 rolls into the next minute.
  int64_t secs = static_cast<int64_t>(timegm(&tmv)) - offset;
  return SysTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

int64_t LocalOffsetSeconds(SysTime t) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  return tmv.tm_gmtoff;
}

SysTime LocalMidnight(SysTime t, int daysBack) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  tmv.tm_hour = 0;
  tmv.tm_min = 0;
  tmv.tm_sec = 0;
  // The day may drop to 0 or below, which mktime normalises: 1 March less one day is day 0, the
  // last of February. Stepping by calendar days instead of 24 hours keeps the result right across
  // clock changes, for which tm_isdst of -1 makes mktime work out daylight saving anew.
  tmv.tm_mday -= daysBack;
  tmv.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tmv));
}

}  // namespace norvel::timeutil
