// The values a formula works with (numbers, texts, booleans, errors,
// blanks, references and arrays) and the spreadsheet rules between them:
// coercions, comparison at 15 digits, rounding, and the criteria of COUNTIF
// and its relatives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/xlsx/cellref.h"
#include "office/xlsx/workbook.h"

namespace norvel::office::calc {

struct Area {
  int sheet = 0;
  int c1 = 0, r1 = 0, c2 = 0, r2 = 0;
  int sheet2 = -1;  // the last sheet of a 3-D reference
  long long cells() const {
    return static_cast<long long>(c2 - c1 + 1) * static_cast<long long>(r2 - r1 + 1);
  }
  bool threeD() const { return sheet2 >= 0 && sheet2 != sheet; }
  bool single() const { return c1 == c2 && r1 == r2 && !threeD(); }
  int rows() const { return r2 - r1 + 1; }
  int cols() const { return c2 - c1 + 1; }
};

struct ArrayValue;

struct V {
  enum K : uint8_t { Num, Str, Bool, Err, Empty, Ref, Missing, Arr } k = Empty;
  double n = 0;
  std::string s;
  Area r;
  std::shared_ptr<const ArrayValue> a;

  static V num(double x) {
    V v;
    v.k = Num;
    v.n = x;
    return v;
  }
  static V str(std::string x) {
    V v;
    v.k = Str;
    v.s = std::move(x);
    return v;
  }
  static V boolean(bool b) {
    V v;
    v.k = Bool;
    v.n = b ? 1 : 0;
    return v;
  }
  static V err(std::string e) {
    V v;
    v.k = Err;
    v.s = std::move(e);
    return v;
  }
  static V ref(const Area& area) {
    V v;
    v.k = Ref;
    v.r = area;
    return v;
  }
};

// The values of an array, row by row.
struct ArrayValue {
  int rows = 0, cols = 0;
  std::vector<V> v;
  const V& at(int r, int c) const {
    return v[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
  }
};

// Arrays are bounded like the cells of one column, and their texts.
constexpr long long kMaxArrayCells = kMaxRows;
constexpr size_t kMaxArrayTextBytes = 16u << 20;

// Joined text longer than a cell may hold is #VALUE!, as it is in Excel;
// cells that join the text before them would otherwise double it each time.
constexpr size_t kMaxJoinedBytes = kMaxCellText * 4;

// An evaluation that cannot go on (a budget spent, an array too large).
struct Fail {
  std::string why;
};

V joinedText(std::string s);
V fromCell(const CellValue& c);
CellValue toCell(const V& v);
V numberResult(double x);  // #NUM! when not finite
// A range or an array where one value may be wanted.
bool isMany(const V& v);
// Numbers and numbers, texts and texts, booleans and booleans.
bool sameType(const V& a, const V& b);

// Text that reads as a number: thousands separators, a percent sign, a
// leading dollar sign, a negative amount in parentheses.
std::optional<double> textNumber(std::string_view s);
// Text that reads as a number, a date, a time or a date and time, where
// spreadsheets take it as one in a calculation.
std::optional<double> textValue(std::string_view s, bool date1904);

// Coercions. Errors propagate through err; a text that is no number is
// #VALUE!.
bool toNumber(const V& v, bool date1904, double* out, V* err);
std::string toText(const V& v);
bool toBool(const V& v, bool* out, V* err);

// Numbers that agree in their first 15 significant digits are equal.
bool sameAt15Digits(double x, double y);
// The number at 15 significant digits, as the sheet shows and compares it.
double at15Digits(double x);
// Texts in the order spreadsheets compare them: letter case ignored,
// accented letters beside their base letter, punctuation and symbols
// before digits and letters. Throws Fail for a pair whose order spreadsheet
// programs do not agree on.
int compareTexts(std::string_view a, std::string_view b);
// Excel's order of values: numbers < texts < booleans; texts as
// compareTexts orders them.
int compareValues(const V& a, const V& b);
// Decimal rounding at 15 significant digits: mode 0 half away from zero,
// 1 away from zero, -1 towards zero.
double roundTo(double x, int digits, int mode);

// Lengths and cuts of texts by characters.
size_t utf16Length(std::string_view s);
std::string_view firstChars(std::string_view s, size_t n);
std::string lastChars(std::string_view s, size_t n);
// Where a byte offset stands in characters from 0.
size_t charIndex(std::string_view s, size_t byteOffset);
// The text after the first n characters.
std::string_view afterChars(std::string_view s, size_t n);

// A criterion of COUNTIF and its relatives.
struct Criterion {
  int cmp = 0;  // 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=
  V value;
  bool wildcard = false;
  std::string pattern;  // folded
  // A lookup key that reads as a date or time: numbers meet its serial.
  std::optional<double> serial;
  // A criterion written as text that reads as a number or a date: texts
  // meet = and <> by this text (folded), not by their value.
  std::optional<std::string> asText;

  static Criterion from(const V& v, bool date1904);
  // Equal to a lookup key, without operators read from its text.
  static Criterion equalTo(const V& key, bool date1904);
  bool matchesEmpty() const;
  bool matches(const V& x) const;
  // Excel wildcards: * any run, ? one character, ~ escapes.
  static bool globMatch(std::string_view p, std::string_view s);
};

}  // namespace norvel::office::calc
