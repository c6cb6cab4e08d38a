// Date and time: serials from parts and parts from serials, and month and
// weekday arithmetic.
#include <cmath>
#include <ctime>

#include "office/formula_functions.h"
#include "office/numfmt.h"

namespace norvel::office::calc::fn {

namespace {

// The serial of the last day a date can have, 9999-12-31, plus one.
constexpr double kEndOfDates = 2958466;

// Argument i as the whole days of a date.
bool dateArg(Call& c, size_t i, long long* days, V* err) {
  double x;
  if (!c.num(i, &x, err)) return false;
  // The bound is tested before rounding down, so 2958465.75 still counts as day 2958465.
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
  // Serials of the 1904 system start 1462 days later and are shifted first. Serial 1 of the 1900
  // system gives 7 % 7 = 0; serial 0 of the 1904 system gives 1468 % 7 = 5, a Friday.
  return static_cast<int>((days + (date1904 ? 1462 : 0) + 6) % 7);
}

V datePart(Call& c, int part) {
  long long days;
  V err;
  if (!dateArg(c, 0, &days, &err)) return err;
  CivilDate d = serialToDate(days, c.date1904());
  return V::num(part == 0 ? d.year : part == 1 ? d.month : d.day);
}

}  // namespace

V date(Call& c) {
  double y, m, d;
  V err;
  if (!c.num(0, &y, &err) || !c.num(1, &m, &err) || !c.num(2, &d, &err)) return err;
  long long yy = static_cast<long long>(std::trunc(y));
  if (yy < 0 || yy > 9999) return V::err("#NUM!");
  // Smaller years count from 1900: 108 becomes 2008.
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
  // The time is a fraction of a day of 86400 seconds: noon adds 43200 / 86400 = 0.5.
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
  // Types 12 to 16 start the week on Tuesday to Saturday, and t - 10 is that day's s0. For 16 a
  // Saturday gives 7 % 7 + 1 = 1 and a Sunday 2.
  if (t >= 12 && t <= 16) return V::num((s0 + 7 - (t - 10) % 7) % 7 + 1);
  return V::err("#NUM!");
}

V eomonth(Call& c) {
  double x, m;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &m, &err)) return err;
  if (x < 0 || x >= kEndOfDates) return V::err("#NUM!");
  bool d1904 = c.date1904();
  CivilDate d = serialToDate(static_cast<long long>(std::floor(x)), d1904);
  // Counts up to the month after the target, whose first day less one is the wanted end whatever
  // the month's length. January 2024 with m = 1 gives 24290, so y = 2024 and mo = 3, and the day
  // before 1 March is 29 February.
  long long months = static_cast<long long>(d.year) * 12 + (d.month - 1) +
                     static_cast<long long>(std::trunc(m)) + 1;
  // Integer division truncates towards zero, so negatives are shifted to round down and keep mo in
  // 1 to 12: months = -1 gives y = -1 and mo = 12.
  long long y = months >= 0 ? months / 12 : (months - 11) / 12;
  long long mo = months - y * 12 + 1;
  if (y < 1900 || y > 9999) return V::err("#NUM!");
  double serial = dateToSerial(y, mo, 1, d1904) - 1;
  if (serial < 0) return V::err("#NUM!");
  return V::num(serial);
}

}  // namespace norvel::office::calc::fn
