// Formula texts as they are written: references moved for a shared
// formula, the function prefixes of the file format, and the syntax check.
#include "office/formula/formula.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/formula/formula_functions.h"
#include "office/formula/formula_lexer.h"
#include "office/xlsx/cellref.h"

namespace norvel::office {

using calc::kMaxNesting;
using calc::Lexer;
using calc::RefPart;
using calc::T;
using calc::Token;

namespace {

// Either half can be left out, so a whole-column reference writes only its letters ("$B") and a
// whole-row one only its number. The dollar signs are put back from the flags of the part.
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

// Only references are rewritten. The text between them is copied byte for byte, with at marking
// the first character not yet copied. Parts with a dollar sign stay put: "A1+$B$2" moved by one
// column and two rows becomes "B3+$B$2".
std::string shiftFormula(std::string_view formula, int dCol, int dRow) {
  Lexer lx(formula);
  std::string out;
  size_t at = 0;
  for (;;) {
    Token t = lx.next();
    // A token the lexer can't read ends the moving, not the copying: the append after the loop
    // keeps everything from at onward as it was.
    if (t.kind == T::End || t.kind == T::Bad) break;
    if (t.kind != T::Ref) continue;
    // refBegin lies after any sheet name and its "!", so the prefix is copied with the text before
    // the reference and survives even when the reference turns into #REF!.
    out.append(formula.substr(at, t.refBegin - at));
    // Set before the range check, because the #REF! path leaves through continue and must not copy
    // the old reference again.
    at = t.end;
    RefPart a = t.a, b = t.b;
    bool bad = false;
    // A reference of whole rows (1:3) has no column to move or check, and one of whole columns
    // (A:C) has no row.
    bool hasCol = !t.rows, hasRow = !t.cols;
    // Positions count from 1 and don't wrap: A1 moved one column left gets column 0 and is marked
    // bad. Absolute parts aren't moved but still pass through the range check.
    auto move = [&](RefPart& p) {
      if (hasCol && !p.absCol) p.col += dCol;
      if (hasRow && !p.absRow) p.row += dRow;
      if ((hasCol && (p.col < 1 || p.col > kMaxColumns)) ||
          (hasRow && (p.row < 1 || p.row > kMaxRows)))
        bad = true;
    };
    move(a);
    // The second corner is read only for an area. One corner off the sheet is enough to replace
    // the whole area with a single #REF!.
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
  // substr throws when its start lies past the end of the text, hence the cap on at.
  out.append(formula.substr(std::min(at, formula.size())));
  return out;
}

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference.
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
// Every other function of spreadsheets. A call of a name in none of the
// lists is #NAME? wherever the workbook is opened.
// clang-format off
const char* const kOtherFunctions[] = {
    "ABS", "ACCRINT", "ACCRINTM", "ACOS", "ACOSH", "ADDRESS", "AMORDEGRC", "AMORLINC", "AND",
    "AREAS", "ASC", "ASIN", "ASINH", "ATAN", "ATAN2", "ATANH", "AVEDEV", "AVERAGE", "AVERAGEA",
    "AVERAGEIF", "AVERAGEIFS", "BAHTTEXT", "BESSELI", "BESSELJ", "BESSELK", "BESSELY", "BETADIST",
    "BETAINV", "BIN2DEC", "BIN2HEX", "BIN2OCT", "BINOMDIST", "CALL", "CEILING", "CELL", "CHAR",
    "CHIDIST", "CHIINV", "CHITEST", "CHOOSE", "CLEAN", "CODE", "COLUMN", "COLUMNS", "COMBIN",
    "COMPLEX", "CONCATENATE", "CONFIDENCE", "CONVERT", "COPILOT", "CORREL", "COS", "COSH", "COUNT",
    "COUNTA", "COUNTBLANK", "COUNTIF", "COUNTIFS", "COUPDAYBS", "COUPDAYS", "COUPDAYSNC", "COUPNCD",
    "COUPNUM", "COUPPCD", "COVAR", "CRITBINOM", "CUBEKPIMEMBER", "CUBEMEMBER", "CUBEMEMBERPROPERTY",
    "CUBERANKEDMEMBER", "CUBESET", "CUBESETCOUNT", "CUBEVALUE", "CUMIPMT", "CUMPRINC", "DATE",
    "DATEDIF", "DATEVALUE", "DAVERAGE", "DAY", "DAYS360", "DB", "DBCS", "DCOUNT", "DCOUNTA", "DDB",
    "DEC2BIN", "DEC2HEX", "DEC2OCT", "DEGREES", "DELTA", "DETECTLANGUAGE", "DEVSQ", "DGET", "DISC",
    "DMAX", "DMIN", "DOLLAR", "DOLLARDE", "DOLLARFR", "DPRODUCT", "DSTDEV", "DSTDEVP", "DSUM",
    "DURATION", "DVAR", "DVARP", "ECMA.CEILING", "EDATE", "EFFECT", "ENCODEURL", "EOMONTH", "ERF",
    "ERFC", "ERROR.TYPE", "EUROCONVERT", "EVEN", "EXACT", "EXP", "EXPONDIST", "FACT", "FACTDOUBLE",
    "FALSE", "FDIST", "FIELDVALUE", "FIND", "FINDB", "FINV", "FISHER", "FISHERINV", "FIXED",
    "FLOOR", "FORECAST", "FREQUENCY", "FTEST", "FV", "FVSCHEDULE", "GAMMADIST", "GAMMAINV",
    "GAMMALN", "GCD", "GEOMEAN", "GESTEP", "GETPIVOTDATA", "GROUPBY", "GROWTH", "HARMEAN",
    "HEX2BIN", "HEX2DEC", "HEX2OCT", "HLOOKUP", "HOUR", "HYPERLINK", "HYPGEOMDIST", "IF", "IFERROR",
    "IMABS", "IMAGE", "IMAGINARY", "IMARGUMENT", "IMCONJUGATE", "IMCOS", "IMDIV", "IMEXP", "IMLN",
    "IMLOG10", "IMLOG2", "IMPOWER", "IMPRODUCT", "IMREAL", "IMSIN", "IMSQRT", "IMSUB", "IMSUM",
    "INDEX", "INDIRECT", "INFO", "INT", "INTERCEPT", "INTRATE", "IPMT", "IRR", "ISBLANK", "ISERR",
    "ISERROR", "ISEVEN", "ISLOGICAL", "ISNA", "ISNONTEXT", "ISNUMBER", "ISO.CEILING", "ISODD",
    "ISPMT", "ISREF", "ISTEXT", "JIS", "KURT", "LARGE", "LCM", "LEFT", "LEFTB", "LEN", "LENB",
    "LINEST", "LN", "LOG", "LOG10", "LOGEST", "LOGINV", "LOGNORMDIST", "LOOKUP", "LOWER", "MATCH",
    "MAX", "MAXA", "MDETERM", "MDURATION", "MEDIAN", "MID", "MIDB", "MIN", "MINA", "MINUTE",
    "MINVERSE", "MIRR", "MMULT", "MOD", "MODE", "MONTH", "MROUND", "MULTINOMIAL", "N", "NA",
    "NEGBINOMDIST", "NETWORKDAYS", "NOMINAL", "NORMDIST", "NORMINV", "NORMSDIST", "NORMSINV", "NOT",
    "NOW", "NPER", "NPV", "OCT2BIN", "OCT2DEC", "OCT2HEX", "ODD", "ODDFPRICE", "ODDFYIELD",
    "ODDLPRICE", "ODDLYIELD", "OFFSET", "OR", "PEARSON", "PERCENTILE", "PERCENTOF", "PERCENTRANK",
    "PERMUT", "PHONETIC", "PI", "PIVOTBY", "PMT", "POISSON", "POWER", "PPMT", "PRICE", "PRICEDISC",
    "PRICEMAT", "PROB", "PRODUCT", "PROPER", "PV", "PY", "QUARTILE", "QUOTIENT", "RADIANS", "RAND",
    "RANDBETWEEN", "RANK", "RATE", "RECEIVED", "REGEXEXTRACT", "REGEXREPLACE", "REGEXTEST",
    "REGISTER.ID", "REPLACE", "REPLACEB", "REPT", "RIGHT", "RIGHTB", "ROMAN", "ROUND", "ROUNDDOWN",
    "ROUNDUP", "ROW", "ROWS", "RSQ", "RTD", "SEARCH", "SEARCHB", "SECOND", "SERIESSUM", "SIGN",
    "SIN", "SINH", "SKEW", "SLN", "SLOPE", "SMALL", "SQRT", "SQRTPI", "STANDARDIZE", "STDEV",
    "STDEVA", "STDEVP", "STDEVPA", "STEYX", "STOCKHISTORY", "SUBSTITUTE", "SUBTOTAL", "SUM",
    "SUMIF", "SUMIFS", "SUMPRODUCT", "SUMSQ", "SUMX2MY2", "SUMX2PY2", "SUMXMY2", "SYD", "T", "TAN",
    "TANH", "TBILLEQ", "TBILLPRICE", "TBILLYIELD", "TDIST", "TEXT", "TIME", "TIMEVALUE", "TINV",
    "TODAY", "TRANSLATE", "TRANSPOSE", "TREND", "TRIM", "TRIMMEAN", "TRIMRANGE", "TRUE", "TRUNC",
    "TTEST", "TYPE", "UPPER", "USDOLLAR", "VALUE", "VAR", "VARA", "VARP", "VARPA", "VDB", "VLOOKUP",
    "WEEKDAY", "WEEKNUM", "WEIBULL", "WORKDAY", "XIRR", "XNPV", "YEAR", "YEARFRAC", "YIELD",
    "YIELDDISC", "YIELDMAT", "ZTEST"};
// clang-format on
// The functions that may be called without arguments.
const char* const kNoArguments[] = {"COLUMN",    "FALSE", "NA",    "NOW",    "PI",    "RAND",
                                    "RANDARRAY", "ROW",   "SHEET", "SHEETS", "TODAY", "TRUE"};

// Compares whole names exactly, case included. The lists are in upper case, so a name must arrive
// in upper case to be found. The order of a list doesn't matter.
bool listed(const char* const* begin, const char* const* end, std::string_view name) {
  return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

// Calls f(token) for every token of a formula read leniently.
template <class F>
void eachToken(std::string_view formula, F f) {
  // Reading stops without notice at the end or at the first unreadable token. Callers that rebuild
  // the text therefore append what is left after their last edit.
  Lexer lx(formula, true);
  for (;;) {
    Token t = lx.next();
    if (t.kind == T::End || t.kind == T::Bad) return;
    f(t);
  }
}

}  // namespace

// Edits function tokens only, so the same word inside a text or as a plain name is left alone.
// "SUM(FILTER(A1:A3,B1:B3))" becomes "SUM(_xlfn._xlws.FILTER(A1:A3,B1:B3))". Names in neither list
// keep the spelling they had.
std::string prefixNewFunctions(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
    // Tested on the source text in any letter case. It also keeps a second pass over the result
    // from adding a second prefix.
    if (str::HasPrefix(str::ToUpperASCII(written), "_XL")) return;  // as the user wrote it
    const char* prefix = nullptr;
    if (listed(std::begin(kNewFunctions), std::end(kNewFunctions), t.text)) prefix = "_xlfn.";
    if (listed(std::begin(kWorksheetFunctions), std::end(kWorksheetFunctions), t.text)) {
      prefix = "_xlfn._xlws.";
    }
    if (prefix == nullptr) return;
    out.append(formula.substr(at, t.begin - at));
    out += prefix;
    // The name has matched a list entry exactly, so what is written here is the upper-case
    // spelling, whatever the user typed.
    out += t.text;
    at = t.end;
  });
  out.append(formula.substr(at));
  return out;
}

// The reverse of prefixNewFunctions, but not tied to its lists: a prefix is dropped from whatever
// function name carries it. The rest of the name keeps its letter case.
std::string withoutFunctionPrefixes(std::string_view formula) {
  std::string out;
  size_t at = 0;
  eachToken(formula, [&](const Token& t) {
    if (t.kind != T::Func) return;
    std::string_view written = formula.substr(t.begin, t.end - t.begin);
    // Both prefixes are six characters long, so each round cuts six and looks again:
    // "_xlfn._xlws.SORT" gives 6, then 12, and "SORT" is left. A cut follows only a full match, so
    // it can't run past the name.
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
    // Resuming just after the prefixes leaves them out, and the name itself is copied with the
    // next stretch of text.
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
  // Loads the first token, since each parsing method expects tok_ to be the next token not yet
  // consumed.
  SyntaxCheck(std::string_view s, const WorkbookNames& names) : s_(s), lx_(s, true), names_(names) {
    advance();
  }

  // One expression must use up the whole text. A token left over is an error, and a surplus ")" as
  // in "A1)" gets a message of its own. The first error found is the one returned.
  Error run() {
    if (tok_.kind == T::End) return i18n::E("公式是空的");
    NORVEL_RETURN_IF_ERROR(expr(0));
    if (tok_.kind == T::RParen) return i18n::E("多了一个右括号 )");
    if (tok_.kind != T::End) return unexpected();
    return Error();
  }

 private:
  // The only place where tokens move on. prev_ must be saved before tok_ is overwritten, as the
  // checks for intersections, missing operands and unquoted sheet names look back at it. In "My
  // Big Sheet!A1" the start of the run stays at "My" when "Big" is read.
  void advance() {
    prev_ = tok_;
    tok_ = lx_.next();
    // Where a run of names standing one after the other begins.
    if (tok_.kind == T::Name && !(prev_.kind == T::Name && tok_.space)) wordsFrom_ = tok_.begin;
  }

  // A name that reads as a cell past the sheet's last column or row (XFE1,
  // A1048577): spreadsheets take it for neither a cell nor a name, unless
  // the workbook defines that name.
  Error beyondSheet() const {
    // Works on the source text, so numbers, booleans and error values can be passed in too: they
    // don't have the shape of a cell and come back without an error.
    std::string_view t = s_.substr(tok_.begin, tok_.end - tok_.begin);
    size_t bang = t.rfind('!');
    if (bang != std::string_view::npos) t.remove_prefix(bang + 1);
    size_t i = t.size() > 0 && t[0] == '$' ? 1 : 0, from = i;
    long long col = 0;
    for (; i < t.size() && std::isalpha(static_cast<unsigned char>(t[i])); i++) {
      // Column letters are digits in base 26 with A as 1: XFD is 24*676 + 6*26 + 4 = 16384, and
      // XFE is one more.
      col = col * 26 + (std::toupper(static_cast<unsigned char>(t[i])) - 'A' + 1);
    }
    size_t letters = i - from;
    if (i < t.size() && t[i] == '$') i++;
    size_t digits = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
    // Only one to three letters followed by digits up to the end of the text, with no leading
    // zero, read as a cell. "ABCD1", "A01" and "A1_x" are ordinary names and pass.
    if (letters == 0 || letters > 3 || digits == i || i != t.size() || t[digits] == '0') {
      return Error();
    }
    // The length is tested first, so std::stoi sees at most seven digits and can't overflow. Eight
    // digits without a leading zero are past the last row anyway.
    bool rowInside = i - digits <= 7 && std::stoi(std::string(t.substr(digits))) <= kMaxRows;
    if ((col <= kMaxColumns && rowInside) || definedName(t)) return Error();
    return i18n::E("{cell} 超出了工作表的范围（最后一格是 XFD1048576）", {"cell", str::Quote(t)});
  }

  // A name followed, after a blank, by "Sheet!A1" or "1!A1": the words of
  // a sheet name with blanks, which must stand in single quotes.
  Error unquotedSheet() const {
    // Looks at the border between two tokens, so it must run when the name has just been consumed
    // and tok_ is what follows it.
    if (prev_.kind != T::Name || !tok_.space) return Error();
    size_t bang;
    if (tok_.kind == T::Ref && tok_.hasSheet && s_[tok_.begin] != '\'') {
      bang = tok_.refBegin - 1;
    } else if (tok_.kind == T::Num && tok_.end < s_.size() && s_[tok_.end] == '!') {
      // A sheet name may end in a number. In "Sales 2024!A1" the tokens are the name "Sales" and
      // the number 2024 with "!" right behind it, and the message suggests 'Sales 2024'!A1.
      bang = tok_.end;
    } else {
      return Error();
    }
    // Gathers the reference after the "!" only to show it in the suggested spelling. It ends at
    // the first character that isn't a letter, a digit, "$" or ":".
    size_t rest = bang + 1;
    while (rest < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[rest])) ||
                                s_[rest] == '$' || s_[rest] == ':'))
      rest++;
    std::string sheet(s_.substr(wordsFrom_, bang - wordsFrom_));
    std::string quoted = "'" + sheet + "'" + std::string(s_.substr(bang, rest - bang));
    return i18n::E("工作表名 {sheet} 含有空格，要用单引号括起来，例如 {ref}",
                   {"sheet", str::Quote(sheet), "ref", quoted});
  }

  // The names of a workbook that a formula may use as it would a cell or a
  // function.
  bool definedName(std::string_view name) const {
    // Without a list no name counts as defined. The entries are compared with the upper-cased
    // name, so they have to be stored in upper case.
    if (names_.defined == nullptr) return false;
    std::string up = utf8::ToUpper(name);
    return std::find(names_.defined->begin(), names_.defined->end(), up) != names_.defined->end();
  }

  // A function no spreadsheet knows, or one called with fewer arguments
  // than it needs.
  Error unknownFunction(const Token& fn) const {
    std::string_view written = s_.substr(fn.begin, fn.end - fn.begin);
    // Some names can't be judged by the lists: a workbook with macros may bring its own functions,
    // and a defined name holding a LAMBDA is called like one. These pass, as do names with a file
    // format prefix.
    if (names_.macros || str::HasPrefix(fn.text, "_XL") || definedName(written)) return Error();
    if (listed(std::begin(kNewFunctions), std::end(kNewFunctions), fn.text) ||
        listed(std::begin(kWorksheetFunctions), std::end(kWorksheetFunctions), fn.text) ||
        listed(std::begin(kOtherFunctions), std::end(kOtherFunctions), fn.text))
      return Error();
    return i18n::E("没有 {name} 这个函数", {"name", str::Quote(written)});
  }

  // The minimum comes from the function table when it has the name. Otherwise it is zero for the
  // names in kNoArguments and one for the rest. given counts empty arguments as well.
  Error tooFewArguments(const Token& fn, int given) const {
    const calc::Function* known = calc::findFunction(fn.text);
    int least = 1;
    if (known != nullptr) {
      least = known->minArgs;
    } else if (listed(std::begin(kNoArguments), std::end(kNoArguments), fn.text)) {
      least = 0;
    }
    if (given >= least) return Error();
    std::string_view written = s_.substr(fn.begin, fn.end - fn.begin);
    return i18n::E("{name} 的参数太少（至少要 {n} 个）", {"name", str::Quote(written), "n", least});
  }

  Error longText() const {
    // The limit is in UTF-16 units, so an emoji counts as two. A text of exactly the limit passes,
    // and the message quotes only its first 20 characters.
    size_t n = calc::utf16Length(tok_.text);
    if (n <= kMaxFormulaTextChars) return Error();
    std::string start(utf8::PrefixRunes(tok_.text, 20));
    return i18n::E("公式里的文本最多 {max} 个字符，{text} 有 {n} 个",
                   {"max", kMaxFormulaTextChars, "text", str::Quote(start + "…"), "n", n});
  }

  // Callers deal with the end of the formula first, so there is text left to quote. An unreadable
  // token that starts with a quotation mark is a text never closed, which gets a clearer message.
  Error unexpected() {
    if (tok_.kind == T::Bad && tok_.begin < s_.size() && s_[tok_.begin] == '"') {
      return i18n::E("文本缺少结尾的引号 \"");
    }
    std::string at(utf8::PrefixRunes(s_.substr(tok_.begin), 20));
    return i18n::E("无法理解 {text} 这一处", {"text", str::Quote(at)});
  }

  // Consumes one operand with its leading signs and whatever is attached behind it, leaving tok_
  // on the token after. depth grows by one for each parenthesis or argument list entered, which
  // bounds the recursion on input such as thousands of "(".
  Error operand(int depth) {
    if (depth > kMaxNesting) return i18n::E("公式嵌套太深");
    while (tok_.kind == T::Op && (tok_.text == "+" || tok_.text == "-")) advance();
    switch (tok_.kind) {
      case T::Str:
        NORVEL_RETURN_IF_ERROR(longText());
        advance();
        break;
      case T::Num:
      case T::Bool:
      case T::Err:
      case T::Name:
        NORVEL_RETURN_IF_ERROR(beyondSheet());
        advance();
        break;
      case T::Ref:
        advance();
        break;
      case T::LParen: {
        advance();
        // A list in parentheses is the union of references.
        for (;;) {
          // Each item needs an expression, so "()" is an error here, while the empty argument list
          // of a call is not.
          NORVEL_RETURN_IF_ERROR(expr(depth + 1));
          if (tok_.kind != T::Comma) break;
          advance();
        }
        if (tok_.kind != T::RParen) return closing();
        advance();
        break;
      }
      case T::Func: {
        // Copied because advance() overwrites tok_, and the name is needed again once the
        // arguments have been counted.
        Token fn = tok_;
        NORVEL_RETURN_IF_ERROR(unknownFunction(fn));
        advance();
        advance();  // "("
        int given = 0;
        if (tok_.kind != T::RParen) {
          for (;;) {
            // Counts places, not values: "IF(A1,,2)" gives 3 and "IF(A1,)" gives 2, since an
            // argument may be left empty. Only "IF()" stays at 0, as the loop isn't entered.
            given++;
            // Caught before expr(), which would report "SUM(" as lacking an operand after "(" and
            // not as lacking its closing parenthesis.
            if (tok_.kind == T::End) return closing();
            if (tok_.kind != T::Comma && tok_.kind != T::RParen) {
              NORVEL_RETURN_IF_ERROR(expr(depth + 1));
            }
            if (tok_.kind != T::Comma) break;
            advance();
          }
        }
        if (tok_.kind != T::RParen) return closing();
        NORVEL_RETURN_IF_ERROR(tooFewArguments(fn, given));
        advance();
        break;
      }
      case T::End:
        // After an operator or "(" the missing thing is an operand: "A1+" names the "+".
        // Elsewhere, as after the comma in "(A1,", the open parenthesis is reported.
        if (prev_.kind == T::Op || prev_.kind == T::LParen) {
          std::string op = prev_.kind == T::LParen ? "(" : prev_.text;
          return i18n::E("{op} 后面缺少运算对象", {"op", str::Quote(op)});
        }
        return closing();
      default: return unexpected();
    }
    // Postfix percent signs, and references met by intersection.
    for (;;) {
      // Must come before the intersection test, which would otherwise accept "My Sheet!A1" as the
      // name My meeting a cell of Sheet.
      NORVEL_RETURN_IF_ERROR(unquotedSheet());
      if (tok_.kind == T::Op && tok_.text == "%") {
        advance();
      } else if ((tok_.kind == T::Ref || tok_.kind == T::Name) && tok_.space &&
                 (prev_.kind == T::Ref || prev_.kind == T::Name || prev_.kind == T::RParen)) {
        // A blank between two references is itself the operator, as in "A1:B3 B2:C4", so the
        // second one is consumed here and not in expr().
        advance();
      } else {
        return Error();
      }
    }
  }

  // For places where only ")" may follow: the end of the formula means it is missing, and another
  // token is reported as unexpected.
  Error closing() {
    if (tok_.kind == T::End) return i18n::E("缺少右括号 )");
    return unexpected();
  }

  // Operands joined by operators, read in a flat loop. Precedence doesn't matter because nothing
  // is computed, and a long chain such as "1+2*3" adds no depth. The percent sign is left out as
  // it takes no operand after it; operand() consumes it.
  Error expr(int depth) {
    NORVEL_RETURN_IF_ERROR(operand(depth));
    while (tok_.kind == T::Op && tok_.text != "%") {
      advance();
      NORVEL_RETURN_IF_ERROR(operand(depth));
    }
    return Error();
  }

  // A view, not a copy: the formula must outlive the checker, and token positions are offsets into
  // it.
  std::string_view s_;
  Lexer lx_;
  // The struct is copied, but defined is a pointer, so the list of names must stay alive during
  // the check.
  WorkbookNames names_;
  Token tok_, prev_;
  // Means something only while prev_ is a name; unquotedSheet() tests that before using it.
  size_t wordsFrom_ = 0;
};

}  // namespace

// An Error without a message means the formula passed.
Error checkFormulaSyntax(std::string_view formula, const WorkbookNames& names) {
  // Before any token is read: a formula of megabytes costs one count.
  if (formula.size() > kMaxFormulaChars) {
    // UTF-8 never takes fewer bytes than UTF-16 takes units ("é" 2 to 1, "中" 3 to 1, an emoji 4 to
    // 2), so a formula within the limit in bytes needs no count. One over it in bytes may still
    // fit, which this count decides.
    size_t n = calc::utf16Length(formula);
    if (n > kMaxFormulaChars) {
      return i18n::E("公式最多 {max} 个字符，这个有 {n} 个", {"max", kMaxFormulaChars, "n", n});
    }
  }
  return SyntaxCheck(formula, names).run();
}

}  // namespace norvel::office
