// Number formats: the text a spreadsheet shows for a value under a format
// code (sections, literals, digit placeholders, thousands, percent,
// scientific, fractions, dates and times), and the General form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::office {

// The code of a built-in format id; empty for an id without one.
std::string_view builtinNumberFormat(int id);

// General: 15 significant digits, plain from 1E-9 up to below 1E+15,
// scientific ("1.5E+20") outside and below 1E-4 where the plain form
// would run past 16 decimal places ("1.42857142857143E-06").
std::string generalNumber(double v);

class NumberFormat {
 public:
  explicit NumberFormat(std::string_view code);
  ~NumberFormat();
  NumberFormat(NumberFormat&&) noexcept;
  NumberFormat& operator=(NumberFormat&&) noexcept;

  std::string number(double v, bool date1904) const;
  // A text under the format's text section; unchanged when it has none.
  std::string text(std::string_view s) const;
  // Whether the format renders numbers as dates or times.
  bool isDate() const;
  bool isGeneral() const;
  // Whether some number may be shown as an empty text (";;;" and the like).
  bool mayHide() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The days of a serial date as (year, month, day), in the 1900 system with
// its 29 February 1900, or the 1904 system.
struct CivilDate {
  int year = 0, month = 0, day = 0;
};
CivilDate serialToDate(long long days, bool date1904);
// The serial of a date (months and days may run over, as DATE allows).
double dateToSerial(long long year, long long month, long long day, bool date1904);

// A date, a time or both written as text, read as spreadsheets read what is
// typed into a cell: the year first ("2024-01-15", "2024/1/5", a time after
// a blank or, with dashes, a "T"), US order ("1/15/2024", "1/15/24"),
// English month names ("15-Jan-2024", "15 Jan 2024", "Jan 15, 2024") and
// times ("10:30", "10:30:15.5", "2:30 PM", "10 am"; a time alone may pass
// 24 hours). Two-digit years are 1930 to 2029. Anything else, an impossible
// date or time, or a date before the date system begins, is no date.
struct DateTimeText {
  double serial = 0;
  bool hasDate = false, hasTime = false;
};
std::optional<DateTimeText> readDateTime(std::string_view text, bool date1904);

}  // namespace norvel::office
