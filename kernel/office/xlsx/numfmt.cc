/*
 * Turns cell values into display text by spreadsheet format codes, and reads typed dates and times
 * back into serial numbers. A NumberFormat splits its code at semicolons and parses the parts once
 * into Sections of tokens and flags. number() then picks a section by condition or sign and hands
 * the value to the date, numeric or General path, while text() looks for a text section. Numeric
 * output works on 15 decimal digits held as characters, not on the double. Formatting and reading
 * share the serial conversions, which must agree on the extra day of the 1900 system.
 */
#include "office/xlsx/numfmt.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::office {

// An id outside the table yields an empty view, which NumberFormat treats as General. The views
// point at string literals, so they stay valid for the whole run.
std::string_view builtinNumberFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);\\(\"$\"#,##0\\)";
    case 6: return "\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)";
    case 7: return "\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)";
    case 8: return "\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 27: case 36: case 50: case 57: return "yyyy\"年\"m\"月\"";
    case 28: case 29: case 54: case 56: case 58: return "m\"月\"d\"日\"";
    case 30: return "m-d-yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"时\"mm\"分\"";
    case 33: return "h\"时\"mm\"分\"ss\"秒\"";
    case 34: case 55: return "上午/下午h\"时\"mm\"分\"";
    case 35: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return {};
  }
}

namespace {

// The decimal digits of |v| at 15 significant digits: digits[0] is the
// leading one and the value is 0.d1d2... x 10^(exp10 + 1).
struct Decimal {
  std::string digits;  // 15 digits, or "0"
  int exp10 = 0;       // exponent of the first digit
  bool zero = true;
};

// Zero and non-finite input return the default Decimal, with no digits and the zero flag set, so
// callers test the flag before indexing. The sign is dropped: -1234.5 gives digits 123450000000000
// and exp10 3.
Decimal decimalOf(double v) {
  Decimal d;
  v = std::fabs(v);
  if (v == 0 || !std::isfinite(v)) return d;
  char buf[40];
  // printf does the rounding and any carry, so 0.1 + 0.2 becomes a 3 followed by zeros, without
  // the binary tail.
  std::snprintf(buf, sizeof buf, "%.14e", v);
  // d.dddddddddddddde[+-]XX
  d.digits.push_back(buf[0]);
  // The layout is fixed: the point is at index 1, 14 digits follow, the e stands at 16 and the
  // signed exponent starts at 17.
  d.digits.append(buf + 2, 14);
  d.exp10 = std::atoi(buf + 17);
  d.zero = false;
  return d;
}

// Rounds d half away from zero so that no digit below 10^-decimals stays.
void roundAt(Decimal& d, int decimals) {
  if (d.zero) return;
  // For 1234.5 at no decimals 3 + 1 + 0 = 4 digits stay, and the fifth, a 5, rounds the result up
  // to 1235.
  int keep = d.exp10 + 1 + decimals;  // digits to keep
  if (keep >= static_cast<int>(d.digits.size())) return;
  // The first digit lies at least two places below the last place kept, so it can't round up into
  // it: 0.04 at no decimals has keep = -1.
  if (keep < 0) {
    d = Decimal();
    return;
  }
  // keep can be 0, as for 0.5 at no decimals: no digit is left and the carry below inserts the 1.
  bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') {
      d.digits[static_cast<size_t>(i)] = '0';
      i--;
    }
    if (i >= 0) {
      d.digits[static_cast<size_t>(i)]++;
    } else {
      // The carry ran through all kept digits: 9.99 at one decimal goes from 99 to 00 to 100 with
      // exp10 1, which is 10.0.
      d.digits.insert(d.digits.begin(), '1');
      d.exp10++;
    }
  }
  // Also catches keep = 0 without a carry, such as 0.4 at no decimals, where digits is now empty.
  if (d.digits.find_first_not_of('0') == std::string::npos) d = Decimal();
}

// The integer digits (no leading zeros, "" for zero) and exactly decimals
// fraction digits of a rounded decimal.
void splitDecimal(const Decimal& d, int decimals, std::string* ip, std::string* fp) {
  ip->clear();
  fp->assign(static_cast<size_t>(decimals), '0');
  if (d.zero) return;
  int n = static_cast<int>(d.digits.size());
  for (int i = 0; i < n; i++) {
    // For 12.5 at two decimals the 5 has power -1 and lands in (*fp)[0], so the parts are "12" and
    // "50".
    int pos = d.exp10 - i;  // power of ten of digit i
    char c = d.digits[static_cast<size_t>(i)];
    if (pos >= 0) {
      ip->push_back(c);
    } else if (-pos <= decimals) {
      (*fp)[static_cast<size_t>(-pos - 1)] = c;
    }
  }
  // Places below the known digits are filled with zeros: 15 digits at exp10 17 need 17 - 15 + 1 =
  // 3 more to make 18.
  if (d.exp10 >= n) ip->append(static_cast<size_t>(d.exp10 - n + 1), '0');
  size_t nz = ip->find_first_not_of('0');
  ip->erase(0, nz == std::string::npos ? ip->size() : nz);
}

std::string trimZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// Digit placeholders get one token per character, while a run such as yyyy is one token with its
// length in n. The scan emits Month for a run of m, and Comma and Slash as typed; parseSection
// rewrites them once their neighbours are known.
enum class Tok : uint8_t {
  Literal,
  Zero,
  Hash,
  Quest,
  Point,
  Comma,
  Percent,
  Exp,
  Slash,
  Text,
  General,
  Year,
  Month,
  Minute,
  Day,
  Hour,
  Second,
  ElapsedH,
  ElapsedM,
  ElapsedS,
  SubSec,
  AmPm,
  WeekdayCJK,
};

struct Token {
  Tok kind;
  int n = 0;         // run length (y, m, d, h, s, subsecond digits)
  std::string text;  // literal text; AM/PM style; exponent sign
};

enum class Cmp : uint8_t { None, Lt, Le, Gt, Ge, Eq, Ne };

// One part of a format code. The flags summarise toks so that number() can choose a path without
// scanning them. In a date section the numeric analysis fields keep their defaults, because
// parseSection returns before it fills them.
struct Section {
  std::vector<Token> toks;
  Cmp cmp = Cmp::None;
  double operand = 0;
  bool date = false;
  bool general = false;
  bool text = false;     // holds @
  bool numeric = false;  // holds digit placeholders
  bool ampm = false;
  bool elapsed = false;
  // The largest subsecond width in the section; dateText counts time in units of this precision.
  int subsec = 0;
  // Numeric analysis.
  bool thousands = false;
  int scale = 0;  // trailing commas
  int percent = 0;
  bool exponent = false;
  bool fraction = false;

  // Answers true for a section without a condition, so number() tests cmp itself before it accepts
  // a match.
  bool holds(double v) const {
    switch (cmp) {
      case Cmp::None: return true;
      case Cmp::Lt: return v < operand;
      case Cmp::Le: return v <= operand;
      case Cmp::Gt: return v > operand;
      case Cmp::Ge: return v >= operand;
      case Cmp::Eq: return v == operand;
      case Cmp::Ne: return v != operand;
    }
    return true;
  }
};

bool isDigitTok(Tok k) { return k == Tok::Zero || k == Tok::Hash || k == Tok::Quest; }

// Joins neighbouring literals, so the 16 in ?/16 reaches the fraction code as one text and not as
// two.
void addLiteral(std::vector<Token>& toks, std::string_view s) {
  if (!toks.empty() && toks.back().kind == Tok::Literal) {
    toks.back().text.append(s);
  } else {
    toks.push_back({Tok::Literal, 0, std::string(s)});
  }
}

// i must not pass s.size(), or the unsigned difference would wrap.
bool startsFold(std::string_view s, size_t i, std::string_view word) {
  return s.size() - i >= word.size() && str::EqualFoldASCII(s.substr(i, word.size()), word);
}

// XOR with 0x20 flips the case of an ASCII letter, so a has to be a letter.
size_t runOf(std::string_view s, size_t i, char a) {
  size_t j = i;
  while (j < s.size() && (s[j] == a || s[j] == (a ^ 0x20))) j++;
  return j - i;
}

// Applies the content of one bracket pair: a currency symbol becomes literal text, a comparison
// sets cmp and operand, and a run of h, m or s becomes an elapsed-time token.
void bracket(Section& sec, std::string_view inner) {
  if (inner.empty()) return;
  char c0 = inner[0];
  if (c0 == '$') {
    // [$€-407]: a currency symbol before the locale id.
    auto cut = str::Cut(inner.substr(1), "-");
    if (!cut.before.empty()) addLiteral(sec.toks, cut.before);
    return;
  }
  if (c0 == '<' || c0 == '>' || c0 == '=') {
    size_t k = 1;
    // Two-character operators are tried first, since their first character is an operator by
    // itself.
    if (c0 == '<' && inner.size() > 1 && inner[1] == '=') {
      sec.cmp = Cmp::Le, k = 2;
    } else if (c0 == '<' && inner.size() > 1 && inner[1] == '>') {
      sec.cmp = Cmp::Ne, k = 2;
    } else if (c0 == '>' && inner.size() > 1 && inner[1] == '=') {
      sec.cmp = Cmp::Ge, k = 2;
    } else {
      sec.cmp = c0 == '<' ? Cmp::Lt : c0 == '>' ? Cmp::Gt : Cmp::Eq;
    }
    auto v = str::ParseFloat(str::TrimSpace(inner.substr(k)));
    if (v) {
      sec.operand = *v;
    } else {
      // An operand that doesn't parse cancels the condition, and the section then counts as one
      // without any.
      sec.cmp = Cmp::None;
    }
    return;
  }
  char lc = static_cast<char>(c0 | 0x20);
  // The run has to fill the bracket: [hh] counts, while [Magenta] starts with m but is no time.
  if ((lc == 'h' || lc == 'm' || lc == 's') && runOf(inner, 0, lc) == inner.size()) {
    Tok k = lc == 'h' ? Tok::ElapsedH : lc == 'm' ? Tok::ElapsedM : Tok::ElapsedS;
    sec.toks.push_back({k, static_cast<int>(inner.size()), {}});
    sec.date = sec.elapsed = true;
  }
  // Colours, [DBNum1] and the like change nothing in the text.
}

// Scans the text into tokens, then settles what depends on neighbours: m as month or minute in a
// date section, slashes and commas in any other. The order of the tests matters. Quotes, escapes,
// brackets and words such as General or AM/PM must be recognised before the single letters inside
// them, which would otherwise be read as date parts or dropped.
Section parseSection(std::string_view s) {
  Section sec;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      size_t j = s.find('"', i + 1);
      // An unclosed quote runs to the end; i then lands past the end and the loop stops.
      if (j == std::string_view::npos) j = s.size();
      addLiteral(sec.toks, s.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size()) {
        // The minimum of 1 keeps i moving even when the measured length is 0.
        size_t len = std::max<size_t>(1, utf8::ValidLength(s.substr(i + 1)));
        addLiteral(sec.toks, s.substr(i + 1, len));
        i += 1 + len;
      } else {
        i++;
      }
      continue;
    }
    if (c == '_') {
      // An underscore stands for a gap as wide as the next character. It becomes one blank and
      // that character is skipped, so _) gives a space.
      addLiteral(sec.toks, " ");
      i += i + 1 < s.size() ? 1 + std::max<size_t>(1, utf8::ValidLength(s.substr(i + 1))) : 1;
      continue;
    }
    if (c == '*') {
      // The fill character is dropped with its asterisk, since no column width is known here.
      i += i + 1 < s.size() ? 1 + std::max<size_t>(1, utf8::ValidLength(s.substr(i + 1))) : 1;
      continue;
    }
    if (c == '[') {
      size_t j = s.find(']', i + 1);
      if (j == std::string_view::npos) j = s.size();
      bracket(sec, s.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    if (startsFold(s, i, "General")) {
      sec.toks.push_back({Tok::General, 0, {}});
      sec.general = true;
      i += 7;
      continue;
    }
    if (startsFold(s, i, "AM/PM")) {
      sec.toks.push_back({Tok::AmPm, 0, std::string(s.substr(i, 5))});
      sec.ampm = sec.date = true;
      i += 5;
      continue;
    }
    if (startsFold(s, i, "A/P")) {
      sec.toks.push_back({Tok::AmPm, 0, std::string(s.substr(i, 3))});
      sec.ampm = sec.date = true;
      i += 3;
      continue;
    }
    // Four characters of three bytes and a slash make 13 bytes in UTF-8.
    if (s.substr(i, 13) == "上午/下午") {
      sec.toks.push_back({Tok::AmPm, 0, "上午/下午"});
      sec.ampm = sec.date = true;
      i += 13;
      continue;
    }
    switch (c) {
      case '0':
      case '#':
      case '?': {
        Tok k = c == '0' ? Tok::Zero : c == '#' ? Tok::Hash : Tok::Quest;
        sec.toks.push_back({k, 0, {}});
        i++;
        continue;
      }
      case '.': {
        // Fractions of a second after s or [s].
        Tok prev = Tok::Literal;
        // Looks back past literals, so a quoted unit between the seconds and the point doesn't
        // hide that a fraction of a second follows.
        for (auto it = sec.toks.rbegin(); it != sec.toks.rend(); ++it) {
          if (it->kind != Tok::Literal) {
            prev = it->kind;
            break;
          }
        }
        if ((prev == Tok::Second || prev == Tok::ElapsedS) && i + 1 < s.size() && s[i + 1] == '0') {
          size_t n = 0;
          while (i + 1 + n < s.size() && s[i + 1 + n] == '0') n++;
          addLiteral(sec.toks, ".");
          // Zeros after the third are consumed but not shown.
          int digits = static_cast<int>(std::min<size_t>(n, 3));
          sec.toks.push_back({Tok::SubSec, digits, {}});
          sec.subsec = std::max(sec.subsec, digits);
          i += 1 + n;
          continue;
        }
        sec.toks.push_back({Tok::Point, 0, {}});
        i++;
        continue;
      }
      case ',':
        sec.toks.push_back({Tok::Comma, 0, {}});
        i++;
        continue;
      case '%':
        sec.toks.push_back({Tok::Percent, 0, {}});
        i++;
        continue;
      case '@':
        sec.toks.push_back({Tok::Text, 0, {}});
        sec.text = true;
        i++;
        continue;
      case '/':
        sec.toks.push_back({Tok::Slash, 0, {}});
        i++;
        continue;
      default:
        break;
    }
    char lc = static_cast<char>(c | 0x20);
    // Has to precede the year test: e with a sign after it is an exponent, while e without one is
    // a four-digit year.
    if ((lc == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      sec.toks.push_back({Tok::Exp, 0, std::string(1, s[i + 1])});
      i += 2;
      continue;
    }
    if (lc == 'y' || lc == 'e') {
      size_t n = runOf(s, i, lc);
      sec.toks.push_back({Tok::Year, lc == 'e' ? 4 : static_cast<int>(n), {}});
      sec.date = true;
      i += n;
      continue;
    }
    if (lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t n = runOf(s, i, lc);
      Tok k = lc == 'm' ? Tok::Month : lc == 'd' ? Tok::Day : lc == 'h' ? Tok::Hour : Tok::Second;
      sec.toks.push_back({k, static_cast<int>(n), {}});
      sec.date = true;
      i += n;
      continue;
    }
    // Fewer than three a's fall through to literal text.
    if (lc == 'a' && runOf(s, i, 'a') >= 3) {
      size_t n = runOf(s, i, 'a');
      sec.toks.push_back({Tok::WeekdayCJK, static_cast<int>(n), {}});
      sec.date = true;
      i += n;
      continue;
    }
    if (lc == 'b' || lc == 'g') {
      i++;  // eras and Buddhist years are not shown
      continue;
    }
    size_t len = std::max<size_t>(1, utf8::ValidLength(s.substr(i)));
    addLiteral(sec.toks, s.substr(i, len));
    i += len;
  }
  if (sec.date) {
    // m is minutes right after an hour or right before a second.
    for (size_t k = 0; k < sec.toks.size(); k++) {
      Token& t = sec.toks[k];
      if (t.kind != Tok::Month || t.n > 2) continue;
      // In h:mm:ss the token before mm is Hour, and in mm:ss the one after it is Second, so both
      // become minutes. In m/d/yy h:mm the first m meets a slash, which is still a token at this
      // point, and stays a month. That is why slashes and points are turned into literals only
      // after this loop.
      Tok before = Tok::Literal, after = Tok::Literal;
      for (size_t b = k; b-- > 0;) {
        if (sec.toks[b].kind != Tok::Literal) {
          before = sec.toks[b].kind;
          break;
        }
      }
      for (size_t a = k + 1; a < sec.toks.size(); a++) {
        if (sec.toks[a].kind != Tok::Literal) {
          after = sec.toks[a].kind;
          break;
        }
      }
      if (before == Tok::Hour || before == Tok::ElapsedH || after == Tok::Second ||
          after == Tok::ElapsedS) {
        t.kind = Tok::Minute;
      }
    }
    // Digit placeholders and points in a date section are plain text.
    for (auto& t : sec.toks) {
      if (isDigitTok(t.kind) || t.kind == Tok::Point || t.kind == Tok::Comma ||
          t.kind == Tok::Slash || t.kind == Tok::Percent) {
        char ch = t.kind == Tok::Zero     ? '0'
                  : t.kind == Tok::Hash   ? '#'
                  : t.kind == Tok::Quest  ? '?'
                  : t.kind == Tok::Point  ? '.'
                  : t.kind == Tok::Comma  ? ','
                  : t.kind == Tok::Slash  ? '/'
                                          : '%';
        t = {Tok::Literal, 0, std::string(1, ch)};
      }
    }
    return sec;
  }
  // Numeric analysis: commas, percent, exponent, fraction.
  bool seenPoint = false, seenExp = false;
  int lastDigit = -1, firstDigit = -1;
  for (size_t k = 0; k < sec.toks.size(); k++) {
    Tok kind = sec.toks[k].kind;
    if (isDigitTok(kind)) {
      sec.numeric = true;
      if (firstDigit < 0) firstDigit = static_cast<int>(k);
      // The last placeholder's index tells trailing commas from the others. Commas are emptied
      // below instead of erased, so that this index stays valid.
      lastDigit = static_cast<int>(k);
    }
    if (kind == Tok::Percent) sec.percent++;
    if (kind == Tok::Exp) sec.exponent = seenExp = true;
    if (kind == Tok::Point && !seenExp) seenPoint = true;
  }
  (void)seenPoint;
  for (size_t k = 0; k < sec.toks.size(); k++) {
    Token& t = sec.toks[k];
    if (t.kind == Tok::Slash) {
      // A fraction needs a placeholder directly before the slash, and after it a placeholder or a
      // literal starting with 1 to 9, as in ?/? or ?/8. Other slashes are shown as typed.
      bool digitBefore = k > 0 && isDigitTok(sec.toks[k - 1].kind);
      bool after = k + 1 < sec.toks.size() &&
                   (isDigitTok(sec.toks[k + 1].kind) ||
                    (sec.toks[k + 1].kind == Tok::Literal && !sec.toks[k + 1].text.empty() &&
                     sec.toks[k + 1].text[0] >= '1' && sec.toks[k + 1].text[0] <= '9'));
      if (digitBefore && after && !sec.exponent) {
        sec.fraction = true;
      } else {
        t = {Tok::Literal, 0, "/"};
      }
      continue;
    }
    if (t.kind != Tok::Comma) continue;
    // In #,##0 the comma has placeholders on both sides and turns on grouping. In 0,, both commas
    // have one only before them, so scale becomes 2 and 5000000 shows as 5.
    bool digitBefore = false, digitAfter = false;
    for (size_t b = k; b-- > 0;) {
      if (isDigitTok(sec.toks[b].kind)) {
        digitBefore = true;
        break;
      }
      if (sec.toks[b].kind == Tok::Point) break;
    }
    for (size_t a = k + 1; a < sec.toks.size(); a++) {
      if (isDigitTok(sec.toks[a].kind)) {
        digitAfter = true;
        break;
      }
      // Steps over further commas, so that the first of two trailing commas is judged by what
      // follows both.
      if (sec.toks[a].kind == Tok::Point || sec.toks[a].kind != Tok::Comma) break;
    }
    bool inInteger = true;
    for (size_t b = 0; b < k; b++) {
      if (sec.toks[b].kind == Tok::Point || sec.toks[b].kind == Tok::Exp) inInteger = false;
    }
    if (digitBefore && digitAfter && inInteger) {
      sec.thousands = true;
      t.kind = Tok::Literal, t.text.clear();  // shown through the grouping
    } else if (digitBefore && !digitAfter && static_cast<int>(k) > lastDigit) {
      sec.scale++;
      t.kind = Tok::Literal, t.text.clear();
    } else {
      t = {Tok::Literal, 0, ","};
    }
  }
  return sec;
}

const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
const char* const kDayCJK[] = {"日", "一", "二", "三", "四", "五", "六"};

// Days since 1970-01-01 of a civil date, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years start in March here, which makes a leap day the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Taking off 399 makes the division round down for negative
  // years.
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The unsigned -3 wraps, but the sum wraps back: March gives 0 and January 10. For such an index
  // n, (153 * n + 2) / 5 counts the days before the month: 31 for April, 61 for May.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01, so the latter gives 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same years starting in March.
CivilDate civilFromDays(long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division by 365. Without them the last day of an
  // era, 146096, would give year 400 instead of 399.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, and the return line moves those
  // into the next calendar year.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// From this day, serial 61 is 1 March 1900. Serials below 60 need one day more, which serialToDate
// adds.
const long long kEpoch1900 = daysFromCivil(1899, 12, 30);
const long long kEpoch1904 = daysFromCivil(1904, 1, 1);

// width is a minimum; a longer value, such as 120 elapsed hours, is printed in full.
void pad(std::string& out, long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  out += buf;
}

std::string dateText(const Section& sec, double v, bool date1904) {
  long long unit = 1;
  for (int i = 0; i < sec.subsec; i++) unit *= 10;
  double scaled = v * 86400.0 * static_cast<double>(unit);
  long long ticks = std::llround(scaled);
  long long perDay = 86400 * unit;
  long long days = ticks / perDay;
  long long rem = ticks % perDay;
  long long secs = rem / unit;
  long long sub = rem % unit;
  long long hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  CivilDate date = serialToDate(days, date1904);
  int weekday;
  if (date1904) {
    // The 1904 serials lag the 1900 ones by 1462 days. Day 0 gives 1468 % 7 = 5, a Friday.
    weekday = static_cast<int>((days + 1462 + 6) % 7);
  } else if (days < 61) {
    weekday = static_cast<int>((days + 6) % 7);
  } else {
    // Index 0 is Sunday; serial 61, 1 March 1900, gives 67 % 7 = 4, a Thursday.
    weekday = static_cast<int>((days + 6) % 7);
  }
  std::string out;
  bool pm = hour >= 12;
  for (const auto& t : sec.toks) {
    switch (t.kind) {
      case Tok::Literal: out += t.text; break;
      case Tok::Year:
        if (t.n <= 2) {
          pad(out, date.year % 100, 2);
        } else {
          pad(out, date.year, 4);
        }
        break;
      case Tok::Month:
        if (t.n == 1) {
          out += std::to_string(date.month);
        } else if (t.n == 2) {
          pad(out, date.month, 2);
        } else if (t.n == 3) {
          out += kMonthShort[date.month - 1];
        } else if (t.n == 5) {
          // Five letters show just the initial of the month.
          out += kMonthShort[date.month - 1][0];
        } else {
          out += kMonthLong[date.month - 1];
        }
        break;
      case Tok::Day:
        if (t.n == 1) {
          out += std::to_string(date.day);
        } else if (t.n == 2) {
          pad(out, date.day, 2);
        } else if (t.n == 3) {
          out += kDayShort[weekday];
        } else {
          out += kDayLong[weekday];
        }
        break;
      case Tok::WeekdayCJK:
        if (t.n >= 4) out += "星期";
        out += kDayCJK[weekday];
        break;
      case Tok::Hour: {
        long long h = hour;
        if (sec.ampm) {
          // Hours 0 and 12 both read 12 on this clock; pm was taken from the 24-hour value
          // beforehand.
          h %= 12;
          if (h == 0) h = 12;
        }
        pad(out, h, t.n >= 2 ? 2 : 1);
        break;
      }
      case Tok::Minute: pad(out, minute, t.n >= 2 ? 2 : 1); break;
      case Tok::Second: pad(out, second, t.n >= 2 ? 2 : 1); break;
      // Elapsed units count over the whole value and don't wrap at a day: 1.5 shows as 36 with
      // [h].
      case Tok::ElapsedH: pad(out, ticks / (3600 * unit), t.n); break;
      case Tok::ElapsedM: pad(out, ticks / (60 * unit), t.n); break;
      case Tok::ElapsedS: pad(out, ticks / unit, t.n); break;
      case Tok::SubSec: {
        long long s = sub;
        // sub has sec.subsec digits, and a narrower token drops the lowest: 250 at one digit is 2.
        for (int i = t.n; i < sec.subsec; i++) s /= 10;
        pad(out, s, t.n);
        break;
      }
      case Tok::AmPm: {
        const std::string& style = t.text;
        if (style == "上午/下午") {
          out += pm ? "下午" : "上午";
        } else if (style.size() == 3) {
          // The letter is copied from the code, which keeps its case.
          char a = pm ? style[2] : style[0];
          out.push_back(a);
        } else {
          bool lower = style[0] == 'a';
          out += pm ? (lower ? "pm" : "PM") : (lower ? "am" : "AM");
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

// The texts of the integer placeholders, filled from the right; the
// leftmost takes the digits that remain.
std::vector<std::string> fillInteger(const std::vector<Tok>& ph, const std::string& digits,
                                     bool thousands) {
  // With four placeholders, grouping and digits 1234567 the slots become "1,234,", "5", "6" and
  // "7". A separator goes to the right of the digit whose power is a multiple of three. Having a
  // slot for each placeholder lets the caller put literals between them.
  std::vector<std::string> out(ph.size());
  int di = static_cast<int>(digits.size()) - 1;
  int pos = 0;  // power of ten of the next digit
  auto emit = [&](std::string& slot, const std::string& piece) {
    if (thousands && pos > 0 && pos % 3 == 0) slot.insert(0, ",");
    slot.insert(0, piece);
    pos++;
  };
  for (int k = static_cast<int>(ph.size()) - 1; k >= 0; k--) {
    std::string& slot = out[static_cast<size_t>(k)];
    if (di >= 0) {
      emit(slot, std::string(1, digits[static_cast<size_t>(di--)]));
      if (k == 0) {
        while (di >= 0) emit(slot, std::string(1, digits[static_cast<size_t>(di--)]));
      }
    } else if (ph[static_cast<size_t>(k)] == Tok::Zero) {
      emit(slot, "0");
    } else if (ph[static_cast<size_t>(k)] == Tok::Quest) {
      // A ? without a digit holds its place with a blank, while # adds nothing.
      slot.insert(0, " ");
      pos++;
    }
  }
  return out;
}

// The texts of fraction placeholders, filled from the left.
std::vector<std::string> fillFraction(const std::vector<Tok>& ph, const std::string& digits) {
  std::vector<std::string> out(ph.size());
  int lastZero = -1;
  for (size_t k = 0; k < ph.size(); k++) {
    if (ph[k] == Tok::Zero) lastZero = static_cast<int>(k);
  }
  int lastSig = -1;
  for (size_t k = 0; k < digits.size(); k++) {
    if (digits[k] != '0') lastSig = static_cast<int>(k);
  }
  for (size_t k = 0; k < ph.size(); k++) {
    char d = k < digits.size() ? digits[k] : '0';
    // 1.5 with 0.0## has the digits 500. The last nonzero digit and the last 0 placeholder are
    // both at index 0, so the two # stay empty and the result is 1.5.
    if (static_cast<int>(k) <= lastZero || static_cast<int>(k) <= lastSig) {
      out[k] = std::string(1, d);
    } else if (ph[k] == Tok::Quest) {
      out[k] = " ";
    }
  }
  return out;
}

// Formats a value by the exponent, fraction or plain path. The exponent and plain paths fill one
// text per placeholder, and the loop at the end sets these among the literals. The fraction path
// builds its own output and returns, as does the plain path when integer digits have no
// placeholder.
std::string numericText(const Section& sec, double x) {
  // x is not negative here; the sign is the caller's.
  for (int i = 0; i < sec.percent; i++) x *= 100;
  for (int i = 0; i < sec.scale; i++) x /= 1000;
  std::vector<Tok> intPh, fracPh, expPh;
  // The final loop repeats this logic in stage2. The two must agree, or its indexes would no
  // longer match the slots filled from these lists.
  int stage = 0;  // 0 integer, 1 fraction digits, 2 exponent
  for (const auto& t : sec.toks) {
    if (t.kind == Tok::Point && stage == 0) stage = 1;
    if (t.kind == Tok::Exp) stage = 2;
    if (!isDigitTok(t.kind)) continue;
    (stage == 0 ? intPh : stage == 1 ? fracPh : expPh).push_back(t.kind);
  }
  std::vector<std::string> intText, fracText, expText;
  std::string expSign;
  if (sec.exponent) {
    int nInt = std::max<int>(1, static_cast<int>(intPh.size()));
    int e = 0;
    Decimal d = decimalOf(x);
    if (!d.zero) {
      e = d.exp10;
      if (intPh.size() > 1) {
        // Several integer placeholders give exponents in multiples of their count: 12345 with
        // ##0.0E+0 has exponent 4, so e is 3 and the text is 12.3E+3. floor matters below zero,
        // where integer division would turn -4 into -3 instead of -6.
        e = static_cast<int>(std::floor(static_cast<double>(e) / nInt)) * nInt;
      }
      d.exp10 -= e;
      roundAt(d, static_cast<int>(fracPh.size()));
      if (!d.zero && d.exp10 >= nInt) {
        // 9.99E+00 rounding up to 10.0: move to the next exponent.
        int step = intPh.size() > 1 ? nInt : 1;
        e += step;
        // Starts again from x, because d was already rounded for the smaller exponent.
        d = decimalOf(x);
        d.exp10 -= e;
        roundAt(d, static_cast<int>(fracPh.size()));
      }
    }
    std::string ip, fp;
    splitDecimal(d, static_cast<int>(fracPh.size()), &ip, &fp);
    intText = fillInteger(intPh, ip, sec.thousands);
    fracText = fillFraction(fracPh, fp);
    std::string ed = std::to_string(std::abs(e));
    expText = fillInteger(expPh, ed, false);
    expSign = e < 0 ? "-" : "";
    for (const auto& t : sec.toks) {
      // E+ shows a sign for either direction, E- only for negative exponents.
      if (t.kind == Tok::Exp && t.text == "+" && e >= 0) expSign = "+";
    }
  } else if (sec.fraction) {
    // Placeholder groups: [integer] numerator / denominator.
    std::vector<Tok> g1, num, den;
    size_t slash = 0;
    for (size_t k = 0; k < sec.toks.size(); k++) {
      // Slashes outside a fraction are literals by now; if several remain, the last one counts.
      if (sec.toks[k].kind == Tok::Slash) slash = k;
    }
    size_t k = slash;
    while (k > 0 && isDigitTok(sec.toks[k - 1].kind)) {
      // The numerator is the unbroken run before the slash. In # ?/? the blank ends it, and the #
      // is left for the whole part.
      k--;
      num.insert(num.begin(), sec.toks[k].kind);
    }
    size_t numStart = k;
    for (size_t b = 0; b < numStart; b++) {
      if (isDigitTok(sec.toks[b].kind)) g1.push_back(sec.toks[b].kind);
    }
    long long fixedDen = 0;
    for (size_t a = slash + 1; a < sec.toks.size(); a++) {
      if (isDigitTok(sec.toks[a].kind)) {
        den.push_back(sec.toks[a].kind);
      } else if (sec.toks[a].kind == Tok::Literal && den.empty() && fixedDen == 0) {
        const std::string& lt = sec.toks[a].text;
        size_t n = 0;
        while (n < lt.size() && lt[n] >= '0' && lt[n] <= '9') n++;
        // Digits written in the code fix the denominator, as in # ?/8.
        if (n > 0) fixedDen = std::atoll(lt.substr(0, n).c_str());
        break;
      } else {
        break;
      }
    }
    double whole = 0, f = x;
    if (!g1.empty()) {
      // Without placeholders for a whole part the numerator carries everything: 2.5 with ?/? shows
      // 5/2.
      whole = std::floor(x);
      f = x - whole;
    }
    long long bestN = 0, bestD = 1;
    if (fixedDen > 0) {
      bestD = fixedDen;
      bestN = std::llround(f * static_cast<double>(fixedDen));
    } else {
      long long maxD = 1;
      // One placeholder allows denominators up to 9, two up to 99. The limit of five digits also
      // bounds the search below.
      for (size_t i = 0; i < std::max<size_t>(1, den.size()) && maxD < 100000; i++) maxD *= 10;
      maxD -= 1;
      double bestErr = 2;
      for (long long dd = 1; dd <= maxD; dd++) {
        long long nn = std::llround(f * static_cast<double>(dd));
        double err = std::fabs(f - static_cast<double>(nn) / static_cast<double>(dd));
        // Denominators are tried in rising order, and the margin keeps an equal fit from replacing
        // a smaller one. For 0.75 the search ends at 3/4, where the error is 0.
        if (err < bestErr - 1e-12) {
          bestErr = err, bestN = nn, bestD = dd;
        }
        if (err == 0) break;
      }
    }
    // The fraction rounded up to a whole: 2.99 with # ?/? finds 1/1, which becomes 3 without a
    // fraction.
    if (!g1.empty() && bestN == bestD) {
      whole += 1, bestN = 0;
    }
    std::string out;
    // A whole part of 0 is passed as no digits, so # shows nothing for it while a 0 placeholder
    // still prints 0.
    std::vector<std::string> gText =
        fillInteger(g1, whole == 0 ? "" : str::Sprintf("%.0f", whole), sec.thousands);
    // When there is a whole part and the fraction is zero, blanks of the same width replace
    // numerator, slash and denominator.
    bool showFraction = bestN != 0 || g1.empty();
    std::string nText = std::to_string(bestN), dText = std::to_string(bestD);
    size_t gi = 0;
    for (size_t t = 0; t < sec.toks.size(); t++) {
      const Token& tok = sec.toks[t];
      if (t < numStart) {
        if (isDigitTok(tok.kind)) {
          out += gText[gi++];
        } else if (tok.kind == Tok::Literal) {
          out += tok.text;
        }
        continue;
      }
      if (t == numStart) {
        std::string nn = showFraction ? nText : "";
        while (nn.size() < num.size()) nn.insert(0, " ");
        out += nn;
        continue;
      }
      if (t < slash) continue;
      if (t == slash) {
        out += showFraction ? "/" : " ";
        std::string dd = showFraction ? dText : "";
        if (fixedDen == 0) {
          while (dd.size() < den.size()) dd += " ";
        } else if (!showFraction) {
          dd = std::string(std::to_string(fixedDen).size(), ' ');
        }
        out += dd;
        continue;
      }
      if (isDigitTok(tok.kind)) continue;
      if (tok.kind == Tok::Literal) {
        // This literal begins with the denominator already written, so only the text after its
        // digits is added.
        if (fixedDen > 0 && t == slash + 1) {
          size_t n = 0;
          while (n < tok.text.size() && tok.text[n] >= '0' && tok.text[n] <= '9') n++;
          out += tok.text.substr(n);
        } else {
          out += tok.text;
        }
      } else if (tok.kind == Tok::Percent) {
        out += "%";
      }
    }
    return out;
  } else {
    Decimal d = decimalOf(x);
    roundAt(d, static_cast<int>(fracPh.size()));
    std::string ip, fp;
    splitDecimal(d, static_cast<int>(fracPh.size()), &ip, &fp);
    intText = fillInteger(intPh, ip, sec.thousands);
    fracText = fillFraction(fracPh, fp);
    if (intPh.empty() && !ip.empty()) {
      // No integer placeholder: the integer digits still show, where the
      // point or the first digit stands.
      std::string out;
      // With .00 and 12.5, ip is "12" and goes before the point, giving 12.50; fillInteger had no
      // slot to put it in.
      bool placed = false;
      size_t fi = 0;
      for (const auto& t : sec.toks) {
        if (!placed && (t.kind == Tok::Point || isDigitTok(t.kind))) {
          out += ip;
          placed = true;
        }
        switch (t.kind) {
          case Tok::Literal: out += t.text; break;
          case Tok::Point: out += "."; break;
          case Tok::Percent: out += "%"; break;
          default:
            if (isDigitTok(t.kind)) out += fracText[fi++];
            break;
        }
      }
      if (!placed) out.insert(0, ip);
      return out;
    }
  }
  std::string out;
  size_t ii = 0, fi = 0, ei = 0;
  int stage2 = 0;
  for (const auto& t : sec.toks) {
    switch (t.kind) {
      case Tok::Literal: out += t.text; break;
      case Tok::Point:
        if (stage2 == 0) stage2 = 1;
        out += ".";
        break;
      case Tok::Percent: out += "%"; break;
      case Tok::Exp:
        stage2 = 2;
        out += "E";
        out += expSign;
        break;
      case Tok::Zero:
      case Tok::Hash:
      case Tok::Quest:
        if (stage2 == 0) {
          out += intText[ii++];
        } else if (stage2 == 1) {
          out += fracText[fi++];
        } else {
          out += expText[ei++];
        }
        break;
      default: break;
    }
  }
  return out;
}

// Semicolons inside quotes or brackets or after a backslash don't separate. Those marks stay in
// the pieces, because parseSection interprets them itself. There is at least one piece, and a
// trailing semicolon adds an empty one.
std::vector<std::string> splitSections(std::string_view code) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < code.size(); i++) {
    char c = code[i];
    if (c == '"') {
      size_t j = code.find('"', i + 1);
      // An unclosed quote takes the rest of the code, up to its last character.
      if (j == std::string_view::npos) j = code.size() - 1;
      cur.append(code.substr(i, j - i + 1));
      i = j;
    } else if (c == '\\' && i + 1 < code.size()) {
      cur.append(code.substr(i, 2));
      i++;
    } else if (c == '[') {
      size_t j = code.find(']', i + 1);
      if (j == std::string_view::npos) j = code.size() - 1;
      cur.append(code.substr(i, j - i + 1));
      i = j;
    } else if (c == ';') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string generalNumber(double v) {
  if (std::isnan(v)) return "#NUM!";
  if (std::isinf(v)) return "#NUM!";
  if (v == 0) return "0";
  Decimal d = decimalOf(v);
  std::string digits = trimZeros(d.digits);
  std::string out = v < 0 ? "-" : "";
  int e = d.exp10;
  // Below 0.0001 the decimal form is kept only while it has at most 16
  // places.
  bool longTail = e < -4 && -e - 1 + static_cast<int>(digits.size()) > 16;
  if (e >= 15 || e < -9 || longTail) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += e < 0 ? "E-" : "E+";
    int ae = std::abs(e);
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  if (e < 0) {
    out += "0.";
    // 0.0025 has e = -3, so two zeros come before the digits 25.
    out.append(static_cast<size_t>(-e - 1), '0');
    out += digits;
    return out;
  }
  if (static_cast<int>(digits.size()) <= e + 1) {
    out += digits;
    // Restores zeros that trimZeros took off: 1200 has digits 12 and e = 3, so 4 - 2 = 2 are
    // added.
    out.append(static_cast<size_t>(e + 1) - digits.size(), '0');
    return out;
  }
  out += digits.substr(0, static_cast<size_t>(e + 1));
  out += ".";
  out += digits.substr(static_cast<size_t>(e + 1));
  return out;
}

// Serial 60 is 29 February 1900, a day that the 1900 system counts though the calendar lacks it,
// and serial 0 is day 0 of January; civilFromDays can produce neither. Below 60 the extra day
// hasn't been counted yet, so one is added: serial 1 gives 1 January 1900.
CivilDate serialToDate(long long days, bool date1904) {
  if (date1904) return civilFromDays(kEpoch1904 + days);
  if (days == 60) return {1900, 2, 29};
  if (days == 0) return {1900, 1, 0};
  if (days < 60) return civilFromDays(kEpoch1900 + days + 1);
  return civilFromDays(kEpoch1900 + days);
}

double dateToSerial(long long year, long long month, long long day, bool date1904) {
  // Months run over into years, days into months, as DATE allows.
  month -= 1;
  // C++ division truncates toward zero, so negative months need their own rounding. Month 0 is -1
  // here, takes off (11 + 1) / 12 = 1 year and ends as index 11, December.
  year += month >= 0 ? month / 12 : -((11 - month) / 12);
  month = ((month % 12) + 12) % 12;
  long long first = daysFromCivil(year, static_cast<unsigned>(month + 1), 1);
  if (date1904) return static_cast<double>(first - kEpoch1904 + (day - 1));
  // February 1900 starts at 33, lowered to 32 below, so its day 29 gives 60. March 1900 starts at
  // 61 and stays.
  long long serial = first - kEpoch1900;
  // Months before March 1900 start one lower: the 1900 system counts a
  // 29 February 1900, serial 60, and days run over through it.
  if (serial < 61) serial -= 1;
  return static_cast<double>(serial + (day - 1));
}

namespace {

// A cursor over typed text.
struct TypedText {
  // A view of the caller's text, which has to outlive the cursor.
  std::string_view s;
  // number() and month() leave i in place on failure, but year() may have moved it, so a caller
  // that tries another layout restores i itself.
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (done() || s[i] != c) return false;
    i++;
    return true;
  }
  size_t blanks() {
    size_t from = i;
    while (peek() == ' ') i++;
    return i - from;
  }
  // A run of minN to maxN decimal digits, and no more.
  bool number(size_t minN, size_t maxN, int* out) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && j - i < maxN && s[j] >= '0' && s[j] <= '9') v = v * 10 + (s[j++] - '0');
    // A longer run fails as a whole, so 123 is not read as 12. *out is written only on success.
    if (j - i < minN || (j < s.size() && s[j] >= '0' && s[j] <= '9')) return false;
    *out = v;
    i = j;
    return true;
  }
  // A year of four digits, or of two (1930 to 2029).
  bool year(int* out) {
    size_t from = i;
    // number() also accepts three digits, which are no year.
    if (!number(2, 4, out) || i - from == 3) return false;
    if (i - from == 2) *out += *out < 30 ? 2000 : 1900;
    return true;
  }
  // An English month name, short or long: 1 to 12, or 0.
  int month() {
    size_t j = i;
    while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) j++;
    // The whole run of letters has to match, so Sept is not a month.
    std::string_view word = s.substr(i, j - i);
    for (int m = 0; m < 12; m++) {
      if (str::EqualFoldASCII(word, kMonthShort[m]) || str::EqualFoldASCII(word, kMonthLong[m])) {
        i = j;
        return m + 1;
      }
    }
    return 0;
  }
  // AM: 1, PM: 2, neither: 0.
  int half() {
    // The length test comes first and keeps s[i + 1] in range.
    if (i + 2 > s.size() || (s[i + 1] != 'm' && s[i + 1] != 'M')) return 0;
    int h = s[i] == 'a' || s[i] == 'A' ? 1 : s[i] == 'p' || s[i] == 'P' ? 2 : 0;
    if (h != 0) i += 2;
    return h;
  }
};

struct TypedDate {
  int year = 0, month = 0, day = 0;
  bool dashes = false;  // 2024-01-15, which may take a "T" before its time
};

// Tries the layouts in turn: year first, month/day/year, day with month name, month name with day.
// The cursor is reset between them, since a failed attempt may have consumed text. It may also
// leave partial values in d, but a success sets year, month and day. Ranges are not checked here;
// readDateTime refuses 13/45/2024.
bool readTypedDate(TypedText& t, TypedDate* d) {
  size_t at = t.i;
  int a = 0, b = 0;
  if (t.number(4, 4, &d->year) && (t.peek() == '-' || t.peek() == '/')) {
    char sep = t.peek();
    t.i++;
    // The second separator must equal the first, so 2024-01/15 fails.
    if (t.number(1, 2, &d->month) && t.eat(sep) && t.number(1, 2, &d->day)) {
      d->dashes = sep == '-';
      return true;
    }
  }
  t.i = at;
  if (t.number(1, 2, &d->month) && t.eat('/') && t.number(1, 2, &d->day) && t.eat('/') &&
      t.year(&d->year)) {
    return true;
  }
  t.i = at;
  if (t.number(1, 2, &a)) {
    char sep = t.peek();
    // The same separator is needed on both sides of the name: 15-Jan-24 or 15 Jan 2024.
    if ((sep == '-' || sep == ' ') && t.eat(sep) && (b = t.month()) != 0 && t.eat(sep) &&
        t.year(&d->year)) {
      d->day = a;
      d->month = b;
      return true;
    }
  }
  t.i = at;
  if ((b = t.month()) != 0 && t.blanks() > 0 && t.number(1, 2, &a)) {
    // A comma, a blank or both may stand between day and year, but not nothing.
    bool comma = t.eat(',');
    if ((t.blanks() > 0 || comma) && t.year(&d->year)) {
      d->day = a;
      d->month = b;
      return true;
    }
  }
  t.i = at;
  return false;
}

// Seconds since midnight; alone: a time without a date, whose hours may
// pass 24.
bool readTypedTime(TypedText& t, bool alone, double* secs) {
  int h = 0, m = 0, s = 0;
  double fraction = 0;
  // A lone time may have up to four hour digits, such as 100:30; after a date two are the limit.
  if (!t.number(1, alone ? 4 : 2, &h)) return false;
  bool colon = t.eat(':');
  if (colon) {
    if (!t.number(1, 2, &m) || m > 59) return false;
    if (t.eat(':')) {
      if (!t.number(1, 2, &s) || s > 59) return false;
      if (t.eat('.')) {
        double scale = 0.1;
        size_t from = t.i;
        // The digits weigh a tenth of the one before: .25 is 0.2 + 0.05.
        for (; t.peek() >= '0' && t.peek() <= '9'; t.i++, scale /= 10) fraction += (t.peek() - '0') * scale;
        if (t.i == from) return false;
      }
    }
  }
  size_t before = t.i;
  t.blanks();
  int half = t.half();
  // Gives the blanks back when no AM or PM follows them.
  if (half == 0) t.i = before;
  // A bare number is no time: 12 is refused, 12 PM is read.
  if (!colon && half == 0) return false;
  if (half != 0) {
    if (h > 12) return false;
    // The remainder turns 12 AM into 0 and 12 PM into 12; 3 PM becomes 15.
    h = h % 12 + (half == 2 ? 12 : 0);
  } else if (!alone && h > 23) {
    return false;
  }
  *secs = h * 3600.0 + m * 60.0 + s + fraction;
  return true;
}

}  // namespace

// Reads a date, a time, or a date followed by a time, and returns nothing unless the whole text is
// used up. In the 1900 system 2024-01-15T10:30 is day 45306 plus 37800 / 86400, or 45306.4375.
std::optional<DateTimeText> readDateTime(std::string_view text, bool date1904) {
  TypedText t{str::TrimSpace(text)};
  if (t.s.empty()) return std::nullopt;
  DateTimeText out;
  TypedDate d;
  double secs = 0;
  if (readTypedDate(t, &d)) {
    // Day 0 must be refused here: in the 1900 system 1/0/1900 becomes serial 0, which serialToDate
    // turns back into day 0, so the comparison below would let it pass.
    if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
    double serial = dateToSerial(d.year, d.month, d.day, date1904);
    if (serial < 0) return std::nullopt;
    CivilDate back = serialToDate(static_cast<long long>(serial), date1904);
    // dateToSerial lets days run over, so 30 February 2024 comes back as 1 March and is refused.
    // 29 February 1900 passes in the 1900 system, because both conversions know serial 60.
    if (back.year != d.year || back.month != d.month || back.day != d.day) return std::nullopt;
    out.serial = serial;
    out.hasDate = true;
    if (!t.done()) {
      // T joins date and time only after the dashed form; otherwise a blank has to separate them.
      bool apart = t.blanks() > 0 || (d.dashes && (t.eat('T') || t.eat('t')));
      if (!apart || !readTypedTime(t, false, &secs)) return std::nullopt;
      out.hasTime = true;
    }
  } else {
    if (!readTypedTime(t, true, &secs)) return std::nullopt;
    out.hasTime = true;
  }
  if (!t.done()) return std::nullopt;
  out.serial += secs / 86400;
  return out;
}

// When general is set, sections stays empty; otherwise it holds at least one entry.
struct NumberFormat::Impl {
  std::vector<Section> sections;
  bool general = false;
  bool hide = false;
};

NumberFormat::NumberFormat(std::string_view code) : impl_(std::make_unique<Impl>()) {
  std::string_view trimmed = str::TrimSpace(code);
  // Only a code that is General as a whole takes this shortcut. General;-General is parsed, and
  // its tokens call generalNumber.
  if (trimmed.empty() || str::EqualFoldASCII(trimmed, "General")) {
    impl_->general = true;
    return;
  }
  for (const auto& part : splitSections(code)) {
    impl_->sections.push_back(parseSection(part));
    // A section without tokens shows nothing, like the four empty ones in ;;;.
    if (impl_->sections.back().toks.empty()) impl_->hide = true;
  }
}

// Defined here because destroying or moving a unique_ptr needs the complete Impl. A moved-from
// object has none, so it must be assigned again before the methods below are called.
NumberFormat::~NumberFormat() = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;

bool NumberFormat::isGeneral() const { return impl_->general; }
bool NumberFormat::mayHide() const { return impl_->hide; }

bool NumberFormat::isDate() const {
  // Only the first section decides; General has none and is no date.
  return !impl_->sections.empty() && impl_->sections[0].date;
}

// Picks a section for v and formats with it. Conditions are compared with the signed value;
// without any, the sections stand for positive, negative and zero. numericText gets the absolute
// value, so showSign records whether a minus has to be added here.
std::string NumberFormat::number(double v, bool date1904) const {
  if (impl_->general || !std::isfinite(v)) return generalNumber(v);
  const auto& secs = impl_->sections;
  // The text section never formats numbers.
  size_t n = secs.size();
  // With 0;-0;@ the text section is left out and n is 2, so zero uses the first section. A lone @
  // keeps n at 1 and shows the number in General form.
  if (n == 4 || (n > 1 && secs[n - 1].text && !secs[n - 1].numeric && !secs[n - 1].date)) n--;
  if (n == 0) return generalNumber(v);
  const Section* sec = nullptr;
  bool showSign = false;
  bool conditional = false;
  for (size_t i = 0; i < n; i++) conditional = conditional || secs[i].cmp != Cmp::None;
  if (conditional) {
    // The first condition that holds wins. A section without one is only the fallback, and General
    // serves if there is none.
    for (size_t i = 0; i < n && sec == nullptr; i++) {
      if (secs[i].cmp != Cmp::None && secs[i].holds(v)) sec = &secs[i];
    }
    for (size_t i = 0; i < n && sec == nullptr; i++) {
      if (secs[i].cmp == Cmp::None) sec = &secs[i];
    }
    if (sec == nullptr) return generalNumber(v);
    showSign = v < 0 && !(sec == &secs[1] && secs[0].cmp != Cmp::None && secs[1].cmp == Cmp::None &&
                          n >= 3);
  } else if (v > 0 || n == 1 || (v == 0 && n < 3)) {
    sec = &secs[0];
    showSign = v < 0;
  } else if (v < 0) {
    // This section brings its own sign or parentheses: -5 with 0;(0) shows (5).
    sec = &secs[1];
  } else {
    sec = &secs[2];
  }
  if (sec->toks.empty()) return "";
  if (sec->general) {
    std::string out;
    for (const auto& t : sec->toks) {
      if (t.kind == Tok::General) {
        out += generalNumber(showSign ? v : std::fabs(v));
      } else if (t.kind == Tok::Literal) {
        out += t.text;
      }
    }
    return out;
  }
  if (sec->date) {
    // 2958465 is 31 December 9999 in the 1900 system. Values outside the range, negative ones
    // included, show as plain numbers.
    if (v < 0 || v >= 2958466) return generalNumber(v);
    return dateText(*sec, v, date1904);
  }
  if (!sec->numeric) {
    std::string out = showSign ? "-" : "";
    for (const auto& t : sec->toks) {
      if (t.kind == Tok::Literal) out += t.text;
      if (t.kind == Tok::Percent) out += "%";
      // The absolute value is used because the minus, if wanted, already stands at the front of
      // out.
      if (t.kind == Tok::Text) out += generalNumber(std::fabs(v));
    }
    return out;
  }
  std::string body = numericText(*sec, std::fabs(v));
  if (showSign) {
    // No minus sign for a value that shows as zero.
    bool allZero = body.find_first_of("123456789") == std::string::npos;
    // -0.001 with 0.00 has the body 0.00 and gets no minus.
    if (!allZero) body.insert(0, "-");
  }
  return body;
}

// The last of four sections formats text even without an @, so ;;; hides it. With fewer sections
// the last one counts only if it holds @, and otherwise the string comes back unchanged.
std::string NumberFormat::text(std::string_view s) const {
  const auto& secs = impl_->sections;
  const Section* sec = nullptr;
  if (secs.size() == 4) {
    sec = &secs[3];
  } else if (!secs.empty() && secs.back().text) {
    sec = &secs.back();
  }
  if (sec == nullptr) return std::string(s);
  std::string out;
  for (const auto& t : sec->toks) {
    if (t.kind == Tok::Literal) out += t.text;
    if (t.kind == Tok::Text) out.append(s);
  }
  return out;
}

}  // namespace norvel::office
