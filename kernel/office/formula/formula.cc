// Formula texts as they are written: references moved for a shared
// formula, the function prefixes of the file format, and the syntax check.
#include "office/formula/formula.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/formula/formula_lexer.h"
#include "office/xlsx/cellref.h"

namespace norvel::office {

using calc::kMaxNesting;
using calc::Lexer;
using calc::RefPart;
using calc::T;
using calc::Token;

namespace {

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

std::string shiftFormula(std::string_view formula, int dCol, int dRow) {
  Lexer lx(formula);
  std::string out;
  size_t at = 0;
  for (;;) {
    Token t = lx.next();
    if (t.kind == T::End || t.kind == T::Bad) break;
    if (t.kind != T::Ref) continue;
    out.append(formula.substr(at, t.refBegin - at));
    at = t.end;
    RefPart a = t.a, b = t.b;
    bool bad = false;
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
  out.append(formula.substr(std::min(at, formula.size())));
  return out;
}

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

bool listed(const char* const* begin, const char* const* end, std::string_view name) {
  return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

// Calls f(token) for every token of a formula read leniently.
template <class F>
void eachToken(std::string_view formula, F f) {
  Lexer lx(formula, true);
  for (;;) {
    Token t = lx.next();
    if (t.kind == T::End || t.kind == T::Bad) return;
    f(t);
  }
}

}  // namespace

std::string prefixNewFunctions(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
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

std::string withoutFunctionPrefixes(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
    size_t cut = 0;
    for (;;) {
      std::string_view rest = written.substr(cut);
      if (str::HasPrefix(str::ToUpperASCII(rest.substr(0, 6)), "_XLFN.") ||
          str::HasPrefix(str::ToUpperASCII(rest.substr(0, 6)), "_XLWS.")) {
        cut += 6;
      } else {
        break;
      }
    }
    if (cut == 0) return;
    out.append(formula.substr(at, t.begin - at));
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
  explicit SyntaxCheck(std::string_view s) : s_(s), lx_(s, true) { advance(); }

  Error run() {
    if (tok_.kind == T::End) return i18n::E("公式是空的");
    NORVEL_RETURN_IF_ERROR(expr(0));
    if (tok_.kind == T::RParen) return i18n::E("多了一个右括号 )");
    if (tok_.kind != T::End) return unexpected();
    return Error();
  }

 private:
  void advance() {
    prev_ = tok_;
    tok_ = lx_.next();
    // Where a run of names standing one after the other begins.
    if (tok_.kind == T::Name && !(prev_.kind == T::Name && tok_.space)) wordsFrom_ = tok_.begin;
  }

  // A name that reads as a cell below the sheet's last row (A1048577):
  // spreadsheets take it for neither a cell nor a name.
  Error beyondLastRow() const {
    std::string_view t = s_.substr(tok_.begin, tok_.end - tok_.begin);
    size_t i = 0;
    while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) i++;
    size_t letters = i;
    if (i < t.size() && t[i] == '$') i++;
    size_t digits = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
    if (letters == 0 || letters > 3 || digits == i || i != t.size() || t[digits] == '0' ||
        columnNumberOf(t.substr(0, letters)) == 0)
      return Error();
    if (i - digits <= 7 && std::stoi(std::string(t.substr(digits))) <= kMaxRows) return Error();
    return i18n::E("{cell} 超出了工作表的范围（最后一格是 XFD1048576）", {"cell", str::Quote(t)});
  }

  // A name followed, after a blank, by "Sheet!A1" or "1!A1": the words of
  // a sheet name with blanks, which must stand in single quotes.
  Error unquotedSheet() const {
    if (prev_.kind != T::Name || !tok_.space) return Error();
    size_t bang;
    if (tok_.kind == T::Ref && tok_.hasSheet && s_[tok_.begin] != '\'') {
      bang = tok_.refBegin - 1;
    } else if (tok_.kind == T::Num && tok_.end < s_.size() && s_[tok_.end] == '!') {
      bang = tok_.end;
    } else {
      return Error();
    }
    size_t rest = bang + 1;
    while (rest < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[rest])) ||
                                s_[rest] == '$' || s_[rest] == ':'))
      rest++;
    std::string sheet(s_.substr(wordsFrom_, bang - wordsFrom_));
    std::string quoted = "'" + sheet + "'" + std::string(s_.substr(bang, rest - bang));
    return i18n::E("工作表名 {sheet} 含有空格，要用单引号括起来，例如 {ref}",
                   {"sheet", str::Quote(sheet), "ref", quoted});
  }

  Error unexpected() {
    if (tok_.kind == T::Bad && tok_.begin < s_.size() && s_[tok_.begin] == '"') {
      return i18n::E("文本缺少结尾的引号 \"");
    }
    std::string at(utf8::PrefixRunes(s_.substr(tok_.begin), 20));
    return i18n::E("无法理解 {text} 这一处", {"text", str::Quote(at)});
  }

  Error operand(int depth) {
    if (depth > kMaxNesting) return i18n::E("公式嵌套太深");
    while (tok_.kind == T::Op && (tok_.text == "+" || tok_.text == "-")) advance();
    switch (tok_.kind) {
      case T::Num:
      case T::Str:
      case T::Bool:
      case T::Err:
      case T::Name:
        NORVEL_RETURN_IF_ERROR(beyondLastRow());
        advance();
        break;
      case T::Ref:
        advance();
        break;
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
        advance();  // "("
        if (tok_.kind != T::RParen) {
          for (;;) {
            if (tok_.kind == T::End) return closing();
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
        if (prev_.kind == T::Op || prev_.kind == T::LParen) {
          std::string op = prev_.kind == T::LParen ? "(" : prev_.text;
          return i18n::E("{op} 后面缺少运算对象", {"op", str::Quote(op)});
        }
        return closing();
      default: return unexpected();
    }
    // Postfix percent signs, and references met by intersection.
    for (;;) {
      NORVEL_RETURN_IF_ERROR(unquotedSheet());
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
  size_t wordsFrom_ = 0;
};

}  // namespace

Error checkFormulaSyntax(std::string_view formula) {
  return SyntaxCheck(formula).run();
}

}  // namespace norvel::office
