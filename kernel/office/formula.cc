/*
 * Reads, rewrites, checks and computes spreadsheet formulas. One Lexer serves them all: in strict
 * mode it feeds shiftFormula and the Parser, in lenient mode the prefix functions and SyntaxCheck,
 * which must get past names and arrays that are not computed. The Parser turns a formula into
 * postfix code, and Evaluator::Impl::run executes that code on a value stack. When a reference
 * covers formula cells without a result, run suspends the formula and computes those cells first
 * on its own list of frames, so long chains of cells do not use the native stack. Results and
 * failures are kept per cell in memo, through which circles are also found. Spreadsheet errors
 * such as #N/A travel as values, while a Fail or an Error ends the whole computation.
 */
#include "office/formula.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/cellref.h"
#include "office/numfmt.h"

namespace norvel::office {

namespace {

// ---- Lexing ----

enum class T : uint8_t {
  // Returned again on every further call once the text is used up, so callers may read past the
  // end.
  End,
  Num,
  Str,
  // The value is in num as 1 or 0.
  Bool,
  Err,
  Ref,
  Func,
  Op,
  LParen,
  RParen,
  Comma,
  Name,  // lenient lexing: a defined name, a structured reference, an array
  // Swallows the rest of the text, so the token after it is End.
  Bad,
};

// One corner of a reference: $B3 gives column 2 with absCol set and row 3 without absRow.
struct RefPart {
  int col = 0, row = 0;  // 0 when absent (whole rows / columns)
  bool absCol = false, absRow = false;
};

// The offsets point into the formula text, which lets the rewriting functions copy everything
// between two tokens unchanged, blanks included.
struct Token {
  T kind = T::End;
  // begin lies behind leading blanks and end is one past the last byte.
  size_t begin = 0, end = 0;
  std::string text;     // strings, function names, operators, errors, sheet name
  std::string sheet2;   // last sheet of a 3-D reference
  double num = 0;
  bool space = false;   // blanks came before it
  bool hasSheet = false;
  size_t refBegin = 0;  // where the reference proper starts (after "Sheet!")
  RefPart a, b;
  bool area = false;   // a:b
  bool cols = false;   // whole columns
  bool rows = false;   // whole rows
};

// Limits the recursion of both the syntax check and the parser, which would otherwise go as deep
// on the native stack as the text asks.
constexpr int kMaxNesting = 100;

// No entry is the beginning of another, so the order in which they are tried does not matter.
const char* const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

// Bytes from 0x80 on belong to multi-byte UTF-8 characters. Taking them all lets names in other
// scripts pass whole without decoding.
bool isIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// References are tried before numbers and names, because 1:3 begins like a number and A1 like a
// name.
class Lexer {
 public:
  // lenient: names, structured references, array constants and the range
  // operator between any operands are tokens too, for checking and
  // rewriting formulas the evaluator does not compute.
  explicit Lexer(std::string_view s, bool lenient = false) : s_(s), lenient_(lenient) {}

  Token next() {
    size_t from = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      i_++;
    Token t;
    // The blanks are remembered because one between two references is an operator.
    t.space = i_ > from;
    t.begin = i_;
    if (i_ >= s_.size()) {
      t.kind = T::End;
      t.end = i_;
      return t;
    }
    char c = s_[i_];
    if (c == '"') {
      std::string out;
      size_t j = i_ + 1;
      // A doubled quote inside the text stands for one quote: "a""b" becomes a"b. Text that ends
      // before its closing quote is Bad.
      for (;;) {
        if (j >= s_.size()) return bad(t);
        if (s_[j] == '"') {
          if (j + 1 < s_.size() && s_[j + 1] == '"') {
            out.push_back('"');
            j += 2;
            continue;
          }
          break;
        }
        out.push_back(s_[j++]);
      }
      i_ = j + 1;
      t.kind = T::Str;
      t.text = std::move(out);
      t.end = i_;
      return t;
    }
    if (c == '#') {
      for (const char* e : kErrors) {
        size_t n = std::strlen(e);
        // Near the end of the text substr gives fewer bytes, which then simply do not match. The
        // token takes the spelling from the list, so #n/a becomes #N/A.
        if (str::EqualFoldASCII(s_.substr(i_, n), e)) {
          i_ += n;
          t.kind = T::Err;
          t.text = e;
          t.end = i_;
          return t;
        }
      }
      return bad(t);
    }
    if (lenient_ && (c == '{' || c == '[')) {
      if (!skipGroup(c == '{' ? '}' : ']')) return bad(t);
      return restOfName(t, true);
    }
    // Only a colon between other operands gets here, as in INDEX(A:A,2):B5. The one in A1:B2 is
    // read by lexRef as part of the reference.
    if (lenient_ && c == ':') {
      i_++;
      t.kind = T::Op;
      t.text = ":";
      t.end = i_;
      return t;
    }
    if (c == '(' || c == ')' || c == ',') {
      i_++;
      t.kind = c == '(' ? T::LParen : c == ')' ? T::RParen : T::Comma;
      t.end = i_;
      return t;
    }
    if (c == '<' || c == '>') {
      // Two bytes are taken for <=, >= and <>, one otherwise.
      size_t n = (i_ + 1 < s_.size() && (s_[i_ + 1] == '=' || (c == '<' && s_[i_ + 1] == '>'))) ? 2 : 1;
      t.kind = T::Op;
      t.text = std::string(s_.substr(i_, n));
      i_ += n;
      t.end = i_;
      return t;
    }
    if (std::strchr("+-*/^&=%", c) != nullptr) {
      t.kind = T::Op;
      t.text = std::string(1, c);
      i_++;
      t.end = i_;
      return t;
    }
    // References, with an optional sheet.
    size_t save = i_;
    if (lexRef(t)) return t;
    // A failed attempt may have moved i_ and filled parts of t. With Sheet1!total the sheet is
    // already stored when the rest turns out to be no cell, so position and token both start
    // afresh.
    i_ = save;
    size_t begin = t.begin;
    t = Token();
    t.begin = begin;
    t.space = i_ > from;
    if (lenient_ && c == '\'') {
      // A name on a quoted sheet.
      size_t k = i_ + 1;
      // Stops at a quote that is not doubled. A doubled one is part of the sheet name and is
      // stepped over as a pair.
      while (k < s_.size() && !(s_[k] == '\'' && (k + 1 >= s_.size() || s_[k + 1] != '\''))) {
        k += s_[k] == '\'' ? 2 : 1;
      }
      if (k + 1 < s_.size() && s_[k + 1] == '!') {
        i_ = k + 2;
        while (i_ < s_.size() && (isIdentChar(s_[i_]) || s_[i_] == '$')) i_++;
        t.kind = T::Name;
        t.end = i_;
        return t;
      }
      return bad(t);
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      size_t j = i_;
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') j++;
      if (j < s_.size() && s_[j] == '.') {
        j++;
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') j++;
      }
      // The exponent is taken only when a digit follows it, after an optional sign. In 2e the
      // number is 2 and the letter is left for the next token.
      if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
        size_t k = j + 1;
        if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) k++;
        if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
          while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') k++;
          j = k;
        }
      }
      auto v = str::ParseFloat(s_.substr(i_, j - i_));
      if (!v) return bad(t);
      t.kind = T::Num;
      t.num = *v;
      i_ = j;
      t.end = i_;
      return t;
    }
    if (isIdentChar(c)) {
      size_t j = i_;
      while (j < s_.size() && isIdentChar(s_[j])) j++;
      std::string name(s_.substr(i_, j - i_));
      // Blanks may stand between a function's name and its parenthesis, so the look ahead skips
      // them.
      size_t k = j;
      while (k < s_.size() && s_[k] == ' ') k++;
      if (k < s_.size() && s_[k] == '(') {
        // The token ends with the name. The parenthesis comes as a token of its own, and callers
        // can rely on it being next.
        i_ = j;
        t.kind = T::Func;
        std::string up = str::ToUpperASCII(name);
        // The double prefix comes first so that it goes in one step: _xlfn._xlws.SORT becomes
        // SORT. Later code compares only bare names in capitals.
        for (const char* p : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
          if (str::HasPrefix(up, p)) up = up.substr(std::strlen(p));
        }
        t.text = up;
        t.end = i_;
        return t;
      }
      // Reached only when no parenthesis follows, so TRUE() is a function token and plain TRUE a
      // value.
      if (str::EqualFoldASCII(name, "TRUE") || str::EqualFoldASCII(name, "FALSE")) {
        i_ = j;
        t.kind = T::Bool;
        t.num = str::EqualFoldASCII(name, "TRUE") ? 1 : 0;
        t.end = i_;
        return t;
      }
      // A defined name, a table or anything else we do not compute.
      if (!lenient_) return bad(t);
      i_ = j;
      return restOfName(t, false);
    }
    return bad(t);
  }

  size_t pos() const { return i_; }

 private:
  // A name token running on over name characters, sheet marks and
  // bracketed parts (a colon too after an external workbook's brackets).
  Token restOfName(Token t, bool colon) {
    // Table1[Amount] becomes one token this way. After leading brackets the colon is allowed as
    // well, so [1]Sheet1!A1:B2 stays in one piece.
    while (i_ < s_.size() && (isIdentChar(s_[i_]) || s_[i_] == '[' || s_[i_] == '!' ||
                              s_[i_] == '$' || (colon && s_[i_] == ':'))) {
      if (s_[i_] == '[') {
        if (!skipGroup(']')) return bad(t);
      } else {
        i_++;
      }
    }
    t.kind = T::Name;
    t.end = i_;
    return t;
  }

  // Past a bracketed group opened at i_ (nested brackets, quoted texts).
  bool skipGroup(char close) {
    char open = s_[i_];
    // The opening bracket at i_ is counted by the loop itself, so the depth reaches 1 on the first
    // step and 0 at the matching close.
    int depth = 0;
    bool quoted = false;
    for (; i_ < s_.size(); i_++) {
      char c = s_[i_];
      // Brackets inside quoted text do not count. A doubled quote switches the flag off and on
      // again, which comes to the same.
      if (quoted) {
        if (c == '"') quoted = false;
        continue;
      }
      if (c == '"' && open == '{') {
        quoted = true;
      } else if (c == '\'' && open == '[' && i_ + 1 < s_.size()) {
        i_++;  // an escaped bracket inside a column name
      } else if (c == open) {
        depth++;
      } else if (c == close && --depth == 0) {
        i_++;
        return true;
      }
    }
    return false;
  }

  // begin keeps its value, so an error message can show the text from the place that was not
  // understood.
  Token bad(Token t) {
    t.kind = T::Bad;
    t.end = s_.size();
    i_ = s_.size();
    return t;
  }

  // Reads one corner, with column letters, a row number or both. i_ moves only on success, while p
  // may keep a column whose row then failed.
  bool part(RefPart& p, bool wantCol, bool wantRow) {
    size_t j = i_;
    if (wantCol) {
      bool abs = j < s_.size() && s_[j] == '$';
      if (abs) j++;
      size_t k = j;
      while (k < s_.size() && ((s_[k] >= 'A' && s_[k] <= 'Z') || (s_[k] >= 'a' && s_[k] <= 'z')))
        k++;
      int col = columnNumberOf(s_.substr(j, k - j));
      if (col == 0) return false;
      p.col = col;
      p.absCol = abs;
      j = k;
    }
    if (wantRow) {
      bool abs = j < s_.size() && s_[j] == '$';
      if (abs) j++;
      size_t k = j;
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') k++;
      // At most seven digits keep atoi in range. A leading zero is refused because no row is
      // written that way.
      if (k == j || k - j > 7 || s_[j] == '0') return false;
      int row = std::atoi(std::string(s_.substr(j, k - j)).c_str());
      if (row < 1 || row > kMaxRows) return false;
      p.row = row;
      p.absRow = abs;
      j = k;
    }
    i_ = j;
    return true;
  }

  // Keeps a reference from being cut out of something longer: in LOG10( the letters and digits
  // look like a cell, but the parenthesis shows a function.
  bool endsRef() const {
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    if (isIdentChar(c) || c == '(' || c == '!' || c == '$' || c == ':') return false;
    return true;
  }

  // Reads an optional sheet prefix, then tries A1 or A1:B2, then A:C, then 1:3. On false both i_
  // and t may be left half changed, and next() puts them back.
  bool lexRef(Token& t) {
    // Sheet prefix.
    size_t j = i_;
    if (j < s_.size() && s_[j] == '\'') {
      std::string name;
      size_t k = j + 1;
      for (;;) {
        if (k >= s_.size()) return false;
        if (s_[k] == '\'') {
          if (k + 1 < s_.size() && s_[k + 1] == '\'') {
            name.push_back('\'');
            k += 2;
            continue;
          }
          break;
        }
        name.push_back(s_[k++]);
      }
      if (k + 1 >= s_.size() || s_[k + 1] != '!') return false;
      if (!name.empty() && name[0] == '[') return false;  // external workbook
      t.hasSheet = true;
      // No sheet name holds a colon: one names the sheets of a 3-D reference.
      auto cut = str::Cut(name, ":");
      // 'Jan:Mar'!A1 gives text Jan and sheet2 Mar.
      t.text = std::string(cut.before);
      if (cut.found) t.sheet2 = std::string(cut.after);
      i_ = k + 2;
    } else {
      size_t k = j;
      while (k < s_.size() && isIdentChar(s_[k])) k++;
      size_t k2 = k;
      if (k > j && k < s_.size() && s_[k] == ':') {
        // k ends the first name and k2 the one behind the colon. Only an exclamation mark after
        // the second makes it a range of sheets, as in Jan:Mar!A1; in A1:B2 there is none, so k2
        // falls back to k.
        k2 = k + 1;
        while (k2 < s_.size() && isIdentChar(s_[k2])) k2++;
        if (k2 == k + 1 || k2 >= s_.size() || s_[k2] != '!') k2 = k;
      }
      if (k2 > k) {
        t.hasSheet = true;
        t.text = std::string(s_.substr(j, k - j));
        t.sheet2 = std::string(s_.substr(k + 1, k2 - k - 1));
        i_ = k2 + 1;
      } else if (k > j && k < s_.size() && s_[k] == '!') {
        t.hasSheet = true;
        t.text = std::string(s_.substr(j, k - j));
        i_ = k + 1;
      } else if (k < s_.size() && s_[k] == '[') {
        // A bracket right after a name belongs to a table reference, not to a cell.
        return false;
      }
    }
    // Taken after the sheet prefix, so a rewritten reference keeps the sheet as the user wrote it.
    t.refBegin = i_;
    size_t start = i_;
    // A1 or A1:B2
    if (part(t.a, true, true)) {
      size_t afterA = i_;
      if (i_ < s_.size() && s_[i_] == ':') {
        i_++;
        if (part(t.b, true, true) && endsRef()) {
          t.area = true;
          return finishRef(t);
        }
      }
      // The second corner did not fit, so the first is tried alone. In A1:total the colon still
      // follows, endsRef refuses, and the whole is no reference.
      i_ = afterA;
      if (endsRef()) {
        // Both corners are filled even for a single cell, so the parser can take the minimum and
        // maximum without asking.
        t.b = t.a;
        return finishRef(t);
      }
    }
    i_ = start;
    // A:C
    if (part(t.a, true, false) && i_ < s_.size() && s_[i_] == ':') {
      i_++;
      if (part(t.b, true, false) && endsRef()) {
        t.area = t.cols = true;
        return finishRef(t);
      }
    }
    i_ = start;
    // Clears column numbers that the attempts above may have left, since whole rows must have
    // none.
    t.a = t.b = RefPart();
    // 1:3
    if (part(t.a, false, true) && i_ < s_.size() && s_[i_] == ':') {
      i_++;
      if (part(t.b, false, true) && endsRef()) {
        t.area = t.rows = true;
        return finishRef(t);
      }
    }
    return false;
  }

  bool finishRef(Token& t) {
    t.kind = T::Ref;
    t.end = i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool lenient_ = false;
};

// Writes one corner back in A1 style; col and row tell which halves the reference has.
void appendPart(std::string& out, const RefPart& p, bool col, bool row) {
  if (col) {
    if (p.absCol) out += "$";
    appendColumnName(out, p.col);
  }
  if (row) {
    if (p.absRow) out += "$";
    out += std::to_string(p.row);
  }
}

}  // namespace

// Moves relative references as if the formula were copied dCol columns and dRow rows away. With 1
// and 2, A1+$B$2 becomes B3+$B$2. The strict lexer is used, and text that is no reference is
// copied as it stands.
std::string shiftFormula(std::string_view formula, int dCol, int dRow) {
  Lexer lx(formula);
  std::string out;
  size_t at = 0;
  for (;;) {
    Token t = lx.next();
    if (t.kind == T::End || t.kind == T::Bad) break;
    if (t.kind != T::Ref) continue;
    // Copies up to the reference proper, sheet prefix included, and then resumes behind it.
    out.append(formula.substr(at, t.refBegin - at));
    at = t.end;
    RefPart a = t.a, b = t.b;
    bool bad = false;
    // Whole columns have no row and whole rows no column. The missing half is 0 and must be
    // neither moved nor tested against the limits.
    bool hasCol = !t.rows, hasRow = !t.cols;
    auto move = [&](RefPart& p) {
      if (hasCol && !p.absCol) p.col += dCol;
      if (hasRow && !p.absRow) p.row += dRow;
      if ((hasCol && (p.col < 1 || p.col > kMaxColumns)) ||
          (hasRow && (p.row < 1 || p.row > kMaxRows)))
        bad = true;
    };
    move(a);
    if (t.area) move(b);
    // One corner off the sheet spoils the whole reference. The prefix is already copied, so
    // Sheet1!A1 moved one column left becomes Sheet1!#REF!.
    if (bad) {
      out += "#REF!";
      continue;
    }
    appendPart(out, a, hasCol, hasRow);
    if (t.area) {
      out += ":";
      appendPart(out, b, hasCol, hasRow);
    }
  }
  // Adds what follows the last reference, or the whole formula when there was none.
  out.append(formula.substr(std::min(at, formula.size())));
  return out;
}

// One shared object, whose message is also how run() tells a circle from other failures. The text
// must therefore not be used for anything else.
const Error& circularReference() {
  static const Error e = Error::New("circular reference");
  return e;
}

namespace {

// Functions added to spreadsheets after 2007, which files store with a
// prefix; older programs read them as unknown names.
const char* const kNewFunctions[] = {
    "ACOT", "ACOTH", "AGGREGATE", "ARABIC", "ARRAYTOTEXT", "BASE", "BETA.DIST", "BETA.INV",
    "BINOM.DIST", "BINOM.DIST.RANGE", "BINOM.INV", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT",
    "BITXOR", "BYCOL", "BYROW", "CEILING.MATH", "CEILING.PRECISE", "CHISQ.DIST", "CHISQ.DIST.RT",
    "CHISQ.INV", "CHISQ.INV.RT", "CHISQ.TEST", "CHOOSECOLS", "CHOOSEROWS", "COMBINA", "CONCAT",
    "CONFIDENCE.NORM", "CONFIDENCE.T", "COT", "COTH", "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH",
    "DAYS", "DECIMAL", "DROP", "ERF.PRECISE", "ERFC.PRECISE", "EXPAND", "EXPON.DIST", "F.DIST",
    "F.DIST.RT", "F.INV", "F.INV.RT", "F.TEST", "FILTERXML", "FLOOR.MATH", "FLOOR.PRECISE",
    "FORECAST.ETS", "FORECAST.ETS.CONFINT", "FORECAST.ETS.SEASONALITY", "FORECAST.ETS.STAT",
    "FORECAST.LINEAR", "FORMULATEXT", "GAMMA", "GAMMA.DIST", "GAMMA.INV", "GAMMALN.PRECISE",
    "GAUSS", "HSTACK", "HYPGEOM.DIST", "IFNA", "IFS", "IMCOSH", "IMCOT", "IMCSC", "IMCSCH",
    "IMSEC", "IMSECH", "IMSINH", "IMTAN", "ISFORMULA", "ISOMITTED", "ISOWEEKNUM", "LAMBDA", "LET",
    "LOGNORM.DIST", "LOGNORM.INV", "MAKEARRAY", "MAP", "MAXIFS", "MINIFS", "MODE.MULT",
    "MODE.SNGL", "MUNIT", "NEGBINOM.DIST", "NETWORKDAYS.INTL", "NORM.DIST", "NORM.INV",
    "NORM.S.DIST", "NORM.S.INV", "NUMBERVALUE", "PDURATION", "PERCENTILE.EXC", "PERCENTILE.INC",
    "PERCENTRANK.EXC", "PERCENTRANK.INC", "PERMUTATIONA", "PHI", "POISSON.DIST", "QUARTILE.EXC",
    "QUARTILE.INC", "QUERYSTRING", "RANDARRAY", "RANK.AVG", "RANK.EQ", "REDUCE", "RRI", "SCAN",
    "SEC", "SECH", "SEQUENCE", "SHEET", "SHEETS", "SKEW.P", "STDEV.P", "STDEV.S", "SWITCH",
    "T.DIST", "T.DIST.2T", "T.DIST.RT", "T.INV", "T.INV.2T", "T.TEST", "TAKE", "TEXTAFTER",
    "TEXTBEFORE", "TEXTJOIN", "TEXTSPLIT", "TOCOL", "TOROW", "UNICHAR", "UNICODE", "VALUETOTEXT",
    "VAR.P", "VAR.S", "VSTACK", "WEBSERVICE", "WEIBULL.DIST", "WORKDAY.INTL", "WRAPCOLS",
    "WRAPROWS", "XLOOKUP", "XMATCH", "XOR", "Z.TEST",
};
// These carry a second prefix.
const char* const kWorksheetFunctions[] = {"FILTER", "SORT", "SORTBY", "UNIQUE"};

// A plain search from front to back, so the lists need no particular order.
bool listed(const char* const* begin, const char* const* end, std::string_view name) {
  return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

// Calls f(token) for every token of a formula read leniently.
template <class F>
void eachToken(std::string_view formula, F f) {
  // Stops without a word at a token it cannot read. The callers then copy the remaining text
  // unchanged.
  Lexer lx(formula, true);
  for (;;) {
    Token t = lx.next();
    if (t.kind == T::End || t.kind == T::Bad) return;
    f(t);
  }
}

}  // namespace

// Gives newer functions the prefix that files store: IFNA(A1,0) becomes _xlfn.IFNA(A1,0). Only
// function tokens are touched, so the same letters inside a quoted text stay. A listed name is
// written back in capitals.
std::string prefixNewFunctions(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
    // The test looks at the text as typed, because t.text has lost any prefix by now.
    if (str::HasPrefix(str::ToUpperASCII(written), "_XL")) return;  // as the user wrote it
    const char* prefix = nullptr;
    if (listed(std::begin(kNewFunctions), std::end(kNewFunctions), t.text)) prefix = "_xlfn.";
    if (listed(std::begin(kWorksheetFunctions), std::end(kWorksheetFunctions), t.text)) {
      prefix = "_xlfn._xlws.";
    }
    if (prefix == nullptr) return;
    out.append(formula.substr(at, t.begin - at));
    out += prefix;
    out += t.text;
    at = t.end;
  });
  out.append(formula.substr(at));
  return out;
}

// The opposite direction, for showing stored formulas. Only the prefix is cut out, so the rest of
// the name keeps its capitals or small letters.
std::string withoutFunctionPrefixes(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
    size_t cut = 0;
    for (;;) {
      std::string_view rest = written.substr(cut);
      // Both prefixes are six bytes long, and the loop takes them one after the other: for
      // _xlfn._xlws.SORT cut ends at 12.
      if (str::HasPrefix(str::ToUpperASCII(rest.substr(0, 6)), "_XLFN.") ||
          str::HasPrefix(str::ToUpperASCII(rest.substr(0, 6)), "_XLWS.")) {
        cut += 6;
      } else {
        break;
      }
    }
    if (cut == 0) return;
    out.append(formula.substr(at, t.begin - at));
    // Copying resumes behind the prefix, which is how the prefix drops out.
    at = t.begin + cut;
  });
  out.append(formula.substr(at));
  return out;
}

namespace {

// A syntax check over the lenient tokens: operands, operators, calls and
// parentheses in their places. Functions and names it does not know are
// fine; the evaluator is not asked.
class SyntaxCheck {
 public:
  // Reads the first token at once. From here on tok_ is the first token not yet used, and each
  // method leaves it behind what it accepted.
  explicit SyntaxCheck(std::string_view s) : s_(s), lx_(s, true) { advance(); }

  Error run() {
    if (tok_.kind == T::End) return i18n::E("公式是空的");
    NORVEL_RETURN_IF_ERROR(expr(0));
    // A complete expression followed by a right parenthesis gets a message of its own, since it is
    // an easy slip to make.
    if (tok_.kind == T::RParen) return i18n::E("多了一个右括号 )");
    if (tok_.kind != T::End) return unexpected();
    return Error();
  }

 private:
  // The previous token is kept for two uses: naming the operator that lacks an operand, and seeing
  // whether a blank stood between two references.
  void advance() {
    prev_ = tok_;
    tok_ = lx_.next();
  }

  Error unexpected() {
    // The lexer gives Bad at a quote only when the closing quote is absent, so the message can be
    // exact.
    if (tok_.kind == T::Bad && tok_.begin < s_.size() && s_[tok_.begin] == '"') {
      return i18n::E("文本缺少结尾的引号 \"");
    }
    // At most 20 characters of the remaining text are shown.
    std::string at(utf8::PrefixRunes(s_.substr(tok_.begin), 20));
    return i18n::E("无法理解 {text} 这一处", {"text", str::Quote(at)});
  }

  // The depth grows with each parenthesis or argument list. Leading signs are consumed in a loop
  // and cost no depth.
  Error operand(int depth) {
    if (depth > kMaxNesting) return i18n::E("公式嵌套太深");
    while (tok_.kind == T::Op && (tok_.text == "+" || tok_.text == "-")) advance();
    switch (tok_.kind) {
      case T::Num:
      case T::Str:
      case T::Bool:
      case T::Err:
      case T::Ref:
      case T::Name: advance(); break;
      case T::LParen: {
        advance();
        // A list in parentheses is the union of references.
        for (;;) {
          NORVEL_RETURN_IF_ERROR(expr(depth + 1));
          if (tok_.kind != T::Comma) break;
          advance();
        }
        if (tok_.kind != T::RParen) return closing();
        advance();
        break;
      }
      case T::Func: {
        advance();
        // A function token is given only when a parenthesis follows, so that one needs no test.
        advance();  // "("
        if (tok_.kind != T::RParen) {
          for (;;) {
            if (tok_.kind == T::End) return closing();
            // A comma or a closing parenthesis here means an omitted argument, which is allowed:
            // IF(A1,,2) passes.
            if (tok_.kind != T::Comma && tok_.kind != T::RParen) {
              NORVEL_RETURN_IF_ERROR(expr(depth + 1));
            }
            if (tok_.kind != T::Comma) break;
            advance();
          }
        }
        if (tok_.kind != T::RParen) return closing();
        advance();
        break;
      }
      case T::End:
        // For "1+" the message names the plus sign. An end after anything else is reported as an
        // absent parenthesis.
        if (prev_.kind == T::Op || prev_.kind == T::LParen) {
          std::string op = prev_.kind == T::LParen ? "(" : prev_.text;
          return i18n::E("{op} 后面缺少运算对象", {"op", str::Quote(op)});
        }
        return closing();
      default: return unexpected();
    }
    // Postfix percent signs, and references met by intersection.
    for (;;) {
      // The loop accepts several percent signs as well as a chain of intersecting references, all
      // as part of the same operand.
      if (tok_.kind == T::Op && tok_.text == "%") {
        advance();
      } else if ((tok_.kind == T::Ref || tok_.kind == T::Name) && tok_.space &&
                 (prev_.kind == T::Ref || prev_.kind == T::Name || prev_.kind == T::RParen)) {
        advance();
      } else {
        return Error();
      }
    }
  }

  Error closing() {
    if (tok_.kind == T::End) return i18n::E("缺少右括号 )");
    return unexpected();
  }

  // Precedence is ignored, because only the alternation of operands and operators matters for the
  // check.
  Error expr(int depth) {
    NORVEL_RETURN_IF_ERROR(operand(depth));
    while (tok_.kind == T::Op && tok_.text != "%") {
      advance();
      NORVEL_RETURN_IF_ERROR(operand(depth));
    }
    return Error();
  }

  std::string_view s_;
  Lexer lx_;
  Token tok_, prev_;
};

}  // namespace

// Returns an empty Error when the syntax holds. The formula comes without its leading equals sign,
// which would be taken for an operator in the place of an operand.
Error checkFormulaSyntax(std::string_view formula) {
  return SyntaxCheck(formula).run();
}

namespace {

// ---- Compiled programs ----

enum class Op : uint8_t {
  // Each instruction works on the value stack of a frame: the first six push one value, the
  // operators replace their operands with the result.
  Num,
  Str,
  Bool,
  Err,
  // Stands for an argument left empty, which some functions treat otherwise than a blank cell.
  Missing,
  Ref,
  Neg,
  Pct,
  Bin,
  Call,
  IfJump,   // pop condition; false: jump to a; error: push it and jump to b
  Jump,
  IfError,  // pop value; not an error: push it and jump to a
  IfNa,     // pop value; not #N/A: push it and jump to a
};

// A new function needs an entry here, a row in kFunctions and a case in Impl::call. IF, IFERROR
// and IFNA have no such case, as the parser turns them into jumps.
enum class Fn : uint8_t {
  SUM, AVERAGE, MIN, MAX, COUNT, COUNTA, COUNTBLANK, COUNTIF, COUNTIFS, SUMIF, SUMIFS,
  IF, IFERROR, AND, OR, NOT, ROUND, ROUNDUP, ROUNDDOWN, INT, ABS, MOD, POWER, SQRT,
  PRODUCT, SUMPRODUCT, LEN, LEFT, RIGHT, MID, UPPER, LOWER, TRIM, CONCAT, CONCATENATE,
  TEXT, VLOOKUP, INDEX, MATCH, DATE, YEAR, MONTH, DAY, TODAY, NOW,
  SUBSTITUTE, FIND, SEARCH, VALUE, REPT, CHOOSE, HLOOKUP, XLOOKUP, LARGE, SMALL, MEDIAN,
  WEEKDAY, EOMONTH, AVERAGEIF, AVERAGEIFS, IFNA, IFS, SWITCH, TEXTJOIN, MAXIFS, MINIFS, NA,
  ISBLANK, ISERROR, ISNUMBER, ISTEXT,
};

struct FnInfo {
  const char* name;
  Fn fn;
  int minArgs, maxArgs;  // -1: any number
};

// The names are compared exactly with the lexer's output, so they are written in capitals and
// without prefixes.
const FnInfo kFunctions[] = {
    {"SUM", Fn::SUM, 1, -1},          {"AVERAGE", Fn::AVERAGE, 1, -1},
    {"MIN", Fn::MIN, 1, -1},          {"MAX", Fn::MAX, 1, -1},
    {"COUNT", Fn::COUNT, 1, -1},      {"COUNTA", Fn::COUNTA, 1, -1},
    {"COUNTBLANK", Fn::COUNTBLANK, 1, 1}, {"COUNTIF", Fn::COUNTIF, 2, 2},
    {"COUNTIFS", Fn::COUNTIFS, 2, -1}, {"SUMIF", Fn::SUMIF, 2, 3},
    {"SUMIFS", Fn::SUMIFS, 3, -1},    {"IF", Fn::IF, 1, 3},
    {"IFERROR", Fn::IFERROR, 2, 2},   {"AND", Fn::AND, 1, -1},
    {"OR", Fn::OR, 1, -1},            {"NOT", Fn::NOT, 1, 1},
    {"ROUND", Fn::ROUND, 2, 2},       {"ROUNDUP", Fn::ROUNDUP, 2, 2},
    {"ROUNDDOWN", Fn::ROUNDDOWN, 2, 2}, {"INT", Fn::INT, 1, 1},
    {"ABS", Fn::ABS, 1, 1},           {"MOD", Fn::MOD, 2, 2},
    {"POWER", Fn::POWER, 2, 2},       {"SQRT", Fn::SQRT, 1, 1},
    {"PRODUCT", Fn::PRODUCT, 1, -1},  {"SUMPRODUCT", Fn::SUMPRODUCT, 1, -1},
    {"LEN", Fn::LEN, 1, 1},           {"LEFT", Fn::LEFT, 1, 2},
    {"RIGHT", Fn::RIGHT, 1, 2},       {"MID", Fn::MID, 3, 3},
    {"UPPER", Fn::UPPER, 1, 1},       {"LOWER", Fn::LOWER, 1, 1},
    {"TRIM", Fn::TRIM, 1, 1},         {"CONCAT", Fn::CONCAT, 1, -1},
    {"CONCATENATE", Fn::CONCATENATE, 1, -1}, {"TEXT", Fn::TEXT, 2, 2},
    {"VLOOKUP", Fn::VLOOKUP, 3, 4},   {"INDEX", Fn::INDEX, 2, 3},
    {"MATCH", Fn::MATCH, 2, 3},       {"DATE", Fn::DATE, 3, 3},
    {"YEAR", Fn::YEAR, 1, 1},         {"MONTH", Fn::MONTH, 1, 1},
    {"DAY", Fn::DAY, 1, 1},           {"TODAY", Fn::TODAY, 0, 0},
    {"NOW", Fn::NOW, 0, 0},
    {"SUBSTITUTE", Fn::SUBSTITUTE, 3, 4}, {"FIND", Fn::FIND, 2, 3},
    {"SEARCH", Fn::SEARCH, 2, 3},     {"VALUE", Fn::VALUE, 1, 1},
    {"REPT", Fn::REPT, 2, 2},         {"CHOOSE", Fn::CHOOSE, 2, -1},
    {"HLOOKUP", Fn::HLOOKUP, 3, 4},   {"XLOOKUP", Fn::XLOOKUP, 3, 6},
    {"LARGE", Fn::LARGE, 2, 2},       {"SMALL", Fn::SMALL, 2, 2},
    {"MEDIAN", Fn::MEDIAN, 1, -1},    {"WEEKDAY", Fn::WEEKDAY, 1, 2},
    {"EOMONTH", Fn::EOMONTH, 2, 2},   {"AVERAGEIF", Fn::AVERAGEIF, 2, 3},
    {"AVERAGEIFS", Fn::AVERAGEIFS, 3, -1}, {"IFNA", Fn::IFNA, 2, 2},
    {"IFS", Fn::IFS, 2, -1},          {"SWITCH", Fn::SWITCH, 3, -1},
    {"TEXTJOIN", Fn::TEXTJOIN, 3, -1}, {"MAXIFS", Fn::MAXIFS, 3, -1},
    {"MINIFS", Fn::MINIFS, 3, -1},    {"NA", Fn::NA, 0, 0},
    {"ISBLANK", Fn::ISBLANK, 1, 1},   {"ISERROR", Fn::ISERROR, 1, 1},
    {"ISNUMBER", Fn::ISNUMBER, 1, 1}, {"ISTEXT", Fn::ISTEXT, 1, 1},
};

// Sheets are kept by name and looked up at run time, so one program can serve cells on several
// sheets. The parser sorts the corners, so c1 <= c2 and r1 <= r2 hold.
struct RefSpec {
  std::string sheet;  // empty: the formula's own sheet
  std::string sheet2;  // the last sheet of a 3-D reference
  bool hasSheet = false;
  int c1 = 0, r1 = 0, c2 = 0, r2 = 0;
};

// One size for all operations; which fields count depends on op.
struct Instr {
  Op op;
  uint8_t bin = 0;  // operator code for Bin
  bool arr = false;  // Bin, Neg, Pct: ranges and arrays element by element
  Fn fn = Fn::SUM;
  int argc = 0;
  double num = 0;
  // For Str and Err a is an index into strs. For jumps a and b are absolute positions in code,
  // filled in once the target is known.
  uint32_t a = 0, b = 0;  // jump targets; string index
  uint32_t ref = 0;       // index into refs
};

// Not changed any more after parsing, so cells with the same formula text share one copy.
struct Program {
  std::vector<Instr> code;
  std::vector<std::string> strs;
  std::vector<RefSpec> refs;
};

// The order matters: binary() takes everything from Eq on for a comparison. Isect also lies in
// that range but never gets there, because run() handles it first.
enum Bin : uint8_t { Add, Sub, Mul, Div, Pow, Cat, Eq, Ne, Lt, Le, Gt, Ge, Isect };


// Each precedence level is one method that calls the next tighter one: comparison, &, plus and
// minus, times and divide, ^, sign, percent, blank. Code is emitted after the operands, so 1+2*3
// becomes 1, 2, 3, Mul, Add.
class Parser {
 public:
  // array: an array formula, whose operators work on whole ranges.
  Parser(std::string_view s, bool array) : lx_(s), array_(array) { advance(); }

  // Can be called once only, as the finished program is moved out.
  Result<Program> parse() {
    if (Error e = expr()) return e;
    if (tok_.kind != T::End) return Error::New("unexpected text in formula");
    return std::move(p_);
  }

 private:
  void advance() { tok_ = lx_.next(); }
  bool isOp(std::string_view o) const { return tok_.kind == T::Op && tok_.text == o; }
  void emit(Instr i) { p_.code.push_back(i); }
  void emitOp(Op op, uint8_t bin = 0) {
    Instr i{op, bin};
    // Whether operators work element by element is settled here and stored in the instruction:
    // throughout an array formula, and inside the arguments of SUMPRODUCT.
    i.arr = array_ || arrayArgs_ > 0;
    emit(i);
  }

  Error expr() {
    if (++depth_ > kMaxNesting) return Error::New("formula nested too deeply");
    Error e = comparison();
    depth_--;
    return e;
  }

  // Comparisons group from the left, so 1<2<3 compares the boolean of 1<2 with 3.
  Error comparison() {
    NORVEL_RETURN_IF_ERROR(concat());
    for (;;) {
      Bin b;
      if (isOp("=")) {
        b = Eq;
      } else if (isOp("<>")) {
        b = Ne;
      } else if (isOp("<")) {
        b = Lt;
      } else if (isOp("<=")) {
        b = Le;
      } else if (isOp(">")) {
        b = Gt;
      } else if (isOp(">=")) {
        b = Ge;
      } else {
        return Error();
      }
      advance();
      NORVEL_RETURN_IF_ERROR(concat());
      emitOp(Op::Bin, b);
    }
  }

  Error concat() {
    NORVEL_RETURN_IF_ERROR(additive());
    while (isOp("&")) {
      advance();
      NORVEL_RETURN_IF_ERROR(additive());
      emitOp(Op::Bin, Cat);
    }
    return Error();
  }

  Error additive() {
    NORVEL_RETURN_IF_ERROR(multiplicative());
    while (isOp("+") || isOp("-")) {
      // The operator is noted before advance() replaces the token.
      Bin b = isOp("+") ? Add : Sub;
      advance();
      NORVEL_RETURN_IF_ERROR(multiplicative());
      emitOp(Op::Bin, b);
    }
    return Error();
  }

  Error multiplicative() {
    NORVEL_RETURN_IF_ERROR(power());
    while (isOp("*") || isOp("/")) {
      Bin b = isOp("*") ? Mul : Div;
      advance();
      NORVEL_RETURN_IF_ERROR(power());
      emitOp(Op::Bin, b);
    }
    return Error();
  }

  // Repeated powers also group from the left: 2^3^2 is 64. The sign binds tighter than the power,
  // so -2^2 is 4.
  Error power() {
    NORVEL_RETURN_IF_ERROR(unary());
    while (isOp("^")) {
      advance();
      NORVEL_RETURN_IF_ERROR(unary());
      emitOp(Op::Bin, Pow);
    }
    return Error();
  }

  // The signs are counted in a loop, not by recursion, and a plus emits nothing. It leaves a text
  // as text, whereas a minus turns it into a number.
  Error unary() {
    int negs = 0, guard = 0;
    while (isOp("-") || isOp("+")) {
      if (isOp("-")) negs++;
      advance();
      // A long row of signs costs no nesting depth, so it has its own limit.
      if (++guard > 1000) return Error::New("formula too long");
    }
    NORVEL_RETURN_IF_ERROR(percent());
    // An odd number of minus signs comes down to one negation: ---A1 runs a single Neg.
    if (negs % 2 == 1) emitOp(Op::Neg);
    if (negs > 0 && negs % 2 == 0) {
      // Two minus signs still turn the value into a number.
      emitOp(Op::Neg);
      emitOp(Op::Neg);
    }
    return Error();
  }

  // Applied before the sign and as often as it is written: 50%% is 0.005.
  Error percent() {
    NORVEL_RETURN_IF_ERROR(intersection());
    while (isOp("%")) {
      advance();
      emitOp(Op::Pct);
    }
    return Error();
  }

  // A blank between two references is the intersection operator.
  Error intersection() {
    // Only an operand that starts as a reference token can be intersected. After a closing
    // parenthesis a blank has no such meaning here.
    bool ref = tok_.kind == T::Ref;
    NORVEL_RETURN_IF_ERROR(primary());
    while (ref && tok_.kind == T::Ref && tok_.space) {
      NORVEL_RETURN_IF_ERROR(primary());
      emit({Op::Bin, Isect});
    }
    return Error();
  }

  // Each operand leaves exactly one value on the stack, which is what the operator methods above
  // count on.
  Error primary() {
    switch (tok_.kind) {
      case T::Num: {
        Instr i{Op::Num};
        i.num = tok_.num;
        emit(i);
        advance();
        return Error();
      }
      case T::Bool: {
        Instr i{Op::Bool};
        i.num = tok_.num;
        emit(i);
        advance();
        return Error();
      }
      case T::Str:
      case T::Err: {
        Instr i{tok_.kind == T::Str ? Op::Str : Op::Err};
        i.a = static_cast<uint32_t>(p_.strs.size());
        p_.strs.push_back(tok_.text);
        emit(i);
        advance();
        return Error();
      }
      case T::Ref: {
        RefSpec r;
        r.hasSheet = tok_.hasSheet;
        r.sheet = tok_.text;
        r.sheet2 = tok_.sheet2;
        // Whole columns get explicit first and last rows, so later code handles them like other
        // areas. The cost stays low because mostly stored cells are visited.
        if (tok_.cols) {
          r.c1 = std::min(tok_.a.col, tok_.b.col), r.c2 = std::max(tok_.a.col, tok_.b.col);
          r.r1 = 1, r.r2 = kMaxRows;
        } else if (tok_.rows) {
          r.r1 = std::min(tok_.a.row, tok_.b.row), r.r2 = std::max(tok_.a.row, tok_.b.row);
          r.c1 = 1, r.c2 = kMaxColumns;
        } else {
          // The corners may be written in either order: B5:A1 is stored as A1:B5. For a single
          // cell both corners are the same.
          r.c1 = std::min(tok_.a.col, tok_.b.col), r.c2 = std::max(tok_.a.col, tok_.b.col);
          r.r1 = std::min(tok_.a.row, tok_.b.row), r.r2 = std::max(tok_.a.row, tok_.b.row);
        }
        Instr i{Op::Ref};
        i.ref = static_cast<uint32_t>(p_.refs.size());
        p_.refs.push_back(std::move(r));
        emit(i);
        advance();
        return Error();
      }
      // Parentheses only steer the order of the code and emit nothing themselves.
      case T::LParen: {
        advance();
        NORVEL_RETURN_IF_ERROR(expr());
        if (tok_.kind != T::RParen) return Error::New("missing )");
        advance();
        return Error();
      }
      case T::Func: return call();
      default: return Error::New("formula not understood");
    }
  }

  // One argument, or the marker of a missing one.
  Error argument() {
    // Emits a marker so that the number and places of the arguments stay right when one is left
    // empty.
    if (tok_.kind == T::Comma || tok_.kind == T::RParen) {
      emit({Op::Missing});
      return Error();
    }
    return expr();
  }

  // Compiles a call. Ordinary functions push their arguments and then run; the lazy ones become
  // jumps around the branch that is not wanted.
  Error call() {
    const FnInfo* info = nullptr;
    for (const auto& f : kFunctions) {
      if (tok_.text == f.name) info = &f;
    }
    // An unknown function makes the whole formula fail to compile. It does not become a #NAME?
    // value, which a formula could go on working with.
    if (info == nullptr) return Error::New("unknown function " + tok_.text);
    advance();  // name
    if (tok_.kind != T::LParen) return Error::New("missing (");
    advance();
    if (++depth_ > kMaxNesting) return Error::New("formula nested too deeply");
    int argc = 0;
    // The branch not taken must not run, since the references in it would have their cells
    // computed, and an error or a circle there would spoil the result.
    bool lazy = info->fn == Fn::IF || info->fn == Fn::IFERROR || info->fn == Fn::IFNA;
    // A counter, not a flag, so that the end of an inner SUMPRODUCT does not switch off the array
    // mode of the outer one.
    if (info->fn == Fn::SUMPRODUCT) arrayArgs_++;
    if (lazy) {
      NORVEL_RETURN_IF_ERROR(argument());
      argc = 1;
      // IF(c,x,y) is laid out as c, IfJump, x, Jump, y. The targets lie ahead and are unknown yet,
      // so the position is kept for filling in later.
      size_t jumpAt = p_.code.size();
      emit({info->fn == Fn::IF ? Op::IfJump : info->fn == Fn::IFNA ? Op::IfNa : Op::IfError});
      std::vector<size_t> toEnd;
      // IFERROR and IFNA push the good value themselves and go straight to the end, past the
      // fallback.
      if (info->fn != Fn::IF) toEnd.push_back(jumpAt);
      if (tok_.kind == T::Comma) {
        advance();
        NORVEL_RETURN_IF_ERROR(argument());
        argc++;
      } else {
        return Error::New("IF needs a value");
      }
      if (info->fn == Fn::IF) {
        size_t j = p_.code.size();
        emit({Op::Jump});
        toEnd.push_back(j);
        // A false condition continues here, right behind the Jump that closes the true branch.
        p_.code[jumpAt].a = static_cast<uint32_t>(p_.code.size());
        if (tok_.kind == T::Comma) {
          advance();
          NORVEL_RETURN_IF_ERROR(argument());
          argc++;
        } else {
          // Without a third argument a false condition gives FALSE, so both paths still leave one
          // value.
          Instr f{Op::Bool};
          f.num = 0;
          emit(f);
        }
        // An error in the condition goes to the end: run() has pushed it as the result of the
        // whole IF.
        p_.code[jumpAt].b = static_cast<uint32_t>(p_.code.size());
      }
      for (size_t j : toEnd) p_.code[j].a = static_cast<uint32_t>(p_.code.size());
      if (info->fn == Fn::IF) p_.code[toEnd[0]].a = static_cast<uint32_t>(p_.code.size());
    } else if (tok_.kind != T::RParen) {
      for (;;) {
        NORVEL_RETURN_IF_ERROR(argument());
        argc++;
        if (tok_.kind == T::Comma) {
          advance();
          continue;
        }
        break;
      }
    }
    if (tok_.kind != T::RParen) return Error::New("missing )");
    advance();
    depth_--;
    if (info->fn == Fn::SUMPRODUCT) arrayArgs_--;
    // The count is checked for the lazy functions as well. A maximum of -1 means there is no upper
    // limit.
    if (argc < info->minArgs || (info->maxArgs >= 0 && argc > info->maxArgs)) {
      return Error::New(std::string("wrong number of arguments for ") + info->name);
    }
    // The jumps have already done the work of a lazy function.
    if (!lazy) {
      Instr i{Op::Call};
      i.fn = info->fn;
      i.argc = argc;
      emit(i);
    }
    return Error();
  }

  Lexer lx_;
  Token tok_;
  Program p_;
  int depth_ = 0;
  bool array_ = false;
  int arrayArgs_ = 0;  // inside the arguments of a function that takes arrays
};

// ---- Values ----

struct Area {
  // Rows and columns count from 1 and both corners are included.
  int sheet = 0;
  int c1 = 0, r1 = 0, c2 = 0, r2 = 0;
  int sheet2 = -1;  // the last sheet of a 3-D reference
  // Computed in long long because an area over whole columns can hold more cells than an int can
  // count. The sheets of a 3-D reference are not multiplied in.
  long long cells() const {
    return static_cast<long long>(c2 - c1 + 1) * static_cast<long long>(r2 - r1 + 1);
  }
  // Sheet1:Sheet1!A1 names a single sheet and counts as an ordinary reference.
  bool threeD() const { return sheet2 >= 0 && sheet2 != sheet; }
  bool single() const { return c1 == c2 && r1 == r2 && !threeD(); }
  int rows() const { return r2 - r1 + 1; }
  int cols() const { return c2 - c1 + 1; }
};

struct ArrayValue;

// A value on the stack. References stay unread until a function or operator asks for their cells,
// which lets COUNT or INDEX see the area itself.
struct V {
  // Num and Bool use n, Str and Err use s, Ref uses r and Arr uses a. A new V is Empty, which is
  // also how a blank cell reads.
  enum K : uint8_t { Num, Str, Bool, Err, Empty, Ref, Missing, Arr } k = Empty;
  double n = 0;
  std::string s;
  Area r;
  // Shared and constant, so copying a V does not copy the elements.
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
};

// The values of an array, row by row.
struct ArrayValue {
  int rows = 0, cols = 0;
  std::vector<V> v;
  // Row and column count from 0 and are not checked; the elements lie row after row.
  const V& at(int r, int c) const {
    return v[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
  }
};

// Arrays are bounded like the cells of one column, and their texts.
constexpr long long kMaxArrayCells = kMaxRows;
// This is 16 MiB for all texts of one array together. The limit on cells alone would not stop many
// long texts.
constexpr size_t kMaxArrayTextBytes = 16u << 20;

// Joined text longer than a cell may hold is #VALUE!, as it is in Excel;
// cells that join the text before them would otherwise double it each time.
constexpr size_t kMaxJoinedBytes = kMaxCellText * 4;

// The size is measured in bytes, not in characters.
V joinedText(std::string s) {
  if (s.size() > kMaxJoinedBytes) return V::err("#VALUE!");
  return V::str(std::move(s));
}

// Kinds without a case of their own come back as Empty.
V fromCell(const CellValue& c) {
  switch (c.kind) {
    case CellKind::Number: return V::num(c.num);
    case CellKind::Text: return V::str(c.text);
    case CellKind::Bool: return V::boolean(c.num != 0);
    case CellKind::Error: return V::err(c.text);
    default: return V();
  }
}

// A formula whose result is blank shows 0, as =A1 does when A1 is empty. run() applies scalar()
// first, so no unread reference arrives here.
CellValue toCell(const V& v) {
  switch (v.k) {
    case V::Num: return CellValue::Number(v.n);
    case V::Str: return CellValue::Text(v.s);
    case V::Bool: return CellValue::Bool(v.n != 0);
    case V::Err: return CellValue::Err(v.s);
    default: return CellValue::Number(0);
  }
}

// Text that reads as a number where Excel would take it as one.
std::optional<double> textNumber(std::string_view s) {
  // Takes "1,200" as 1200 and "12%" as 0.12. Commas are dropped wherever they stand, and a percent
  // sign alone gives nothing.
  s = str::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  bool pct = false;
  if (s.back() == '%') {
    pct = true;
    s.remove_suffix(1);
  }
  std::string clean;
  for (char c : s) {
    if (c != ',') clean.push_back(c);
  }
  bool ok = !clean.empty();
  for (char c : clean) {
    // Only the characters of plain decimal numbers pass, so words such as inf or nan never get as
    // far as ParseFloat.
    ok = ok && ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E');
  }
  if (!ok) return std::nullopt;
  auto v = str::ParseFloat(clean);
  // A text such as 1e999 is too large for a double and must not enter the calculation as infinity.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return pct ? *v / 100 : *v;
}

// Thrown when a result cannot be given at all, for instance when the work budget is used up. run()
// catches it and returns an Error. Errors a sheet may show and handle, like #DIV/0!, are values
// instead.
struct Fail {
  std::string why;
};

// ---- The machine ----

constexpr uint64_t cellKey(int sheet, int col, int row) {
  return (static_cast<uint64_t>(sheet) << 34) | (static_cast<uint64_t>(row) << 14) |
         static_cast<uint64_t>(col);
}

// Running means that the cell's formula is still in the list of frames, so meeting it again is a
// circle. Failed and Circular are kept too, and later requests get their answer without a new run.
// The value counts only when Done.
struct Memo {
  enum State : uint8_t { Running, Done, Failed, Circular } state = Running;
  CellValue value;
};

// One formula in progress, with its place in the code and its stack. It can wait while the cells
// it needs are computed in frames above it.
struct Frame {
  uint64_t key = 0;
  int sheet = 0, col = 0, row = 0;
  std::shared_ptr<Program> prog;
  size_t pc = 0;
  std::vector<V> st;
  // Where the scan of a reference's formula cells goes on.
  int curSheet = 0, curRow = 0, curCol = 0;
  // Tells a reference instruction that runs again whether to go on from the stored place or to
  // start at the first cell.
  bool scanning = false;
  bool top = false;  // an evaluate() text, not a stored cell
};

}  // namespace

// Lives as long as the Evaluator, so cells computed for one request are ready for the next. Only
// the work counter starts again.
struct Evaluator::Impl {
  // Held by reference, so the workbook must outlive the evaluator.
  Workbook& wb;
  // When false, a formula cell that has a stored result is read like a constant and its formula
  // does not run.
  bool recompute;
  // Counts waiting formulas, which lie on the heap. That is why it can be far above any depth
  // native recursion would allow.
  size_t maxDepth = 200000;
  size_t maxWork = 50000000;
  size_t work = 0;
  // The cell whose formula runs, for implicit intersection.
  int curCol = 0, curRow = 0;
  // Nothing here clears it, so the results stand for the workbook as it was when they were
  // computed.
  std::unordered_map<uint64_t, Memo> memo;
  std::unordered_map<std::string, std::shared_ptr<Program>> programs;

  Impl(Workbook& w, bool r) : wb(w), recompute(r) {}

  Result<std::shared_ptr<Program>> compile(const std::string& text, bool array = false) {
    // The same text gives different code as an array formula, so that kind is stored under a key
    // of its own with a brace in front.
    std::string key = array ? "{" + text : text;
    auto it = programs.find(key);
    if (it != programs.end()) return it->second;
    Parser p(text, array);
    auto prog = p.parse();
    if (!prog.ok()) return prog.error();
    auto sp = std::make_shared<Program>(std::move(*prog));
    // Beyond this number of different formulas programs are still compiled, but no longer kept.
    if (programs.size() < 100000) programs[key] = sp;
    return sp;
  }

  Result<const SheetCells*> cellsOf(int sheet) { return wb.cells(sheet); }

  // The value a reference to one stored cell reads (its formula computed).
  V cellValue(const SheetCells& sc, int64_t i, int sheet, int col, int row) {
    const SheetCells::Cell& c = sc.at(i);
    // run() has computed the formula cells of a reference before the reference is pushed, so their
    // results are found in memo.
    if (c.formula && (recompute || !c.cached)) {
      auto m = memo.find(cellKey(sheet, col, row));
      if (m != memo.end() && m->second.state == Memo::Done) return fromCell(m->second.value);
      return V::err("#VALUE!");
    }
    return fromCell(sc.value(i));
  }

  // A cell that is not stored reads as Empty, and a sheet that cannot be read gives #REF!.
  V valueAt(int sheet, int col, int row) {
    auto sc = cellsOf(sheet);
    if (!sc.ok()) return V::err("#REF!");
    int64_t i = (*sc)->find(col, row);
    if (i < 0) return V();
    return cellValue(**sc, i, sheet, col, row);
  }

  // Visits the stored cells of an area with their values; f returns false
  // to stop.
  template <class F>
  void eachValue(const Area& a, F f) {
    // An ordinary reference makes one round, a 3-D reference one for each sheet from first to
    // last.
    int last = a.threeD() ? a.sheet2 : a.sheet;
    for (int sheet = a.sheet; sheet <= last; sheet++) {
      auto sc = cellsOf(sheet);
      if (!sc.ok()) return;
      const SheetCells& cells = **sc;
      bool go = cells.each(a.c1, a.r1, a.c2, a.r2, [&](int64_t i, int col, int row) {
        // Blank cells that are not stored are neither visited nor charged. A caller to whom they
        // matter has to work them out from the size of the area.
        if (++work > maxWork) throw Fail{"work budget exhausted"};
        return f(cellValue(cells, i, sheet, col, row), col, row);
      });
      // When the visitor stops, the remaining sheets are left out as well.
      if (!go) return;
    }
  }

  // The values of a reference's stored cells or of an array's elements, or
  // a single value; f returns false to stop.
  template <class F>
  void eachOf(const V& v, F f) {
    if (v.k == V::Ref) {
      eachValue(v.r, [&](const V& x, int, int) { return f(x); });
    } else if (v.k == V::Arr) {
      for (const V& x : v.a->v) {
        if (!f(x)) return;
      }
    } else {
      f(v);
    }
  }

  // A reference or a value as an array; every cell of the area counts.
  std::shared_ptr<const ArrayValue> asArray(const V& v) {
    if (v.k == V::Arr) return v.a;
    auto out = std::make_shared<ArrayValue>();
    if (v.k != V::Ref) {
      out->rows = out->cols = 1;
      // An omitted argument becomes a blank element.
      out->v.push_back(v.k == V::Missing ? V() : v);
      return out;
    }
    // Tested before anything is allocated, as a reference to whole columns could ask for a huge
    // array.
    if (v.r.threeD() || v.r.cells() > kMaxArrayCells) throw Fail{"array too large"};
    // The whole area is charged, because here blank cells take up memory too.
    work += static_cast<size_t>(v.r.cells());
    if (work > maxWork) throw Fail{"work budget exhausted"};
    out->rows = v.r.rows();
    out->cols = v.r.cols();
    out->v.resize(static_cast<size_t>(v.r.cells()));
    // Only stored cells are filled in; the other elements remain Empty from the resize.
    eachValue(v.r, [&](const V& x, int col, int row) {
      out->v[static_cast<size_t>(row - v.r.r1) * static_cast<size_t>(out->cols) +
             static_cast<size_t>(col - v.r.c1)] = x;
      return true;
    });
    return out;
  }

  Result<CellValue> run(Frame first);
  V call(Fn fn, std::vector<V>& args, const Frame& f);
  V binary(uint8_t op, const V& a, const V& b);
  // An operator over ranges and arrays, element by element.
  V elementwise(uint8_t op, const V& a, const V& b);
  V unaryEach(bool percent, const V& a);
};

namespace {

// A scalar from a value. A larger area where one value is wanted meets
// the formula's own row (a column of cells) or column (a row of cells), as
// spreadsheets intersect it; an array gives its first element.
V scalar(Evaluator::Impl& im, const V& v) {
  if (v.k == V::Ref) {
    const Area& a = v.r;
    if (a.single()) return im.valueAt(a.sheet, a.c1, a.r1);
    if (a.threeD()) return V::err("#VALUE!");
    // With =A1:A10 in row 3 this reads A3. curRow and curCol are those of the formula that is
    // running now.
    if (a.c1 == a.c2 && im.curRow >= a.r1 && im.curRow <= a.r2) {
      return im.valueAt(a.sheet, a.c1, im.curRow);
    }
    if (a.r1 == a.r2 && im.curCol >= a.c1 && im.curCol <= a.c2) {
      return im.valueAt(a.sheet, im.curCol, a.r1);
    }
    // The formula lies beside the area, or the area is a block, so no single cell can be picked.
    return V::err("#VALUE!");
  }
  if (v.k == V::Arr) return v.a->v.empty() ? V() : v.a->v[0];
  if (v.k == V::Missing) return V();
  return v;
}

// Number coercion: errors propagate through the result.
bool toNumber(const V& v, double* out, V* err) {
  // On true only out is set, on false only err. Callers return err as their own result.
  switch (v.k) {
    case V::Num: *out = v.n; return true;
    case V::Bool: *out = v.n; return true;
    case V::Empty:
    case V::Missing: *out = 0; return true;
    case V::Str: {
      auto n = textNumber(v.s);
      if (!n) {
        *err = V::err("#VALUE!");
        return false;
      }
      *out = *n;
      return true;
    }
    case V::Err: *err = v; return false;
    // References and arrays have to go through scalar() before they get here.
    default: *err = V::err("#VALUE!"); return false;
  }
}

// Errors give an empty text too, so callers test for them first or they would be lost.
std::string toText(const V& v) {
  switch (v.k) {
    case V::Num: return generalNumber(v.n);
    case V::Bool: return v.n != 0 ? "TRUE" : "FALSE";
    case V::Str: return v.s;
    default: return "";
  }
}

bool toBool(const V& v, bool* out, V* err) {
  switch (v.k) {
    case V::Num:
    case V::Bool: *out = v.n != 0; return true;
    case V::Empty:
    case V::Missing: *out = false; return true;
    // Of texts only the two words count, in any case. A text "1" is an error here although it
    // would pass as a number.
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
    case V::Err: *err = v; return false;
    default: *err = V::err("#VALUE!"); return false;
  }
}

// Overflow and undefined results both end here: 1e308*10 and the square root power of a negative
// number become #NUM!.
V numberResult(double x) {
  if (!std::isfinite(x)) return V::err("#NUM!");
  return V::num(x);
}

// Numbers that agree in their first 15 significant digits are equal, as
// spreadsheets compare them: 0.1+0.2 equals 0.3.
bool sameAt15Digits(double x, double y) {
  // Values of opposite sign are never the same, however near they lie to zero.
  if (!std::isfinite(x) || !std::isfinite(y) || (x < 0) != (y < 0)) return false;
  double m = std::max(std::fabs(x), std::fabs(y));
  // A cheap test that settles most pairs before the slow printing.
  if (std::fabs(x - y) > m * 1e-14) return false;
  char bx[32], by[32];
  // One digit before the point and 14 after it make 15. 0.1+0.2 is stored as 0.30000000000000004,
  // yet both print as 3.00000000000000e-01.
  std::snprintf(bx, sizeof bx, "%.14e", x);
  std::snprintf(by, sizeof by, "%.14e", y);
  return std::strcmp(bx, by) == 0;
}

// Excel's order of values: numbers < texts < booleans; texts ignore case.
int compareValues(const V& a0, const V& b0) {
  // Works on copies because a blank takes the kind of its partner: it equals 0, an empty text and
  // FALSE alike. Two blanks both become 0 and are equal.
  V a = a0, b = b0;
  if (a.k == V::Empty || a.k == V::Missing) {
    a = b.k == V::Str ? V::str("") : b.k == V::Bool ? V::boolean(false) : V::num(0);
  }
  if (b.k == V::Empty || b.k == V::Missing) {
    b = a.k == V::Str ? V::str("") : a.k == V::Bool ? V::boolean(false) : V::num(0);
  }
  // The kinds are ranked before the contents, so any text is greater than any number. Callers deal
  // with errors beforehand.
  auto rank = [](const V& v) { return v.k == V::Num ? 0 : v.k == V::Str ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (a.k == V::Str) {
    std::string fa = utf8::Fold(a.s), fb = utf8::Fold(b.s);
    return fa < fb ? -1 : fa > fb ? 1 : 0;
  }
  if (a.n == b.n || sameAt15Digits(a.n, b.n)) return 0;
  return a.n < b.n ? -1 : 1;
}

// Decimal rounding at 15 significant digits, as the sheet shows numbers.
double roundTo(double x, int digits, int mode) {  // 0 half away, 1 up, -1 down
  if (!std::isfinite(x)) return x;
  // The number of digits may be negative: 1234 with -2 is scaled to 12.34, rounded to 12 and
  // scaled back to 1200.
  double scale = std::pow(10.0, digits);
  double y = x * scale;
  // Undo binary noise at the fifteenth digit before deciding.
  char buf[40];
  // 1.005*100 is 100.49999999999999 in binary and would round down. Printed with 15 digits it is
  // 100.5, so the result is 1.01 as the reader expects.
  std::snprintf(buf, sizeof buf, "%.14e", y);
  double clean = std::strtod(buf, nullptr);
  double r;
  if (mode == 0) {
    r = std::round(clean);
  } else if (mode > 0) {
    // Up means away from zero and down towards it: -1.2 goes to -2 with mode 1 and to -1 with mode
    // -1.
    r = clean < 0 ? -std::ceil(-clean) : std::ceil(clean);
  } else {
    r = clean < 0 ? -std::floor(-clean) : std::floor(clean);
  }
  return r / scale;
}

// Characters above U+FFFF count as two, so LEN of an emoji can be 2, while LEFT and MID count code
// points.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = utf8::Decode(s, &i);
    n += r >= 0x10000 ? 2 : 1;
  }
  return n;
}

// The first n characters (code points) of s.
std::string_view firstChars(std::string_view s, size_t n) { return utf8::PrefixRunes(s, n); }

// Drops the first total - n characters, which spares decoding from the end. If n covers the whole
// text, it comes back complete.
std::string lastChars(std::string_view s, size_t n) {
  size_t total = utf8::RuneCount(s);
  if (n >= total) return std::string(s);
  std::string_view head = utf8::PrefixRunes(s, total - n);
  return std::string(s.substr(head.size()));
}

// A criterion of COUNTIF and its relatives.
struct Criterion {
  int cmp = 0;  // 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=
  V value;
  bool wildcard = false;
  std::string pattern;  // folded

  // Takes apart a criterion such as ">=10", which gives cmp 5 and the number 10. Anything that is
  // not a text is compared for equality.
  static Criterion from(const V& v) {
    Criterion c;
    if (v.k != V::Str) {
      c.value = v.k == V::Missing ? V::num(0) : v;
      return c;
    }
    std::string_view s = v.s;
    // The operators of two characters stand first. Otherwise "<=5" would be read as "<" with the
    // text "=5".
    static const std::pair<const char*, int> ops[] = {{"<>", 1}, {"<=", 3}, {">=", 5},
                                                      {"<", 2},  {">", 4},  {"=", 0}};
    for (const auto& [op, code] : ops) {
      if (str::HasPrefix(s, op)) {
        c.cmp = code;
        s.remove_prefix(std::strlen(op));
        break;
      }
    }
    if (auto n = textNumber(s); n && !s.empty()) {
      c.value = V::num(*n);
    } else if (str::EqualFoldASCII(s, "TRUE") || str::EqualFoldASCII(s, "FALSE")) {
      c.value = V::boolean(str::EqualFoldASCII(s, "TRUE"));
    } else {
      c.value = V::str(std::string(s));
      // Wildcards count only with = and <>. For the ordering operators a star is an ordinary
      // character.
      c.wildcard = (c.cmp == 0 || c.cmp == 1) && s.find_first_of("*?~") != std::string_view::npos;
      c.pattern = utf8::Fold(s);
    }
    return c;
  }

  // Decides for blank cells, which are often not stored at all. The counting code relies on it to
  // choose which cells to visit. A blank is not equal to 0 here.
  bool matchesEmpty() const {
    if (value.k == V::Str && value.s.empty()) return cmp == 0;
    if (cmp == 1) return true;  // <>x holds for a blank
    return false;
  }

  bool matches(const V& x) const {
    if (x.k == V::Empty) return matchesEmpty();
    // An empty criterion with = matches empty texts; with another operator each cell that is not
    // blank passes.
    if (value.k == V::Str && value.s.empty()) return cmp == 0 ? x.k == V::Str && x.s.empty() : true;
    if (wildcard && x.k == V::Str) {
      bool m = globMatch(pattern, utf8::Fold(x.s));
      return cmp == 0 ? m : !m;
    }
    bool sameKind = (value.k == V::Num && x.k == V::Num) || (value.k == V::Str && x.k == V::Str) ||
                    (value.k == V::Bool && x.k == V::Bool);
    // Between different kinds only <> holds: "<>5" counts a text cell, ">5" does not.
    if (!sameKind) return cmp == 1;
    int c = compareValues(x, value);
    switch (cmp) {
      case 0: return c == 0;
      case 1: return c != 0;
      case 2: return c < 0;
      case 3: return c <= 0;
      case 4: return c > 0;
      default: return c >= 0;
    }
  }

  // Excel wildcards: * any run, ? one character, ~ escapes.
  static bool globMatch(std::string_view p, std::string_view s) {
    // star remembers the last * in the pattern and mark how far it has reached in the text. One
    // place to return to is enough, because a later star can make up for whatever an earlier one
    // took.
    size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
      // The escaped character is compared as itself, so ~* finds a real star. If it differs,
      // control falls through to the last star.
      if (pi < p.size() && p[pi] == '~' && pi + 1 < p.size()) {
        if (p[pi + 1] == s[si]) {
          pi += 2;
          si++;
          continue;
        }
      } else if (pi < p.size() && p[pi] == '?') {
        // A question mark takes a whole character, which may be several bytes.
        size_t next = si;
        utf8::Decode(s, &next);
        si = next;
        pi++;
        continue;
      } else if (pi < p.size() && p[pi] == '*') {
        // The star first stands for nothing and grows only when the rest fails to match.
        star = pi++;
        mark = si;
        continue;
      } else if (pi < p.size() && p[pi] == s[si]) {
        pi++;
        si++;
        continue;
      }
      if (star == std::string_view::npos) return false;
      // Lets the last star take one more byte and tries again. For *ab on aab, the first try fails
      // at the second a, and the next one starts there and succeeds.
      pi = star + 1;
      si = ++mark;
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    return pi == p.size();
  }
};

}  // namespace

// Both sides become single values first. If both are errors, the left one is the result.
V Evaluator::Impl::binary(uint8_t op, const V& a0, const V& b0) {
  V a = scalar(*this, a0), b = scalar(*this, b0);
  if (op >= Eq) {
    if (a.k == V::Err) return a;
    if (b.k == V::Err) return b;
    int c = compareValues(a, b);
    bool r = op == Eq ? c == 0 : op == Ne ? c != 0 : op == Lt ? c < 0 : op == Le ? c <= 0
                                                      : op == Gt ? c > 0 : c >= 0;
    return V::boolean(r);
  }
  if (op == Cat) {
    if (a.k == V::Err) return a;
    if (b.k == V::Err) return b;
    return joinedText(toText(a) + toText(b));
  }
  double x, y;
  V err;
  // Blank counts as 0 and TRUE as 1, and a text must read as a number: "3"+4 is 7.
  if (!toNumber(a, &x, &err)) return err;
  if (!toNumber(b, &y, &err)) return err;
  switch (op) {
    case Add: return numberResult(x + y);
    case Sub: return numberResult(x - y);
    case Mul: return numberResult(x * y);
    case Div:
      if (y == 0) return V::err("#DIV/0!");
      return numberResult(x / y);
    case Pow:
      // Zero to the power of zero is an error here, although std::pow would give 1.
      if (x == 0 && y == 0) return V::err("#NUM!");
      if (x == 0 && y < 0) return V::err("#DIV/0!");
      return numberResult(std::pow(x, y));
    default: return V::err("#VALUE!");
  }
}

namespace {

// A single cell is not many and takes the simple path. An array always counts as many, even with
// one element.
bool isMany(const V& v) { return (v.k == V::Ref && !v.r.single()) || v.k == V::Arr; }

// The intersection of two references on one sheet.
V intersect(const V& a, const V& b) {
  if (a.k == V::Err) return a;
  if (b.k == V::Err) return b;
  if (a.k != V::Ref || b.k != V::Ref || a.r.threeD() || b.r.threeD() || a.r.sheet != b.r.sheet) {
    return V::err("#VALUE!");
  }
  // The overlap runs from the larger start to the smaller end: A1:C3 and B2:D5 meet in B2:C3. The
  // result is again a reference, so functions can go on working with it.
  Area x{a.r.sheet, std::max(a.r.c1, b.r.c1), std::max(a.r.r1, b.r.r1), std::min(a.r.c2, b.r.c2),
         std::min(a.r.r2, b.r.r2)};
  if (x.c1 > x.c2 || x.r1 > x.r2) return V::err("#NULL!");
  V v;
  v.k = V::Ref;
  v.r = x;
  return v;
}

// Where a text holds what, by characters from 0; npos when it does not.
size_t charIndex(std::string_view s, size_t byteOffset) {
  return utf8::RuneCount(s.substr(0, byteOffset));
}

// The text after the first n characters.
std::string_view afterChars(std::string_view s, size_t n) {
  return s.substr(utf8::PrefixRunes(s, n).size());
}

}  // namespace

V Evaluator::Impl::elementwise(uint8_t op, const V& a0, const V& b0) {
  // An error that is a whole operand gives a single error. One inside an array affects only its
  // own element.
  if (a0.k == V::Err) return a0;
  if (b0.k == V::Err) return b0;
  auto a = asArray(a0), b = asArray(b0);
  // A length of 1 yields to the other side, otherwise the longer one wins. A column of 3 times a
  // row of 2 gives 3 rows and 2 columns.
  auto size = [](int x, int y) { return x == 1 ? y : y == 1 ? x : std::max(x, y); };
  int rows = size(a->rows, b->rows), cols = size(a->cols, b->cols);
  // Two small operands can make a large result, so the size is tested before memory is reserved.
  if (static_cast<long long>(rows) * cols > kMaxArrayCells) throw Fail{"array too large"};
  auto out = std::make_shared<ArrayValue>();
  out->rows = rows;
  out->cols = cols;
  out->v.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  // A single row or column stretches over the other; past a smaller
  // array's edge the element is #N/A.
  auto pick = [](const ArrayValue& x, int r, int c) {
    int rr = x.rows == 1 ? 0 : r, cc = x.cols == 1 ? 0 : c;
    if (rr >= x.rows || cc >= x.cols) return V::err("#N/A");
    return x.at(rr, cc);
  };
  size_t textBytes = 0;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      if (++work > maxWork) throw Fail{"work budget exhausted"};
      // Errors are stored as elements and do not stop the others, since a function may still pass
      // over or count them.
      out->v.push_back(binary(op, pick(*a, r, c), pick(*b, r, c)));
      // Joined texts are bounded in the whole array as in one cell.
      textBytes += out->v.back().s.size();
      if (textBytes > kMaxArrayTextBytes) throw Fail{"array too large"};
    }
  }
  V v;
  v.k = V::Arr;
  v.a = std::move(out);
  return v;
}

// Negates each element or divides it by 100. An element that is no number becomes an error in its
// place.
V Evaluator::Impl::unaryEach(bool percent, const V& a0) {
  auto a = asArray(a0);
  auto out = std::make_shared<ArrayValue>();
  out->rows = a->rows;
  out->cols = a->cols;
  for (const V& x : a->v) {
    double d;
    V err;
    out->v.push_back(toNumber(x, &d, &err) ? V::num(percent ? d / 100 : -d) : err);
  }
  V v;
  v.k = V::Arr;
  v.a = std::move(out);
  return v;
}

// Runs an ordinary function on arguments that are already computed. References arrive unread, with
// the formula cells in them done, so each case decides whether it wants the area, its stored cells
// or a single value.
V Evaluator::Impl::call(Fn fn, std::vector<V>& args, const Frame& frame) {
  auto num = [&](const V& v, double* out, V* err) { return toNumber(scalar(*this, v), out, err); };
  // Only the plain aggregates read the sheets of a 3-D reference.
  static const Fn k3D[] = {Fn::SUM,   Fn::AVERAGE, Fn::MIN,    Fn::MAX,
                           Fn::COUNT, Fn::COUNTA,  Fn::PRODUCT, Fn::MEDIAN};
  // Tested once ahead of the switch, so the other cases need not think about several sheets.
  if (std::find(std::begin(k3D), std::end(k3D), fn) == std::end(k3D)) {
    for (const auto& a : args) {
      if (a.k == V::Ref && a.r.threeD()) return V::err("#VALUE!");
    }
  }
  // Numbers of the first `count` arguments: references and arrays give
  // their numbers only, direct values are converted (texts that are no
  // number are an error).
  auto numbers = [&](auto f, bool countText, size_t count = SIZE_MAX) -> std::optional<V> {
    // Returns the first error met, or nothing when f has seen all the numbers.
    for (size_t ai = 0; ai < args.size() && ai < count; ai++) {
      const V& a = args[ai];
      if (a.k == V::Ref || a.k == V::Arr) {
        std::optional<V> bad;
        eachOf(a, [&](const V& v) {
          if (v.k == V::Err) {
            bad = v;
            return false;
          }
          // Inside areas and arrays booleans and texts are passed over, even a text that reads as
          // a number: typing TRUE into SUM adds 1, a cell with TRUE adds nothing.
          if (v.k == V::Num) f(v.n);
          return true;
        });
        if (bad) return bad;
        continue;
      }
      if (a.k == V::Err) return a;
      // SUM(1,) has a second argument that is left empty and counts as 0, which matters for
      // AVERAGE and MIN.
      if (a.k == V::Missing) {
        f(0);
        continue;
      }
      double x;
      V err;
      if (a.k == V::Str && !countText) {
        if (!textNumber(a.s)) continue;
      }
      if (!toNumber(a, &x, &err)) return err;
      f(x);
    }
    return std::nullopt;
  };
  switch (fn) {
    case Fn::SUM: {
      double s = 0;
      if (auto e = numbers([&](double x) { s += x; }, true)) return *e;
      return numberResult(s);
    }
    case Fn::PRODUCT: {
      double s = 1;
      bool any = false;
      if (auto e = numbers([&](double x) { s *= x, any = true; }, true)) return *e;
      // Without a single number the answer is 0, not the starting value 1.
      return numberResult(any ? s : 0);
    }
    case Fn::AVERAGE: {
      double s = 0;
      long long n = 0;
      if (auto e = numbers([&](double x) { s += x, n++; }, true)) return *e;
      if (n == 0) return V::err("#DIV/0!");
      return numberResult(s / static_cast<double>(n));
    }
    case Fn::MIN:
    case Fn::MAX: {
      bool any = false;
      double m = 0;
      if (auto e = numbers(
              [&](double x) {
                // The first number is always taken, so the starting 0 cannot win over values that
                // are all positive or all negative.
                if (!any || (fn == Fn::MIN ? x < m : x > m)) m = x;
                any = true;
              },
              true))
        return *e;
      return V::num(any ? m : 0);
    }
    // Errors are not passed on here; they are just not counted. A text typed as an argument counts
    // if it reads as a number, one in a cell does not.
    case Fn::COUNT: {
      long long n = 0;
      for (const auto& a : args) {
        if (a.k == V::Ref || a.k == V::Arr) {
          eachOf(a, [&](const V& v) {
            if (v.k == V::Num) n++;
            return true;
          });
        } else if (a.k == V::Num || a.k == V::Bool || (a.k == V::Str && textNumber(a.s))) {
          n++;
        }
      }
      return V::num(static_cast<double>(n));
    }
    // Whatever is not blank counts, also errors and the empty text a formula may return.
    case Fn::COUNTA: {
      long long n = 0;
      for (const auto& a : args) {
        if (a.k == V::Ref || a.k == V::Arr) {
          eachOf(a, [&](const V& v) {
            if (v.k != V::Empty) n++;
            return true;
          });
        } else if (a.k != V::Missing) {
          n++;
        }
      }
      return V::num(static_cast<double>(n));
    }
    // Only stored cells are visited, so the blanks come from the size of the area: ten cells with
    // three filled give 7. An empty text counts as blank.
    case Fn::COUNTBLANK: {
      if (args[0].k != V::Ref) return V::err("#VALUE!");
      long long filled = 0;
      eachValue(args[0].r, [&](const V& v, int, int) {
        if (!(v.k == V::Empty || (v.k == V::Str && v.s.empty()))) filled++;
        return true;
      });
      return V::num(static_cast<double>(args[0].r.cells() - filled));
    }
    case Fn::COUNTIF:
    case Fn::COUNTIFS:
    case Fn::SUMIF:
    case Fn::SUMIFS:
    case Fn::AVERAGEIF:
    case Fn::AVERAGEIFS:
    case Fn::MAXIFS:
    case Fn::MINIFS: {
      // The value area comes first (the *IFS forms) or last (SUMIF and
      // AVERAGEIF) or is the criterion's area.
      bool ifs = fn == Fn::SUMIFS || fn == Fn::AVERAGEIFS || fn == Fn::MAXIFS || fn == Fn::MINIFS;
      bool one = fn == Fn::SUMIF || fn == Fn::AVERAGEIF;
      // (range, criterion) pairs and the area summed.
      std::vector<std::pair<Area, Criterion>> conds;
      std::optional<Area> sumArea;
      // Returns an error value to pass on, or nothing once the pair is stored.
      auto addCond = [&](const V& range, const V& crit) -> std::optional<V> {
        if (range.k != V::Ref) return V::err("#VALUE!");
        V c = scalar(*this, crit);
        if (c.k == V::Err) return c;
        conds.emplace_back(range.r, Criterion::from(c));
        return std::nullopt;
      };
      size_t first = ifs ? 1 : 0;
      if (fn == Fn::COUNTIF || one) {
        if (auto bad = addCond(args[0], args[1])) return *bad;
      } else {
        // Ranges and criteria must come in pairs once the leading value area is set aside.
        if ((args.size() - first) % 2 != 0) return V::err("#VALUE!");
        for (size_t i = first; i + 1 < args.size(); i += 2) {
          if (auto bad = addCond(args[i], args[i + 1])) return *bad;
        }
      }
      if (ifs) {
        if (args[0].k != V::Ref) return V::err("#VALUE!");
        sumArea = args[0].r;
      }
      if (one) {
        Area sa = conds[0].first;
        if (args.size() == 3) {
          if (args[2].k != V::Ref) return V::err("#VALUE!");
          // The summed area takes the criterion area's shape.
          sa = args[2].r;
          sa.c2 = sa.c1 + (conds[0].first.c2 - conds[0].first.c1);
          sa.r2 = sa.r1 + (conds[0].first.r2 - conds[0].first.r1);
          if (sa.c2 > kMaxColumns || sa.r2 > kMaxRows) return V::err("#REF!");
        }
        sumArea = sa;
      }
      // All areas need the same shape, because cells are matched by their distance from the top
      // left corner.
      for (const auto& [area, crit] : conds) {
        const Area& base = sumArea ? *sumArea : conds[0].first;
        if (area.c2 - area.c1 != base.c2 - base.c1 || area.r2 - area.r1 != base.r2 - base.r1)
          return V::err("#VALUE!");
      }
      // Does (dc, dr) from the top-left meet every criterion?
      auto meets = [&](int dc, int dr) {
        for (const auto& [area, crit] : conds) {
          if (++work > maxWork) throw Fail{"work budget exhausted"};
          if (!crit.matches(valueAt(area.sheet, area.c1 + dc, area.r1 + dr))) return false;
        }
        return true;
      };
      if (sumArea) {
        double s = 0, mx = 0, mn = 0;
        long long n = 0;
        const Area& sa = *sumArea;
        // Only cells with numbers can add to the result, so blank cells of the value area need no
        // visit.
        eachValue(sa, [&](const V& v, int col, int row) {
          if (v.k != V::Num) return true;
          if (meets(col - sa.c1, row - sa.r1)) {
            s += v.n;
            // The first match sets both extremes; comparing with the starting 0 would be wrong for
            // negative numbers. With no match at all the answer stays 0.
            mx = n == 0 ? v.n : std::max(mx, v.n);
            mn = n == 0 ? v.n : std::min(mn, v.n);
            n++;
          }
          return true;
        });
        if (fn == Fn::MAXIFS) return V::num(mx);
        if (fn == Fn::MINIFS) return V::num(mn);
        if (fn == Fn::AVERAGEIF || fn == Fn::AVERAGEIFS) {
          if (n == 0) return V::err("#DIV/0!");
          return numberResult(s / static_cast<double>(n));
        }
        return numberResult(s);
      }
      // Counting: drive by a criterion that a blank cannot meet, else walk
      // the whole area.
      const std::pair<Area, Criterion>* driver = nullptr;
      // Any criterion that refuses blanks will do. With ">5" over a whole column the walk is then
      // over the stored cells, not the full height of the sheet.
      for (const auto& c : conds) {
        if (!c.second.matchesEmpty()) driver = &c;
      }
      long long n = 0;
      if (driver != nullptr) {
        const Area& da = driver->first;
        eachValue(da, [&](const V&, int col, int row) {
          if (meets(col - da.c1, row - da.r1)) n++;
          return true;
        });
        return V::num(static_cast<double>(n));
      }
      const Area& a0 = conds[0].first;
      // Here blanks do match, and all cells that are not stored are blank. With "<>x" over ten
      // cells, four stored and one of them x, the count is 3 + 6 = 9.
      if (conds.size() == 1) {
        long long stored = 0, storedMatch = 0;
        eachValue(a0, [&](const V& v, int, int) {
          stored++;
          if (conds[0].second.matches(v)) storedMatch++;
          return true;
        });
        return V::num(static_cast<double>(storedMatch + (a0.cells() - stored)));
      }
      // Several criteria that blanks can meet leave no short cut. A walk that cannot fit the
      // budget is refused before it starts.
      if (a0.cells() > static_cast<long long>(maxWork)) throw Fail{"work budget exhausted"};
      for (int r = 0; r <= a0.r2 - a0.r1; r++) {
        for (int c = 0; c <= a0.c2 - a0.c1; c++) {
          if (meets(c, r)) n++;
        }
      }
      return V::num(static_cast<double>(n));
    }
    case Fn::AND:
    case Fn::OR: {
      // The starting value changes nothing: TRUE for AND, FALSE for OR. The loop does not stop
      // early, as an error in a later argument still has to show.
      bool any = false, acc = fn == Fn::AND;
      for (const auto& a : args) {
        if (a.k == V::Ref || a.k == V::Arr) {
          std::optional<V> bad;
          eachOf(a, [&](const V& v) {
            if (v.k == V::Err) {
              bad = v;
              return false;
            }
            if (v.k == V::Num || v.k == V::Bool) {
              any = true;
              bool b = v.n != 0;
              acc = fn == Fn::AND ? acc && b : acc || b;
            }
            return true;
          });
          if (bad) return *bad;
          continue;
        }
        bool b;
        V err;
        if (!toBool(a, &b, &err)) return err;
        any = true;
        acc = fn == Fn::AND ? acc && b : acc || b;
      }
      // Areas with only texts or blanks give nothing to judge.
      if (!any) return V::err("#VALUE!");
      return V::boolean(acc);
    }
    case Fn::NOT: {
      bool b;
      V err;
      if (!toBool(scalar(*this, args[0]), &b, &err)) return err;
      return V::boolean(!b);
    }
    case Fn::ROUND:
    case Fn::ROUNDUP:
    case Fn::ROUNDDOWN: {
      double x, d;
      V err;
      if (!num(args[0], &x, &err) || !num(args[1], &d, &err)) return err;
      int digits = static_cast<int>(std::trunc(d));
      // Digits beyond 15 are held at 15, the precision roundTo works with.
      if (digits > 15) digits = 15;
      if (digits < -15) return V::num(0);
      return numberResult(roundTo(x, digits, fn == Fn::ROUND ? 0 : fn == Fn::ROUNDUP ? 1 : -1));
    }
    case Fn::INT:
    case Fn::ABS:
    case Fn::SQRT: {
      double x;
      V err;
      if (!num(args[0], &x, &err)) return err;
      // Rounds towards minus infinity: INT(-1.5) is -2.
      if (fn == Fn::INT) return V::num(std::floor(x));
      if (fn == Fn::ABS) return V::num(std::fabs(x));
      if (x < 0) return V::err("#NUM!");
      return V::num(std::sqrt(x));
    }
    case Fn::MOD: {
      double x, y;
      V err;
      if (!num(args[0], &x, &err) || !num(args[1], &y, &err)) return err;
      if (y == 0) return V::err("#DIV/0!");
      // The result takes the sign of the divisor: MOD(-3,2) is -3 - 2*(-2), which is 1. C's fmod
      // would give -1.
      return numberResult(x - y * std::floor(x / y));
    }
    case Fn::POWER: {
      V a = scalar(*this, args[0]), b = scalar(*this, args[1]);
      // Shares the rules for zero and for overflow with the ^ operator.
      return binary(Pow, a, b);
    }
    case Fn::SUMPRODUCT: {
      // Once a computed array is among the arguments, all of them are turned into arrays. With
      // plain references the stored cells are read in place, without copies.
      if (std::any_of(args.begin(), args.end(), [](const V& a) { return a.k == V::Arr; })) {
        std::vector<std::shared_ptr<const ArrayValue>> arrays;
        for (const auto& a : args) {
          if (a.k == V::Err) return a;
          arrays.push_back(asArray(a));
          // Unlike the operators, nothing is stretched here; the shapes must be equal.
          if (arrays.back()->rows != arrays[0]->rows || arrays.back()->cols != arrays[0]->cols) {
            return V::err("#VALUE!");
          }
        }
        double s = 0;
        for (size_t i = 0; i < arrays[0]->v.size(); i++) {
          double p = 1;
          for (const auto& arr : arrays) {
            const V& x = arr->v[i];
            if (x.k == V::Err) return x;
            // Booleans count as 0, which is why formulas write --(A1:A3>1) to get ones and zeros.
            p *= x.k == V::Num ? x.n : 0;
          }
          s += p;
        }
        return numberResult(s);
      }
      std::vector<Area> areas;
      for (const auto& a : args) {
        if (a.k != V::Ref) {
          if (a.k == V::Err) return a;
          // Plain values: one-by-one arrays.
          double x;
          V err;
          if (!toNumber(a, &x, &err)) return V::err("#VALUE!");
          // Sheet -1 marks a plain value, as real sheets count from 0.
          areas.push_back({-1, 0, 0, 0, 0});
          continue;
        }
        areas.push_back(a.r);
      }
      const Area& a0 = areas[0];
      for (const auto& a : areas) {
        // Plain values and references cannot be mixed.
        if ((a.sheet < 0) != (a0.sheet < 0)) return V::err("#VALUE!");
        if (a.sheet >= 0 && (a.c2 - a.c1 != a0.c2 - a0.c1 || a.r2 - a.r1 != a0.r2 - a0.r1))
          return V::err("#VALUE!");
      }
      if (a0.sheet < 0) {
        double p = 1;
        for (const auto& a : args) {
          double x;
          V err;
          // The result needs no test, since the loop above has already converted the same values.
          toNumber(a, &x, &err);
          p *= x;
        }
        return numberResult(p);
      }
      double s = 0;
      std::optional<V> bad;
      eachValue(a0, [&](const V& v, int col, int row) {
        if (v.k == V::Err) {
          bad = v;
          return false;
        }
        double p = v.k == V::Num ? v.n : 0;
        for (size_t k = 1; k < areas.size() && p != 0; k++) {
          // Reads the cell at the same distance from the top left corner in each further area.
          V w = valueAt(areas[k].sheet, areas[k].c1 + (col - a0.c1), areas[k].r1 + (row - a0.r1));
          if (w.k == V::Err) {
            bad = w;
            return false;
          }
          p *= w.k == V::Num ? w.n : 0;
        }
        s += p;
        return true;
      });
      if (bad) return *bad;
      return numberResult(s);
    }
    case Fn::LEN:
    case Fn::UPPER:
    case Fn::LOWER:
    case Fn::TRIM: {
      V a = scalar(*this, args[0]);
      if (a.k == V::Err) return a;
      std::string t = toText(a);
      if (fn == Fn::LEN) return V::num(static_cast<double>(utf16Length(t)));
      if (fn == Fn::UPPER) return V::str(utf8::ToUpper(t));
      if (fn == Fn::LOWER) return V::str(utf8::ToLower(t));
      std::string out;
      for (char c : t) {
        // Leading blanks and repeats are dropped on the way; one blank may remain at the end and
        // is taken off after the loop. Only the plain space counts.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return V::str(out);
    }
    case Fn::LEFT:
    case Fn::RIGHT: {
      V a = scalar(*this, args[0]);
      if (a.k == V::Err) return a;
      // Without a count one character is taken.
      double n = 1;
      V err;
      if (args.size() > 1 && !num(args[1], &n, &err)) return err;
      if (n < 0) return V::err("#VALUE!");
      std::string t = toText(a);
      // The count is capped before the cast, as a double too large for size_t has no defined
      // conversion.
      size_t k = static_cast<size_t>(std::min(n, 1e9));
      return V::str(fn == Fn::LEFT ? std::string(firstChars(t, k)) : lastChars(t, k));
    }
    case Fn::MID: {
      V a = scalar(*this, args[0]);
      if (a.k == V::Err) return a;
      double start, n;
      V err;
      if (!num(args[1], &start, &err) || !num(args[2], &n, &err)) return err;
      if (start < 1 || n < 0) return V::err("#VALUE!");
      std::string t = toText(a);
      // Positions count from 1. MID("hello",2,3) skips one character and takes three of the rest,
      // which gives ell.
      size_t s0 = static_cast<size_t>(std::min(start, 1e9)) - 1;
      std::string_view head = utf8::PrefixRunes(t, s0);
      std::string_view rest = std::string_view(t).substr(head.size());
      return V::str(std::string(firstChars(rest, static_cast<size_t>(std::min(n, 1e9)))));
    }
    case Fn::CONCAT:
    case Fn::CONCATENATE: {
      std::string out;
      for (const auto& a : args) {
        // Only CONCAT reads all cells of an area. CONCATENATE takes one value from it, chosen by
        // scalar().
        if ((a.k == V::Ref || a.k == V::Arr) && fn == Fn::CONCAT) {
          std::optional<V> bad;
          eachOf(a, [&](const V& v) {
            if (v.k == V::Err) {
              bad = v;
              return false;
            }
            out += toText(v);
            // Tested while joining, so a large area cannot build up a huge text first.
            if (out.size() > kMaxJoinedBytes) {
              bad = V::err("#VALUE!");
              return false;
            }
            return true;
          });
          if (bad) return *bad;
          continue;
        }
        V v = scalar(*this, a);
        if (v.k == V::Err) return v;
        out += toText(v);
        if (out.size() > kMaxJoinedBytes) return V::err("#VALUE!");
      }
      return V::str(out);
    }
    case Fn::TEXT: {
      V a = scalar(*this, args[0]), f = scalar(*this, args[1]);
      if (a.k == V::Err) return a;
      if (f.k == V::Err) return f;
      NumberFormat nf(toText(f));
      // A text that reads as a number is formatted like one. Any other goes through the text part
      // of the format.
      if (a.k == V::Str) {
        auto n = textNumber(a.s);
        if (!n) return V::str(nf.text(a.s));
        return V::str(nf.number(*n, wb.date1904()));
      }
      double x;
      V err;
      if (!toNumber(a, &x, &err)) return err;
      return V::str(nf.number(x, wb.date1904()));
    }
    case Fn::VLOOKUP:
    case Fn::HLOOKUP: {
      // HLOOKUP is the same search turned by 90 degrees: it runs along the first row and the index
      // counts rows.
      bool across = fn == Fn::HLOOKUP;
      V key = scalar(*this, args[0]);
      if (key.k == V::Err) return key;
      if (args[1].k != V::Ref) return V::err("#VALUE!");
      const Area t = args[1].r;
      double colIdx;
      V err;
      if (!num(args[2], &colIdx, &err)) return err;
      bool approx = true;
      // Leaving out the last argument means an approximate search, but a comma with nothing behind
      // it means an exact one.
      if (args.size() > 3 && args[3].k != V::Missing) {
        if (!toBool(scalar(*this, args[3]), &approx, &err)) return err;
      } else if (args.size() > 3) {
        approx = false;
      }
      int ci = static_cast<int>(std::trunc(colIdx));
      if (ci < 1) return V::err("#VALUE!");
      if (ci > (across ? t.rows() : t.cols())) return V::err("#REF!");
      Area firstCol = across ? Area{t.sheet, t.c1, t.r1, t.c2, t.r1}
                             : Area{t.sheet, t.c1, t.r1, t.c1, t.r2};
      // 0 means nothing found, since real rows and columns start at 1.
      int found = 0;
      Criterion exact;
      if (!approx) {
        exact = key.k == V::Str ? Criterion::from(V::str(key.s)) : Criterion();
        if (key.k != V::Str) exact.value = key;
        exact.cmp = 0;
      }
      eachValue(firstCol, [&](const V& v, int col, int row) {
        int at = across ? col : row;
        if (!approx) {
          if (exact.matches(v) && v.k != V::Empty) {
            found = at;
            return false;
          }
          return true;
        }
        bool same = (v.k == V::Num && key.k == V::Num) || (v.k == V::Str && key.k == V::Str) ||
                    (v.k == V::Bool && key.k == V::Bool);
        if (!same) return true;
        // The approximate search expects ascending keys. With 10, 20, 30 and the key 25 it passes
        // 20, stops at 30 and keeps the row of 20. Values of another kind are skipped.
        if (compareValues(v, key) > 0) return false;
        found = at;
        return true;
      });
      if (found == 0) return V::err("#N/A");
      V r = across ? valueAt(t.sheet, found, t.r1 + ci - 1) : valueAt(t.sheet, t.c1 + ci - 1, found);
      // A blank result cell is shown as 0.
      return r.k == V::Empty ? V::num(0) : r;
    }
    case Fn::INDEX: {
      if (args[0].k != V::Ref) {
        if (args[0].k == V::Err) return args[0];
        return V::err("#VALUE!");
      }
      const Area a = args[0].r;
      double rn = 0, cn = 0;
      V err;
      if (!num(args[1], &rn, &err)) return err;
      if (args.size() > 2 && !num(args[2], &cn, &err)) return err;
      int r = static_cast<int>(rn), c = static_cast<int>(cn);
      int h = a.r2 - a.r1 + 1, w = a.c2 - a.c1 + 1;
      // With one index on a single row the index counts columns: INDEX(A1:E1,3) reads C1.
      if (args.size() == 2 && h == 1 && w > 1) {
        c = r;
        r = 1;
      }
      if (r < 0 || c < 0 || r > h || c > w) return V::err("#REF!");
      // An index of 0 asks for the whole row or column. Where there is only one, that is simply
      // the first.
      if (r == 0 && h == 1) r = 1;
      if (c == 0 && w == 1) c = 1;
      // The whole line of a larger area would have to be an array, which is not computed, so the
      // formula ends without a result.
      if (r == 0 || c == 0) throw Fail{"INDEX of a whole row or column"};
      V v = valueAt(a.sheet, a.c1 + c - 1, a.r1 + r - 1);
      return v.k == V::Empty ? V::num(0) : v;
    }
    case Fn::MATCH: {
      V key = scalar(*this, args[0]);
      if (key.k == V::Err) return key;
      if (args[1].k != V::Ref) return V::err("#N/A");
      const Area a = args[1].r;
      // A position makes sense only along one line, so blocks are refused.
      if (a.c1 != a.c2 && a.r1 != a.r2) return V::err("#N/A");
      double type = 1;
      V err;
      if (args.size() > 2 && args[2].k != V::Missing && !num(args[2], &type, &err)) return err;
      bool byRow = a.c1 == a.c2;
      int found = 0;
      Criterion exact = key.k == V::Str ? Criterion::from(V::str(key.s)) : Criterion();
      if (key.k != V::Str) exact.value = key;
      exact.cmp = 0;
      eachValue(a, [&](const V& v, int col, int row) {
        int pos = byRow ? row - a.r1 + 1 : col - a.c1 + 1;
        // Type 0 looks for equality in any order and the first hit wins.
        if (type == 0) {
          if (v.k != V::Empty && exact.matches(v)) {
            found = pos;
            return false;
          }
          return true;
        }
        bool same = (v.k == V::Num && key.k == V::Num) || (v.k == V::Str && key.k == V::Str) ||
                    (v.k == V::Bool && key.k == V::Bool);
        if (!same) return true;
        int c = compareValues(v, key);
        // A positive type expects ascending values and keeps the last one not above the key.
        if (type > 0) {
          if (c > 0) return false;
          found = pos;
        } else {
          // A negative type expects descending values: in 30, 20, 10 the key 15 passes 20, stops
          // at 10 and gives position 2.
          if (c < 0) return false;
          found = pos;
        }
        return true;
      });
      if (found == 0) return V::err("#N/A");
      return V::num(found);
    }
    case Fn::DATE: {
      double y, m, d;
      V err;
      if (!num(args[0], &y, &err) || !num(args[1], &m, &err) || !num(args[2], &d, &err)) return err;
      long long yy = static_cast<long long>(std::trunc(y));
      if (yy < 0 || yy > 9999) return V::err("#NUM!");
      // Small years count from 1900, so 99 means 1999 and 124 means 2024.
      if (yy < 1900) yy += 1900;
      double serial = dateToSerial(yy, static_cast<long long>(std::trunc(m)),
                                   static_cast<long long>(std::trunc(d)), wb.date1904());
      if (serial < 0) return V::err("#NUM!");
      return V::num(serial);
    }
    case Fn::YEAR:
    case Fn::MONTH:
    case Fn::DAY: {
      double x;
      V err;
      if (!num(args[0], &x, &err)) return err;
      // The range is tested before the cast to an integer.
      if (x < 0 || x >= 2958466) return V::err("#NUM!");
      CivilDate d = serialToDate(static_cast<long long>(std::floor(x)), wb.date1904());
      return V::num(fn == Fn::YEAR ? d.year : fn == Fn::MONTH ? d.month : d.day);
    }
    case Fn::TODAY:
    case Fn::NOW: {
      time_t now = std::time(nullptr);
      struct tm lt {};
      localtime_r(&now, &lt);
      double serial = dateToSerial(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, wb.date1904());
      // The time of day is the fraction of a day in local time: noon adds 0.5.
      if (fn == Fn::NOW) serial += (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 86400.0;
      return V::num(serial);
    }
    case Fn::SUBSTITUTE: {
      V t = scalar(*this, args[0]), o = scalar(*this, args[1]), w = scalar(*this, args[2]);
      for (const V* x : {&t, &o, &w}) {
        if (x->k == V::Err) return *x;
      }
      std::string text = toText(t), old = toText(o), with = toText(w);
      double nth = 0;
      V err;
      if (args.size() > 3) {
        if (!num(args[3], &nth, &err)) return err;
        // The fourth argument picks one occurrence, counted from 1; without it nth stays 0 and all
        // are replaced.
        if (nth < 1) return V::err("#VALUE!");
      }
      // An empty search text would be found at each place without moving on, and the loop below
      // would not end.
      if (old.empty()) return V::str(text);
      std::string out;
      size_t at = 0, seen = 0;
      // The search goes on behind each hit, so hits do not overlap: aa is found once in aaa.
      for (size_t p = text.find(old); p != std::string::npos; p = text.find(old, p + old.size())) {
        seen++;
        // Hits before the wanted one are only counted. Their text is copied later along with the
        // rest, since at has not moved. SUBSTITUTE("a-b-c","-","+",2) gives a-b+c.
        if (nth >= 1 && static_cast<double>(seen) != std::trunc(nth)) continue;
        out.append(text, at, p - at);
        out += with;
        at = p + old.size();
        if (out.size() > kMaxJoinedBytes) return V::err("#VALUE!");
        if (nth >= 1) break;
      }
      out.append(text, at, std::string::npos);
      return joinedText(std::move(out));
    }
    case Fn::FIND:
    case Fn::SEARCH: {
      V f = scalar(*this, args[0]), w = scalar(*this, args[1]);
      if (f.k == V::Err) return f;
      if (w.k == V::Err) return w;
      double start = 1;
      V err;
      if (args.size() > 2 && !num(args[2], &start, &err)) return err;
      std::string needle = toText(f), hay = toText(w);
      // SEARCH ignores case by folding both sides, and FIND compares exactly. Positions are then
      // counted in the folded text.
      if (fn == Fn::SEARCH) {
        needle = utf8::Fold(needle);
        hay = utf8::Fold(hay);
      }
      size_t total = utf8::RuneCount(hay);
      // The start may lie one behind the last character, where only an empty search text is found.
      if (start < 1 || start > static_cast<double>(total) + 1) return V::err("#VALUE!");
      size_t from = static_cast<size_t>(start) - 1;
      if (needle.empty()) return V::num(static_cast<double>(from + 1));
      // Turns the start from characters into a byte offset, as std::string::find works on bytes.
      size_t off = hay.size() - afterChars(hay, from).size();
      if (fn == Fn::FIND || needle.find_first_of("*?~") == std::string::npos) {
        size_t p = hay.find(needle, off);
        if (p == std::string::npos) return V::err("#VALUE!");
        return V::num(static_cast<double>(charIndex(hay, p) + 1));
      }
      // Wildcards: the first place where the pattern matches what starts there.
      std::string pattern = needle + "*";
      for (size_t i = from, p = off; p < hay.size(); i++) {
        // A match costs at most the text times the pattern.
        work += (hay.size() - p) * pattern.size() / 16 + 1;
        if (work > maxWork) throw Fail{"work budget exhausted"};
        if (Criterion::globMatch(pattern, std::string_view(hay).substr(p))) {
          return V::num(static_cast<double>(i + 1));
        }
        // i and p move together, one counting characters and the other bytes.
        utf8::Decode(hay, &p);
      }
      return V::err("#VALUE!");
    }
    case Fn::VALUE: {
      V a = scalar(*this, args[0]);
      switch (a.k) {
        case V::Num: return a;
        case V::Err: return a;
        case V::Empty: return V::num(0);
        case V::Str: {
          auto n = textNumber(a.s);
          if (!n) return V::err("#VALUE!");
          return V::num(*n);
        }
        // Booleans are refused here, although arithmetic accepts them as 0 and 1.
        default: return V::err("#VALUE!");
      }
    }
    case Fn::REPT: {
      V t = scalar(*this, args[0]);
      if (t.k == V::Err) return t;
      double n;
      V err;
      if (!num(args[1], &n, &err)) return err;
      if (n < 0) return V::err("#VALUE!");
      std::string text = toText(t);
      size_t times = static_cast<size_t>(std::min(std::trunc(n), 1e9));
      // The division avoids a product that could overflow, and it comes before the memory is
      // reserved.
      if (!text.empty() && times > kMaxJoinedBytes / text.size()) return V::err("#VALUE!");
      std::string out;
      out.reserve(text.size() * times);
      for (size_t i = 0; i < times; i++) out += text;
      return joinedText(std::move(out));
    }
    case Fn::CHOOSE: {
      double n;
      V err;
      if (!num(args[0], &n, &err)) return err;
      n = std::trunc(n);
      // The index can be used directly, because args[0] is the index itself and the choices start
      // at 1.
      if (n < 1 || n >= static_cast<double>(args.size())) return V::err("#VALUE!");
      // A chosen reference is returned as one, so SUM(CHOOSE(2,A1:A3,B1:B3)) adds up the second
      // area.
      return args[static_cast<size_t>(n)];
    }
    case Fn::XLOOKUP: {
      V key = scalar(*this, args[0]);
      if (key.k == V::Err) return key;
      if (args[1].k != V::Ref || args[2].k != V::Ref) return V::err("#VALUE!");
      const Area la = args[1].r, ra = args[2].r;
      if (la.c1 != la.c2 && la.r1 != la.r2) return V::err("#VALUE!");
      bool down = la.c1 == la.c2 && !(la.r1 == la.r2 && ra.r1 == ra.r2);
      int n = down ? la.rows() : la.cols();
      // The result area must be as long as the searched one, as the position found is carried
      // over.
      if ((down ? ra.rows() : ra.cols()) != n) return V::err("#VALUE!");
      double mode = 0, search = 1;
      V err;
      if (args.size() > 4 && args[4].k != V::Missing && !num(args[4], &mode, &err)) return err;
      if (args.size() > 5 && args[5].k != V::Missing && !num(args[5], &search, &err)) return err;
      if (mode != 0 && mode != -1 && mode != 1 && mode != 2) return V::err("#VALUE!");
      if (search == 0 || std::fabs(search) > 2) return V::err("#VALUE!");
      Criterion wild = Criterion::from(V::str(key.k == V::Str ? key.s : ""));
      wild.cmp = 0;
      // found is an exact hit and near the best substitute so far, both as positions from 1 with 0
      // for none.
      int found = 0, near = 0;
      V nearV;
      bool last = search < 0;
      eachValue(la, [&](const V& v, int col, int row) {
        int at = down ? row - la.r1 + 1 : col - la.c1 + 1;
        bool same = (v.k == V::Num && key.k == V::Num) || (v.k == V::Str && key.k == V::Str) ||
                    (v.k == V::Bool && key.k == V::Bool);
        if (!same) return true;
        bool hit = mode == 2 && key.k == V::Str ? wild.matches(v) : compareValues(v, key) == 0;
        if (hit) {
          found = at;
          // Returning true goes on with the walk. With a negative search order the last hit
          // therefore overwrites the earlier ones.
          return last;
        }
        if (mode == -1 || mode == 1) {
          int c = compareValues(v, key);
          // Mode -1 wants the largest value below the key and mode 1 the smallest above it. All
          // values are looked at, so no order is needed: in 10, 30, 20 the key 25 gives position 3
          // or 2.
          bool side = mode == -1 ? c < 0 : c > 0;
          int better = near == 0 ? 1 : compareValues(v, nearV);
          if (side && (mode == -1 ? better > 0 : better < 0 || near == 0)) {
            near = at;
            nearV = v;
          } else if (side && better == 0 && last) {
            near = at;
          }
        }
        return true;
      });
      // The substitute counts only when nothing equal was found.
      if (found == 0) found = near;
      if (found == 0) {
        if (args.size() > 3 && args[3].k != V::Missing) return args[3];
        return V::err("#N/A");
      }
      V out;
      out.k = V::Ref;
      // The result is the matching row or column of the result area, which may be several cells
      // wide and then stays a reference.
      out.r = down ? Area{ra.sheet, ra.c1, ra.r1 + found - 1, ra.c2, ra.r1 + found - 1}
                   : Area{ra.sheet, ra.c1 + found - 1, ra.r1, ra.c1 + found - 1, ra.r2};
      if (out.r.single()) {
        V v = valueAt(out.r.sheet, out.r.c1, out.r.r1);
        return v.k == V::Empty ? V::num(0) : v;
      }
      return out;
    }
    case Fn::LARGE:
    case Fn::SMALL:
    case Fn::MEDIAN: {
      std::vector<double> xs;
      // For LARGE and SMALL only the first argument supplies numbers, since the second is the
      // rank.
      if (auto e = numbers([&](double x) { xs.push_back(x); }, true,
                           fn == Fn::MEDIAN ? SIZE_MAX : 1)) {
        return *e;
      }
      std::sort(xs.begin(), xs.end());
      if (fn == Fn::MEDIAN) {
        if (xs.empty()) return V::err("#NUM!");
        size_t h = xs.size() / 2;
        // With an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
        return V::num(xs.size() % 2 == 1 ? xs[h] : (xs[h - 1] + xs[h]) / 2);
      }
      double k;
      V err;
      if (!num(args[1], &k, &err)) return err;
      // A fractional rank goes up to the next whole one, so 1.2 asks for the second value.
      k = std::ceil(k);
      if (k < 1 || k > static_cast<double>(xs.size())) return V::err("#NUM!");
      size_t i = static_cast<size_t>(k) - 1;
      return V::num(fn == Fn::SMALL ? xs[i] : xs[xs.size() - 1 - i]);
    }
    case Fn::WEEKDAY: {
      double x, type = 1;
      V err;
      if (!num(args[0], &x, &err)) return err;
      if (args.size() > 1 && args[1].k != V::Missing && !num(args[1], &type, &err)) return err;
      if (x < 0) return V::err("#NUM!");
      // Serial 1 of the 1900 system is a Sunday.
      long long day = static_cast<long long>(std::floor(x)) + (wb.date1904() ? 1462 : 0);
      // Serial 1 gives (1+6)%7 = 0, a Sunday, and the types below only turn this scale.
      int sunday0 = static_cast<int>((day + 6) % 7);  // 0 Sunday .. 6 Saturday
      int t = static_cast<int>(type);
      if (t != type) return V::err("#NUM!");
      if (t == 1 || t == 17) return V::num(sunday0 + 1);
      // The week starts on Monday: Sunday gives 6%7+1 = 7 and Monday 7%7+1 = 1.
      if (t == 2 || t == 11) return V::num((sunday0 + 6) % 7 + 1);
      if (t == 3) return V::num((sunday0 + 6) % 7);
      // Types 12 to 16 start the week on Tuesday to Saturday. For type 12 a Tuesday gives
      // (2+7-2)%7+1 = 1.
      if (t >= 12 && t <= 16) return V::num((sunday0 + 7 - (t - 10) % 7) % 7 + 1);
      return V::err("#NUM!");
    }
    case Fn::EOMONTH: {
      double x, m;
      V err;
      if (!num(args[0], &x, &err) || !num(args[1], &m, &err)) return err;
      if (x < 0 || x >= 2958466) return V::err("#NUM!");
      CivilDate d = serialToDate(static_cast<long long>(std::floor(x)), wb.date1904());
      // Counts months from year 0 and goes one past the wanted month; the day before its first is
      // the end sought. From 15 January 2024 with 1 month, 24290 stands for March, and the day
      // before 1 March is 29 February.
      long long months = static_cast<long long>(d.year) * 12 + (d.month - 1) +
                         static_cast<long long>(std::trunc(m)) + 1;
      // Rounds down also for a negative count, where plain division would round towards zero.
      long long y = months >= 0 ? months / 12 : (months - 11) / 12;
      long long mo = months - y * 12 + 1;
      if (y < 1900 || y > 9999) return V::err("#NUM!");
      double serial = dateToSerial(y, mo, 1, wb.date1904()) - 1;
      if (serial < 0) return V::err("#NUM!");
      return V::num(serial);
    }
    case Fn::IFS: {
      if (args.size() % 2 != 0) return V::err("#N/A");
      for (size_t i = 0; i + 1 < args.size(); i += 2) {
        bool b;
        V err;
        if (!toBool(scalar(*this, args[i]), &b, &err)) return err;
        // The value may be a reference or an array and is passed on unread. All pairs were
        // computed beforehand; only the choice is made here.
        if (b) return args[i + 1];
      }
      return V::err("#N/A");
    }
    case Fn::SWITCH: {
      V v = scalar(*this, args[0]);
      if (v.k == V::Err) return v;
      size_t i = 1;
      for (; i + 1 < args.size(); i += 2) {
        V c = scalar(*this, args[i]);
        if (c.k == V::Err) return c;
        // Kinds must agree, so the text "1" does not match the number 1. A blank cell does match
        // 0.
        bool same = c.k == v.k || (c.k == V::Empty && v.k == V::Num && v.n == 0) ||
                    (v.k == V::Empty && c.k == V::Num && c.n == 0);
        if (same && compareValues(v, c) == 0) return args[i + 1];
      }
      // The pairs are used up; a single argument left over is the default.
      if (i < args.size()) return args[i];
      return V::err("#N/A");
    }
    case Fn::TEXTJOIN: {
      V d = scalar(*this, args[0]);
      if (d.k == V::Err) return d;
      bool skip;
      V err;
      if (!toBool(scalar(*this, args[1]), &skip, &err)) return err;
      std::string sep = toText(d), out;
      bool first = true;
      std::optional<V> bad;
      auto add = [&](const V& v) {
        if (v.k == V::Err) {
          bad = v;
          return false;
        }
        std::string t = toText(v);
        if (skip && t.empty()) return true;
        // A flag is needed here and not a test for an empty out: with blanks counted, an empty
        // first text must still be followed by a separator.
        if (!first) out += sep;
        first = false;
        out += t;
        if (out.size() > kMaxJoinedBytes) {
          bad = V::err("#VALUE!");
          return false;
        }
        return true;
      };
      for (size_t i = 2; i < args.size() && !bad; i++) {
        const V& a = args[i];
        // The array form also contains the cells that are not stored. TEXTJOIN("-",FALSE,A1:A3)
        // with a blank in the middle gives two separators in a row.
        if (a.k == V::Ref && !skip) {
          // Blank cells count as empty texts.
          auto cells = asArray(a);
          for (const V& v : cells->v) {
            if (!add(v)) break;
          }
        } else if (a.k == V::Ref || a.k == V::Arr) {
          eachOf(a, add);
        } else {
          add(a.k == V::Missing ? V() : a);
        }
      }
      if (bad) return *bad;
      return V::str(std::move(out));
    }
    case Fn::NA: return V::err("#N/A");
    // True only for a blank value: a formula that returns an empty text is not blank.
    case Fn::ISBLANK: return V::boolean(scalar(*this, args[0]).k == V::Empty);
    case Fn::ISERROR: return V::boolean(scalar(*this, args[0]).k == V::Err);
    case Fn::ISNUMBER: return V::boolean(scalar(*this, args[0]).k == V::Num);
    case Fn::ISTEXT: return V::boolean(scalar(*this, args[0]).k == V::Str);
    default: break;
  }
  (void)frame;
  throw Fail{"function not supported"};
}

// Runs the first frame and all the cells it turns out to need. The last frame in the list is the
// one at work, and those below wait for its result.
Result<CellValue> Evaluator::Impl::run(Frame first) {
  std::vector<Frame> frames;
  frames.push_back(std::move(first));
  // Each waiting formula depends on the one that failed, so all of them are marked. A later
  // request for any of these cells then gets the failure at once.
  auto failAll = [&](const std::string& why) -> Error {
    bool circular = why == circularReference().Message();
    for (const auto& f : frames) {
      if (!f.top) memo[f.key].state = circular ? Memo::Circular : Memo::Failed;
    }
    return circular ? circularReference() : Error::New(why);
  };
  try {
    while (!frames.empty()) {
      // This reference is invalid as soon as frames grows or shrinks, so each branch that does so
      // starts the loop again.
      Frame& f = frames.back();
      // Set on each step, because the running formula changes whenever a cell is pushed or
      // finished.
      curCol = f.col;
      curRow = f.row;
      if (++work > maxWork) return failAll("work budget exhausted");
      if (f.pc >= f.prog->code.size()) {
        if (f.st.size() != 1) return failAll("formula left no single value");
        V v = scalar(*this, f.st.back());
        CellValue out = toCell(v);
        if (f.top) {
          frames.pop_back();
          if (frames.empty()) return out;
          continue;
        }
        // The waiting frame below still stands on its reference instruction. It runs that again
        // and now finds this result.
        Memo& m = memo[f.key];
        m.state = Memo::Done;
        m.value = out;
        frames.pop_back();
        if (frames.empty()) return out;
        continue;
      }
      // An instruction either falls through to the pc++ at the end or sets pc itself and
      // continues.
      const Instr& in = f.prog->code[f.pc];
      switch (in.op) {
        case Op::Num: f.st.push_back(V::num(in.num)); break;
        case Op::Bool: f.st.push_back(V::boolean(in.num != 0)); break;
        case Op::Str: f.st.push_back(V::str(f.prog->strs[in.a])); break;
        case Op::Err: f.st.push_back(V::err(f.prog->strs[in.a])); break;
        case Op::Missing: {
          V m;
          m.k = V::Missing;
          f.st.push_back(m);
          break;
        }
        case Op::Ref: {
          const RefSpec& rs = f.prog->refs[in.ref];
          int sheet = f.sheet, last = -1;
          if (rs.hasSheet) {
            auto idx = wb.sheetIndex(rs.sheet);
            auto idx2 = rs.sheet2.empty() ? idx : wb.sheetIndex(rs.sheet2);
            if (!idx.ok() || *idx < 0 || !idx2.ok() || *idx2 < 0) {
              f.st.push_back(V::err("#REF!"));
              break;
            }
            // The sheets of a 3-D reference may be named in either order, so the lower one becomes
            // the start.
            sheet = std::min(*idx, *idx2);
            if (!rs.sheet2.empty()) last = std::max(*idx, *idx2);
          }
          // Every formula cell of the area is computed before the area is
          // used; the scan resumes where it waited.
          if (!f.scanning) {
            f.scanning = true;
            f.curSheet = sheet;
            f.curRow = rs.r1;
            f.curCol = rs.c1;
          }
          bool waiting = false;
          Frame dep;
          std::string failure;
          for (; f.curSheet <= std::max(sheet, last) && !waiting && failure.empty();) {
            int at = f.curSheet;
            auto sc = cellsOf(at);
            if (!sc.ok()) return failAll(sc.error().Message());
            const SheetCells& cells = **sc;
            // The scan starts at the row where it stopped, not at the top. Otherwise a long column
            // of formulas would be walked again for each of its cells.
            cells.each(rs.c1, f.curRow, rs.c2, rs.r2, [&](int64_t i, int col, int row) {
              // In that row the columns already handled are skipped. The cell that was waited for
              // is looked at once more and is Done by now.
              if (row == f.curRow && col < f.curCol) return true;
              if (++work > maxWork) {
                failure = "work budget exhausted";
                return false;
              }
              const SheetCells::Cell& c = cells.at(i);
              if (!c.formula || (!recompute && c.cached)) return true;
              uint64_t key = cellKey(at, col, row);
              auto m = memo.find(key);
              if (m != memo.end()) {
                if (m->second.state == Memo::Done) return true;
                // With A1 holding =B1 and B1 holding =A1, B1 finds A1 still Running. A formula
                // whose area contains its own cell is caught the same way.
                failure = m->second.state == Memo::Running || m->second.state == Memo::Circular
                              ? circularReference().Message()
                              : "a referenced cell cannot be computed";
                return false;
              }
              auto prog = compile(cells.str(c.ftext), c.array);
              if (!prog.ok()) {
                memo[key].state = Memo::Failed;
                failure = prog.error().Message();
                return false;
              }
              // Keeps the place, so that the scan resumes here once the cell is computed.
              f.curRow = row;
              f.curCol = col;
              dep.key = key;
              dep.sheet = at;
              dep.col = col;
              dep.row = row;
              dep.prog = *prog;
              // Marked before its formula starts, which is what makes a way back to it visible as
              // a circle.
              memo[key].state = Memo::Running;
              waiting = true;
              return false;
            });
            // This sheet has no more open formulas, so the next one starts again from the first
            // corner.
            if (!waiting && failure.empty()) {
              f.curSheet++;
              f.curRow = rs.r1;
              f.curCol = rs.c1;
            }
          }
          if (!failure.empty()) return failAll(failure);
          if (waiting) {
            if (frames.size() >= maxDepth) return failAll("formula chain too deep");
            frames.push_back(std::move(dep));
            continue;  // f may be invalid now
          }
          // Reset so that the next reference of this formula starts a scan of its own.
          f.scanning = false;
          V v;
          v.k = V::Ref;
          v.r = {sheet, rs.c1, rs.r1, rs.c2, rs.r2, last};
          f.st.push_back(v);
          break;
        }
        case Op::Neg:
        case Op::Pct: {
          bool pct = in.op == Op::Pct;
          // Element by element only where the parser asked for it; elsewhere an area is reduced to
          // one value.
          if (in.arr && isMany(f.st.back())) {
            V a = unaryEach(pct, f.st.back());
            f.st.back() = std::move(a);
            break;
          }
          V a = scalar(*this, f.st.back());
          f.st.pop_back();
          double x;
          V err;
          f.st.push_back(toNumber(a, &x, &err) ? V::num(pct ? x / 100 : -x) : err);
          break;
        }
        case Op::Bin: {
          // The right operand was pushed last and so comes off first.
          V b = std::move(f.st.back());
          f.st.pop_back();
          V a = std::move(f.st.back());
          f.st.pop_back();
          if (in.bin == Isect) {
            f.st.push_back(intersect(a, b));
          } else if (in.arr && (isMany(a) || isMany(b))) {
            f.st.push_back(elementwise(in.bin, a, b));
          } else {
            f.st.push_back(binary(in.bin, a, b));
          }
          break;
        }
        case Op::Call: {
          // The last argc values are the arguments, already in the order in which they were
          // written.
          std::vector<V> args(f.st.end() - in.argc, f.st.end());
          f.st.resize(f.st.size() - static_cast<size_t>(in.argc));
          f.st.push_back(call(in.fn, args, f));
          break;
        }
        case Op::IfJump: {
          V c = scalar(*this, f.st.back());
          f.st.pop_back();
          bool b;
          V err;
          if (!toBool(c, &b, &err)) {
            // The error becomes the value of the whole IF, and neither branch runs.
            f.st.push_back(err);
            f.pc = in.b;
            continue;
          }
          if (!b) {
            f.pc = in.a;
            continue;
          }
          break;
        }
        case Op::Jump: f.pc = in.a; continue;
        case Op::IfError:
        case Op::IfNa: {
          V v = scalar(*this, f.st.back());
          f.st.pop_back();
          // A usable value goes back on the stack and the fallback is jumped over. Otherwise it
          // stays off, and the code that follows supplies the replacement. IFNA lets errors other
          // than #N/A through.
          if (v.k != V::Err || (in.op == Op::IfNa && v.s != "#N/A")) {
            f.st.push_back(v);
            f.pc = in.a;
            continue;
          }
          break;
        }
      }
      f.pc++;
    }
  } catch (const Fail& fail) {
    // frames is declared outside the try, so the waiting formulas are still there to be marked.
    return failAll(fail.why);
  }
  return Error::New("nothing computed");
}

Evaluator::Evaluator(Workbook& wb, bool recompute) : impl_(std::make_unique<Impl>(wb, recompute)) {}
Evaluator::~Evaluator() = default;

// Both limits hold from the next request on; depth is the number of formulas that may wait at
// once.
void Evaluator::setLimits(size_t depth, size_t work) {
  impl_->maxDepth = depth;
  impl_->maxWork = work;
}

// Computes a stored cell. Its own formula runs even if a cached result is stored; the cells it
// refers to use theirs unless recompute is set.
Result<CellValue> Evaluator::compute(int sheet, int col, int row) {
  Impl& im = *impl_;
  // The budget is for one request, whereas the results in memo remain.
  im.work = 0;
  uint64_t key = cellKey(sheet, col, row);
  auto m = im.memo.find(key);
  // An earlier outcome is final for this evaluator, be it a value, a circle or a failure.
  if (m != im.memo.end()) {
    if (m->second.state == Memo::Done) return m->second.value;
    if (m->second.state == Memo::Circular) return circularReference();
    return Error::New("the cell cannot be computed");
  }
  NORVEL_ASSIGN_OR_RETURN(const SheetCells* sc, im.cellsOf(sheet));
  int64_t i = sc->find(col, row);
  // A cell that is not stored gives a default CellValue, and a constant is returned without
  // running anything.
  if (i < 0) return CellValue();
  const SheetCells::Cell& c = sc->at(i);
  if (!c.formula) return sc->value(i);
  auto prog = im.compile(sc->str(c.ftext), c.array);
  if (!prog.ok()) {
    im.memo[key].state = Memo::Failed;
    return prog.error();
  }
  Frame f;
  f.key = key;
  f.sheet = sheet;
  f.col = col;
  f.row = row;
  f.prog = *prog;
  im.memo[key].state = Memo::Running;
  return im.run(std::move(f));
}

// Computes a formula text as if it stood in the given cell, which settles references without a
// sheet and the intersection with its row or column. The result is not stored in memo, but the
// cells it needs are. The text comes without the leading equals sign.
Result<CellValue> Evaluator::evaluate(int sheet, int col, int row, std::string_view formula) {
  Impl& im = *impl_;
  im.work = 0;
  NORVEL_ASSIGN_OR_RETURN(auto prog, im.compile(std::string(formula)));
  Frame f;
  f.top = true;
  f.sheet = sheet;
  f.col = col;
  f.row = row;
  f.prog = prog;
  return im.run(std::move(f));
}

}  // namespace norvel::office
