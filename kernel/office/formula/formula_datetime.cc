// Date and time: serials from parts and parts from serials, month and
// weekday arithmetic, the days between dates, and dates and times written
// as text.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "base/strings.h"
#include "office/formula/formula_functions.h"
#include "office/xlsx/numfmt.h"

namespace norvel::office::calc::fn {

namespace {

// The serial of the last day a date can have, 9999-12-31, plus one.
constexpr double kEndOfDates = 2958466;

// Argument i as the whole days of a date.
bool dateArg(Call& c, size_t i, long long* days, V* err) {
  double x;
  if (!c.num(i, &x, err)) return false;
  if (x < 0 || x >= kEndOfDates) {
    *err = V::err("#NUM!");
    return false;
  }
  *days = static_cast<long long>(std::floor(x));
  return true;
}

// 0 for a Sunday to 6 for a Saturday; serial 1 of the 1900 system is a
// Sunday.
int sunday0(long long days, bool date1904) {
  return static_cast<int>((days + (date1904 ? 1462 : 0) + 6) % 7);
}

V datePart(Call& c, int part) {
  long long days;
  V err;
  if (!dateArg(c, 0, &days, &err)) return err;
  CivilDate d = serialToDate(days, c.date1904());
  return V::num(part == 0 ? d.year : part == 1 ? d.month : d.day);
}

// The date some months on: the same day, or the month's last day when it
// is shorter; with endOfMonth always the last day.
V monthsOn(Call& c, bool endOfMonth) {
  double x, m;
  V err;
  if (!c.num(0, &x, &err) || !c.whole(1, &m, &err)) return err;
  if (x < 0 || x >= kEndOfDates) return V::err("#NUM!");
  bool d1904 = c.date1904();
  CivilDate d = serialToDate(static_cast<long long>(std::floor(x)), d1904);
  long long months =
      static_cast<long long>(d.year) * 12 + (d.month - 1) + static_cast<long long>(m);
  long long y = months >= 0 ? months / 12 : (months - 11) / 12;
  long long mo = months - y * 12 + 1;
  if (y < 1900 || y > 9999) return V::err("#NUM!");
  double first = dateToSerial(y, mo, 1, d1904), next = dateToSerial(y, mo + 1, 1, d1904);
  double serial = endOfMonth ? next - 1 : first + std::min<double>(d.day, next - first) - 1;
  if (serial < 0) return V::err("#NUM!");
  return V::num(serial);
}

// The part of the time of day: 0 hours, 1 minutes, 2 seconds, to the
// nearest second within the day.
V timePart(Call& c, int part) {
  double x;
  V err;
  if (!c.num(0, &x, &err)) return err;
  if (x < 0) return V::err("#NUM!");
  double secs = std::min(std::round((x - std::floor(x)) * 86400), 86399.0);
  long long s = static_cast<long long>(secs);
  return V::num(static_cast<double>(part == 0 ? s / 3600 : part == 1 ? s / 60 % 60 : s % 60));
}

// The weekdays (Monday to Friday) from lo to hi, both counted.
long long weekdaysBetween(long long lo, long long hi, bool date1904) {
  long long total = hi - lo + 1, full = total / 7;
  long long n = full * 5;
  for (long long d = lo + full * 7; d <= hi; d++) {
    int w = sunday0(d, date1904);
    if (w != 0 && w != 6) n++;
  }
  return n;
}

}  // namespace

V date(Call& c) {
  double y, m, d;
  V err;
  if (!c.num(0, &y, &err) || !c.num(1, &m, &err) || !c.num(2, &d, &err)) return err;
  long long yy = static_cast<long long>(std::trunc(y));
  if (yy < 0 || yy > 9999) return V::err("#NUM!");
  if (yy < 1900) yy += 1900;
  double serial = dateToSerial(yy, static_cast<long long>(std::trunc(m)),
                               static_cast<long long>(std::trunc(d)), c.date1904());
  if (serial < 0) return V::err("#NUM!");
  return V::num(serial);
}

V year(Call& c) { return datePart(c, 0); }
V month(Call& c) { return datePart(c, 1); }
V day(Call& c) { return datePart(c, 2); }

namespace {

V clock(Call& c, bool withTime) {
  time_t now = std::time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  double serial = dateToSerial(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, c.date1904());
  if (withTime) serial += (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 86400.0;
  return V::num(serial);
}

}  // namespace

V today(Call& c) { return clock(c, false); }
V now(Call& c) { return clock(c, true); }

V weekday(Call& c) {
  double x, type = 1;
  V err;
  if (!c.num(0, &x, &err)) return err;
  if (c.has(1) && !c.num(1, &type, &err)) return err;
  if (x < 0) return V::err("#NUM!");
  int s0 = sunday0(static_cast<long long>(std::floor(x)), c.date1904());
  int t = static_cast<int>(type);
  if (t != type) return V::err("#NUM!");
  if (t == 1 || t == 17) return V::num(s0 + 1);
  if (t == 2 || t == 11) return V::num((s0 + 6) % 7 + 1);
  if (t == 3) return V::num((s0 + 6) % 7);
  if (t >= 12 && t <= 16) return V::num((s0 + 7 - (t - 10) % 7) % 7 + 1);
  return V::err("#NUM!");
}

V eomonth(Call& c) { return monthsOn(c, true); }
V edate(Call& c) { return monthsOn(c, false); }

// Whole years, months or days from a start to an end date, or what is left
// of them: "MD" days beyond whole months, "YM" months beyond whole years,
// "YD" days beyond whole years.
V datedif(Call& c) {
  long long s, e;
  V err;
  if (!dateArg(c, 0, &s, &err) || !dateArg(c, 1, &e, &err)) return err;
  V unitV = c.value(2);
  if (unitV.k == V::Err) return unitV;
  if (s > e) return V::err("#NUM!");
  std::string unit = str::ToUpperASCII(toText(unitV));
  bool d1904 = c.date1904();
  CivilDate a = serialToDate(s, d1904), b = serialToDate(e, d1904);
  long long months = (b.year - a.year) * 12LL + (b.month - a.month) - (b.day < a.day ? 1 : 0);
  if (unit == "D") return V::num(static_cast<double>(e - s));
  if (unit == "M") return V::num(static_cast<double>(months));
  if (unit == "Y") return V::num(static_cast<double>(months / 12));
  if (unit == "YM") return V::num(static_cast<double>(months % 12));
  // Days beyond the whole months: from the start's day in the end's month,
  // or, when the end's day comes before it, in the month before (days run
  // over into the end's month).
  if (unit == "MD") {
    if (b.day >= a.day) return V::num(b.day - a.day);
    return V::num(e - dateToSerial(b.year, b.month - 1, a.day, d1904));
  }
  if (unit == "YD") {
    bool later = a.month > b.month || (a.month == b.month && a.day > b.day);
    return V::num(e - dateToSerial(b.year - (later ? 1 : 0), a.month, a.day, d1904));
  }
  return V::err("#NUM!");
}

V days(Call& c) {
  long long e, s;
  V err;
  if (!dateArg(c, 0, &e, &err) || !dateArg(c, 1, &s, &err)) return err;
  return V::num(static_cast<double>(e - s));
}

// Weekdays from a start to an end date, both counted, less the holidays
// among them; negative when the end comes first. Holidays in ranges are
// their dates; texts there are passed over.
V networkdays(Call& c) {
  long long a, b;
  V err;
  if (!dateArg(c, 0, &a, &err) || !dateArg(c, 1, &b, &err)) return err;
  std::vector<long long> off;
  if (c.has(2)) {
    const V& h = c.args[2];
    if (h.k == V::Ref || h.k == V::Arr) {
      auto bad = c.untilError(h, [&](const V& v) {
        if (v.k == V::Num && v.n >= 0) off.push_back(static_cast<long long>(std::floor(v.n)));
      });
      if (bad) return *bad;
    } else {
      long long d;
      if (!dateArg(c, 2, &d, &err)) return err;
      off.push_back(d);
    }
  }
  bool d1904 = c.date1904();
  long long lo = std::min(a, b), hi = std::max(a, b);
  long long n = weekdaysBetween(lo, hi, d1904);
  std::sort(off.begin(), off.end());
  off.erase(std::unique(off.begin(), off.end()), off.end());
  for (long long d : off) {
    int w = sunday0(d, d1904);
    if (d >= lo && d <= hi && w != 0 && w != 6) n--;
  }
  return V::num(static_cast<double>(a <= b ? n : -n));
}

// The date of a text; a time in it is left out, a number is no text.
V datevalue(Call& c) {
  V a = c.value(0);
  if (a.k == V::Err) return a;
  if (a.k != V::Str) return V::err("#VALUE!");
  auto d = readDateTime(a.s, c.date1904());
  if (!d || !d->hasDate) return V::err("#VALUE!");
  return V::num(std::floor(d->serial));
}

// Hours, minutes and seconds run over into each other; the result is a
// time of day.
V time(Call& c) {
  double h, m, s;
  V err;
  if (!c.whole(0, &h, &err) || !c.whole(1, &m, &err) || !c.whole(2, &s, &err)) return err;
  if (h > 32767 || m > 32767 || s > 32767) return V::err("#NUM!");
  double total = h * 3600 + m * 60 + s;
  if (total < 0) return V::err("#NUM!");
  return V::num(std::fmod(total, 86400) / 86400);
}

V hour(Call& c) { return timePart(c, 0); }
V minute(Call& c) { return timePart(c, 1); }
V second(Call& c) { return timePart(c, 2); }

}  // namespace norvel::office::calc::fn
