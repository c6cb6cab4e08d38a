/*
 * Converts the evaluator's values between cells, numbers, texts and booleans, compares and rounds
 * them, and reads and tests the criteria of COUNTIF and its relatives. Text becomes a number in
 * textValue, which tries textNumber, then readDateTime, then fractionText; the last throws Fail
 * for a fraction whose meaning is disputed. toNumber and toBool write out on success and err on
 * failure, so a caller can return err as its own result. A Criterion is built once by from or
 * equalTo and then tested against many values by matches, which relies on compareValues for order
 * and on globMatch for wildcards.
 */
#include "office/formula/formula_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "office/xlsx/numfmt.h"

namespace norvel::office::calc {

// The limit is in bytes, not characters.
V joinedText(std::string s) {
  if (s.size() > kMaxJoinedBytes) return V::err("#VALUE!");
  return V::str(std::move(s));
}

V fromCell(const CellValue& c) {
  switch (c.kind) {
    case CellKind::Number:
      return V::num(c.num);
    case CellKind::Text:
      return V::str(c.text);
    case CellKind::Bool:
      return V::boolean(c.num != 0);
    case CellKind::Error:
      return V::err(c.text);
    default:
      // Any other kind of cell becomes the blank value.
      return V();
  }
}

CellValue toCell(const V& v) {
  switch (v.k) {
    case V::Num:
      return CellValue::Number(v.n);
    case V::Str:
      return CellValue::Text(v.s);
    case V::Bool:
      return CellValue::Bool(v.n != 0);
    case V::Err:
      return CellValue::Err(v.s);
    default:
      // A blank result is stored as the number 0, so a blank does not survive a trip through
      // fromCell and toCell.
      return CellValue::Number(0);
  }
}

// Infinity and NaN, as from an overflowing sum, become #NUM! and so do not enter later arithmetic.
V numberResult(double x) {
  if (!std::isfinite(x)) return V::err("#NUM!");
  return V::num(x);
}

// A reference to one cell is not many, but an array is, even with a single element.
bool isMany(const V& v) { return (v.k == V::Ref && !v.r.single()) || v.k == V::Arr; }

// Blanks and errors have the same type as nothing, not even each other; Criterion::matches relies
// on this to keep them out of comparisons.
bool sameType(const V& a, const V& b) {
  return (a.k == V::Num && b.k == V::Num) || (a.k == V::Str && b.k == V::Str) ||
         (a.k == V::Bool && b.k == V::Bool);
}

namespace {

// The digits of a number text: thousands separators between groups of
// three, a fraction and an exponent. clean gets them without separators.
bool numberBody(std::string_view s, std::string& clean) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // run counts the digits since the last comma, digits those of the whole number and fraction
  // together.
  size_t i = 0, run = 0, digits = 0;
  bool grouped = false;
  for (; digit(i) || (i < s.size() && s[i] == ','); i++) {
    if (s[i] == ',') {
      // The first group has one to three digits and later ones exactly three: "1,234,567" passes
      // and "1234,567" fails here. The last group is checked after the loop, where "12,34" fails.
      if (run == 0 || run > 3 || (grouped && run != 3)) return false;
      grouped = true;
      run = 0;
      continue;
    }
    clean.push_back(s[i]);
    run++;
    digits++;
  }
  if (grouped && run != 3) return false;
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    for (i++; digit(i); i++, digits++) clean.push_back(s[i]);
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass and "." alone does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (!digit(i)) return false;
    for (; digit(i); i++) clean.push_back(s[i]);
  }
  // Anything left over, such as a unit or a second point, makes the whole text no number.
  return i == s.size();
}

}  // namespace

std::optional<double> textNumber(std::string_view s) {
  s = str::TrimSpace(s);
  // Accountants write a negative amount in parentheses.
  bool paren = s.size() >= 2 && s.front() == '(' && s.back() == ')';
  if (paren) s = str::TrimSpace(s.substr(1, s.size() - 2));
  bool neg = false, sign = false;
  // Takes at most one sign, before or after the dollar: "-$5" and "$-5" are both -5. A second
  // sign, or one inside parentheses, is left in place and makes numberBody fail.
  auto takeSign = [&] {
    if (paren || sign || s.empty() || (s[0] != '+' && s[0] != '-')) return;
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  };
  takeSign();
  bool money = !s.empty() && s[0] == '$';
  if (money) {
    s = str::TrimLeftSpace(s.substr(1));
    takeSign();
  }
  // A percent sign is taken only without a dollar or parentheses; in "$5%" it stays and the text
  // is no number.
  bool pct = !money && !paren && !s.empty() && s.back() == '%';
  if (pct) s.remove_suffix(1);
  std::string clean;
  if (!numberBody(s, clean)) return std::nullopt;
  auto v = str::ParseFloat(clean);
  // A text too large for a double is refused as a number, not turned into infinity.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  double x = pct ? *v / 100 : *v;
  return neg || paren ? -x : x;
}

namespace {

// A run of decimal digits at the front of s, taken off it.
bool digitsOf(std::string_view& s, double* out) {
  size_t i = 0;
  double v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  // Up to fifteen digits a double holds the whole number exactly. On failure neither s nor out has
  // changed.
  if (i == 0 || i > 15) return false;
  *out = v;
  s.remove_prefix(i);
  return true;
}

// A typed fraction: a whole number, blanks and a proper fraction ("1 1/2"),
// as spreadsheets read it. A fraction alone ("1/2") is a date of the
// current year in some programs and no number in others, and an improper
// one ("1 3/2") a number in some: no value can be known for them.
std::optional<double> fractionText(std::string_view s) {
  s = str::TrimSpace(s);
  bool neg = !s.empty() && s[0] == '-';
  if (neg || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  std::string_view rest = s;
  double whole = 0, num = 0, den = 0;
  // Whether this first number is the whole part or the numerator is known only after looking for
  // blanks behind it.
  if (!digitsOf(rest, &whole)) return std::nullopt;
  size_t blanks = 0;
  while (blanks < rest.size() && rest[blanks] == ' ') blanks++;
  rest.remove_prefix(blanks);
  bool mixed = blanks > 0;
  if (mixed && !digitsOf(rest, &num)) return std::nullopt;
  if (!mixed) num = whole;
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  rest.remove_prefix(1);
  if (!digitsOf(rest, &den) || !rest.empty()) return std::nullopt;
  // The text has the shape of a fraction by now, so it throws instead of returning nullopt, which
  // callers would take for plain text. "1 1/2" passes and gives 1 + 1/2 = 1.5; "1/2", "1 3/2" and
  // a zero denominator throw.
  if (!mixed || den == 0 || num >= den) {
    throw Fail{"a fraction or date whose value programs do not agree on"};
  }
  double x = whole + num / den;
  return neg ? -x : x;
}

}  // namespace

// The order matters: plain numbers win over dates, and fractionText sees only what readDateTime
// did not accept. date1904 chooses the date system for the serial.
std::optional<double> textValue(std::string_view s, bool date1904) {
  if (auto n = textNumber(s)) return n;
  if (auto d = readDateTime(s, date1904)) return d->serial;
  return fractionText(s);
}

bool toNumber(const V& v, bool date1904, double* out, V* err) {
  switch (v.k) {
    case V::Num:
      *out = v.n;
      return true;
    case V::Bool:
      *out = v.n;
      return true;
    case V::Empty:
    case V::Missing:
      *out = 0;
      return true;
    case V::Str: {
      auto n = textValue(v.s, date1904);
      if (!n) {
        *err = V::err("#VALUE!");
        return false;
      }
      *out = *n;
      return true;
    }
    case V::Err:
      *err = v;
      return false;
    // References and arrays end here: they have to be reduced to one value before the call.
    default:
      *err = V::err("#VALUE!");
      return false;
  }
}

std::string toText(const V& v) {
  switch (v.k) {
    case V::Num:
      return generalNumber(v.n);
    case V::Bool:
      return v.n != 0 ? "TRUE" : "FALSE";
    case V::Str:
      return v.s;
    // Errors also give an empty text, so callers must test for them first.
    default:
      return "";
  }
}

bool toBool(const V& v, bool* out, V* err) {
  switch (v.k) {
    case V::Num:
    case V::Bool:
      *out = v.n != 0;
      return true;
    case V::Empty:
    case V::Missing:
      *out = false;
      return true;
    // Only the two words are read, in any case; a text such as "1" is #VALUE! although toNumber
    // would accept it.
    case V::Str:
      if (str::EqualFoldASCII(v.s, "TRUE")) {
        *out = true;
        return true;
      }
      if (str::EqualFoldASCII(v.s, "FALSE")) {
        *out = false;
        return true;
      }
      *err = V::err("#VALUE!");
      return false;
    case V::Err:
      *err = v;
      return false;
    default:
      *err = V::err("#VALUE!");
      return false;
  }
}

// 0.1+0.2 equals 0.3, as spreadsheets compare numbers.
bool sameAt15Digits(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || (x < 0) != (y < 0)) return false;
  double m = std::max(std::fabs(x), std::fabs(y));
  // A cheap test that spares the two formattings below for numbers clearly apart.
  if (std::fabs(x - y) > m * 1e-14) return false;
  char bx[32], by[32];
  // One digit before the point and fourteen after make fifteen. 0.1+0.2 and 0.3 both print as
  // 3.00000000000000e-01.
  std::snprintf(bx, sizeof bx, "%.14e", x);
  std::snprintf(by, sizeof by, "%.14e", y);
  return std::strcmp(bx, by) == 0;
}

double at15Digits(double x) {
  if (!std::isfinite(x)) return x;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", x);
  return std::strtod(buf, nullptr);
}

// Returns -1, 0 or 1 for numbers and booleans, and whatever sign compareTexts gives for texts. A
// blank takes the type of the other side, so it equals 0, "" and FALSE alike; two blanks are both
// 0. Errors are not singled out, so callers have to deal with them beforehand.
int compareValues(const V& a0, const V& b0) {
  V a = a0, b = b0;
  if (a.k == V::Empty || a.k == V::Missing) {
    a = b.k == V::Str ? V::str("") : b.k == V::Bool ? V::boolean(false) : V::num(0);
  }
  if (b.k == V::Empty || b.k == V::Missing) {
    b = a.k == V::Str ? V::str("") : a.k == V::Bool ? V::boolean(false) : V::num(0);
  }
  // Different types are ordered by type alone: numbers before texts before booleans, so the text
  // "1" is greater than the number 999.
  auto rank = [](const V& v) { return v.k == V::Num ? 0 : v.k == V::Str ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (a.k == V::Str) return compareTexts(a.s, b.s);
  if (a.n == b.n || sameAt15Digits(a.n, b.n)) return 0;
  return a.n < b.n ? -1 : 1;
}

// Mode 0 rounds halves away from zero, a positive mode always away from zero, a negative one
// towards zero. Negative digits round left of the point: 1234 with -2 becomes 12.34, then 12, then
// 1200.
double roundTo(double x, int digits, int mode) {
  if (!std::isfinite(x)) return x;
  double scale = std::pow(10.0, digits);
  // Undo binary noise at the fifteenth digit before deciding.
  double clean = at15Digits(x * scale);
  double r;
  if (mode == 0) {
    r = std::round(clean);
  } else if (mode > 0) {
    // Working on the magnitude keeps the direction the same for both signs: -2.1 goes to -3 here,
    // and -2.9 to -2 in the branch below.
    r = clean < 0 ? -std::ceil(-clean) : std::ceil(clean);
  } else {
    r = clean < 0 ? -std::floor(-clean) : std::floor(clean);
  }
  return r / scale;
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = utf8::Decode(s, &i);
    n += r >= 0x10000 ? 2 : 1;
  }
  return n;
}

// The result is a view into s and must not outlive it; lastChars returns a copy instead.
std::string_view firstChars(std::string_view s, size_t n) { return utf8::PrefixRunes(s, n); }

std::string lastChars(std::string_view s, size_t n) {
  size_t total = utf8::RuneCount(s);
  if (n >= total) return std::string(s);
  std::string_view head = utf8::PrefixRunes(s, total - n);
  return std::string(s.substr(head.size()));
}

// The reverse of afterChars: it turns a byte offset, which should lie on a character boundary,
// into the number of characters before it.
size_t charIndex(std::string_view s, size_t byteOffset) {
  return utf8::RuneCount(s.substr(0, byteOffset));
}

std::string_view afterChars(std::string_view s, size_t n) {
  return s.substr(utf8::PrefixRunes(s, n).size());
}

namespace {

// The criterion's operand after its operator. forCriteria: as COUNTIF and
// its relatives read it; otherwise as an exact lookup key.
void readOperand(Criterion& c, std::string_view s, bool date1904, bool forCriteria) {
  // c.cmp must be set before this is called, because the wildcard decision below depends on it.
  if (auto n = textNumber(s); n && !s.empty()) {
    c.value = V::num(*n);
    if (forCriteria) c.asText = utf8::Fold(s);
    return;
  }
  if (str::EqualFoldASCII(s, "TRUE") || str::EqualFoldASCII(s, "FALSE")) {
    c.value = V::boolean(str::EqualFoldASCII(s, "TRUE"));
    return;
  }
  auto d = readDateTime(s, date1904);
  // A criterion takes a date text as its serial and keeps the text beside it. A lookup key stays a
  // text and only notes the serial, so it can meet either a date's number or the same text.
  if (d && forCriteria) {
    c.value = V::num(d->serial);
    c.asText = utf8::Fold(s);
    return;
  }
  c.value = V::str(std::string(s));
  // Wildcards work only for equal and not equal; with "<a*" the star is an ordinary character.
  c.wildcard = (c.cmp == 0 || c.cmp == 1) && s.find_first_of("*?~") != std::string_view::npos;
  c.pattern = utf8::Fold(s);
  if (d) c.serial = d->serial;
}

}  // namespace

Criterion Criterion::from(const V& v, bool date1904) {
  Criterion c;
  if (v.k != V::Str) {
    // A criterion that is not text carries no operator, and an argument left out counts as 0.
    c.value = v.k == V::Missing ? V::num(0) : v;
    return c;
  }
  std::string_view s = v.s;
  // The two-character operators come first; otherwise "<=5" would be read as "<" with the operand
  // "=5".
  static const std::pair<const char*, int> ops[] = {{"<>", 1}, {"<=", 3}, {">=", 5},
                                                    {"<", 2},  {">", 4},  {"=", 0}};
  for (const auto& [op, code] : ops) {
    if (str::HasPrefix(s, op)) {
      c.cmp = code;
      s.remove_prefix(std::strlen(op));
      break;
    }
  }
  readOperand(c, s, date1904, true);
  return c;
}

// No operator is looked for in the key, so ">5" is sought as that very text, though wildcards in
// it still apply.
Criterion Criterion::equalTo(const V& key, bool date1904) {
  Criterion c;
  if (key.k == V::Str) {
    readOperand(c, key.s, date1904, false);
  } else {
    c.value = key;
  }
  return c;
}

// A blank meets an equality with empty text, and any "<>" with an operand. It does not meet "=0",
// although compareValues treats a blank as 0. The counting in conditional chooses its walk by this
// answer, so it must agree with matches.
bool Criterion::matchesEmpty() const {
  if (value.k == V::Str && value.s.empty()) return cmp == 0;
  if (cmp == 1) return true;  // <>x holds for a blank
  return false;
}

bool Criterion::matches(const V& x) const {
  if (x.k == V::Empty) return matchesEmpty();
  // With an empty operand, equality accepts only an empty text, and the other operators accept
  // whatever is not blank.
  if (value.k == V::Str && value.s.empty()) return cmp == 0 ? x.k == V::Str && x.s.empty() : true;
  if (wildcard && x.k == V::Str) {
    bool m = globMatch(pattern, utf8::Fold(x.s));
    return cmp == 0 ? m : !m;
  }
  if (asText && x.k == V::Str) {
    // A number stored as text is equal to the criterion written as it is,
    // and never greater or smaller.
    bool same = utf8::Fold(x.s) == *asText;
    return cmp == 0 ? same : cmp == 1 ? !same : false;
  }
  int c;
  if (serial && x.k == V::Num) {
    // A date key meets the serials of dates; texts still meet its text.
    c = compareValues(x, V::num(*serial));
  } else {
    // Values of another type differ from the operand but are neither above nor below it, so TRUE
    // meets "<>5" and not ">5".
    if (!sameType(value, x)) return cmp == 1;
    // The value tested is on the left, so a negative c means it is less than the operand. The
    // codes in the switch are those of the operator table in from.
    c = compareValues(x, value);
  }
  switch (cmp) {
    case 0:
      return c == 0;
    case 1:
      return c != 0;
    case 2:
      return c < 0;
    case 3:
      return c <= 0;
    case 4:
      return c > 0;
    default:
      return c >= 0;
  }
}

// Matches the whole of s without recursion. star remembers the last * in the pattern and mark
// where the text after its run begins; on a mismatch the star takes one more byte and matching
// resumes behind it. For "a*b" on "acb", c fails against b, mark moves from 1 to 2, and b then
// matches.
bool Criterion::globMatch(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // A tilde makes the next character literal, so "~*" matches a star. At the end of the pattern
    // it stands for itself.
    if (pi < p.size() && p[pi] == '~' && pi + 1 < p.size()) {
      if (p[pi + 1] == s[si]) {
        pi += 2;
        si++;
        continue;
      }
    } else if (pi < p.size() && p[pi] == '?') {
      // A question mark takes a whole UTF-8 character, not a single byte.
      size_t next = si;
      utf8::Decode(s, &next);
      si = next;
      pi++;
      continue;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
      continue;
    } else if (pi < p.size() && p[pi] == s[si]) {
      pi++;
      si++;
      continue;
    }
    // Without an earlier star there is nothing to retry, so the mismatch is final.
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  // Text is used up here, so only trailing stars may remain in the pattern. A caller wanting a
  // match at the start alone adds a "*", as SEARCH does.
  return pi == p.size();
}

}  // namespace norvel::office::calc
