/*
 * Cuts a formula into tokens, one for each call of next(), with i_ as the only position that
 * moves. Blanks are skipped and noted on the token, then the first character picks the kind, and
 * what is left is tried as a reference, a number and a name, in that order. lexRef reads an
 * optional sheet prefix and then the corners through part, which moves i_ only when it succeeds.
 * Input that fits nothing becomes a Bad token that uses up the rest of the text, so a caller's
 * loop still reaches End. The text is held as a view and must outlive the lexer.
 */
#include "office/formula/formula_lexer.h"

#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "office/xlsx/cellref.h"

namespace norvel::office::calc {

namespace {

// No entry is the beginning of another, so their order does not matter to the search in next().
const char* const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"};

// Bytes from 0x80 up count as name characters, so UTF-8 letters stay whole without being decoded.
// Digits and dots count too, which is why next() tries numbers before names.
bool isIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Token Lexer::next() {
  size_t from = i_;
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
    i_++;
  Token t;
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
    for (;;) {
      // The text ran out before the closing quote.
      if (j >= s_.size()) return bad(t);
      if (s_[j] == '"') {
        // A doubled quote stands for one quote inside the text: "a""b" yields a"b.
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
      if (str::EqualFoldASCII(s_.substr(i_, n), e)) {
        i_ += n;
        t.kind = T::Err;
        // The token takes the table's spelling, so #n/a comes out as #N/A.
        t.text = e;
        t.end = i_;
        return t;
      }
    }
    return bad(t);
  }
  // An array constant, or the brackets of an external workbook. After the group the name runs on,
  // colons included, so [1]Jan:Mar!A1 is a single Name token.
  if (lenient_ && (c == '{' || c == '[')) {
    if (!skipGroup(c == '{' ? '}' : ']')) return bad(t);
    return restOfName(t, true);
  }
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
    // Takes two characters for <=, >= and <>, otherwise one.
    size_t n =
        (i_ + 1 < s_.size() && (s_[i_ + 1] == '=' || (c == '<' && s_[i_ + 1] == '>'))) ? 2 : 1;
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
  // References go before numbers and names because 1:3 starts like a number and A1 like a name.
  if (lexRef(t)) return t;
  i_ = save;
  size_t begin = t.begin;
  // A failed lexRef may have filled in a sheet or a corner already, as with Sheet1!Rate, so the
  // token starts afresh.
  t = Token();
  t.begin = begin;
  t.space = i_ > from;
  if (lenient_ && c == '\'') {
    // A name on a quoted sheet.
    size_t k = i_ + 1;
    // Stops at the closing apostrophe; a doubled one belongs to the sheet name and is stepped over
    // as a pair.
    while (k < s_.size() && !(s_[k] == '\'' && (k + 1 >= s_.size() || s_[k + 1] != '\''))) {
      k += s_[k] == '\'' ? 2 : 1;
    }
    if (k + 1 < s_.size() && s_[k + 1] == '!') {
      i_ = k + 2;
      while (i_ < s_.size() && (isIdentChar(s_[i_]) || s_[i_] == '$')) i_++;
      // Name tokens carry no text; begin and end mark their span in the formula.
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
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) k++;
      // The exponent is taken only if a digit follows, so 2E+3 is one number while in 2E the
      // number ends after the 2.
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
    size_t k = j;
    while (k < s_.size() && s_[k] == ' ') k++;
    // A name before a parenthesis is a function, blanks between them allowed. This comes before
    // the test for booleans, so TRUE() is a call and a bare TRUE a value. The parenthesis is left
    // for the next token.
    if (k < s_.size() && s_[k] == '(') {
      i_ = j;
      t.kind = T::Func;
      std::string up = str::ToUpperASCII(name);
      for (const char* p : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
        // _xlfn.XLOOKUP becomes XLOOKUP, the name the function table knows.
        if (str::HasPrefix(up, p)) up = up.substr(std::strlen(p));
      }
      t.text = up;
      t.end = i_;
      return t;
    }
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

// A name token running on over name characters, sheet marks and
// bracketed parts (a colon too after an external workbook's brackets).
Token Lexer::restOfName(Token t, bool colon) {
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
bool Lexer::skipGroup(char close) {
  char open = s_[i_];
  int depth = 0;
  bool quoted = false;
  for (; i_ < s_.size(); i_++) {
    char c = s_[i_];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    // Quotes matter only in array constants, where {"}"} must not end at the inner brace.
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

Token Lexer::bad(Token t) {
  t.kind = T::Bad;
  t.end = s_.size();
  i_ = s_.size();
  return t;
}

// Reads a column, a row or both, each with an optional $. On failure i_ stays put, but p may
// already hold the column.
bool Lexer::part(RefPart& p, bool wantCol, bool wantRow) {
  size_t j = i_;
  if (wantCol) {
    bool abs = j < s_.size() && s_[j] == '$';
    if (abs) j++;
    size_t k = j;
    while (k < s_.size() && ((s_[k] >= 'A' && s_[k] <= 'Z') || (s_[k] >= 'a' && s_[k] <= 'z'))) k++;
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
    // At most seven digits reach atoi, so the value cannot overflow an int. A leading zero is
    // refused: A01 is no cell.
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

// Keeps a reference from being cut out of something longer: LOG10( is a function and A1B a name,
// although both begin like cells.
bool Lexer::endsRef() const {
  if (i_ >= s_.size()) return true;
  char c = s_[i_];
  if (isIdentChar(c) || c == '(' || c == '!' || c == '$' || c == ':') return false;
  return true;
}

// Returns false with i_ and t possibly changed; next() puts both back.
bool Lexer::lexRef(Token& t) {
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
    t.text = std::string(cut.before);
    if (cut.found) t.sheet2 = std::string(cut.after);
    i_ = k + 2;
  } else {
    size_t k = j;
    while (k < s_.size() && isIdentChar(s_[k])) k++;
    size_t k2 = k;
    if (k > j && k < s_.size() && s_[k] == ':') {
      k2 = k + 1;
      while (k2 < s_.size() && isIdentChar(s_[k2])) k2++;
      // Without a "!" after the second name the colon belongs to an area. In A1:B2 k2 falls back
      // to k and no sheet is taken; in Jan:Mar!A1 both names are.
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
      return false;
    }
  }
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
    // The second corner did not fit, so the first is tried alone. In A1:INDEX( the colon makes
    // endsRef refuse that too.
    i_ = afterA;
    if (endsRef()) {
      // A single cell has equal corners, with area left false.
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

bool Lexer::finishRef(Token& t) {
  t.kind = T::Ref;
  t.end = i_;
  return true;
}

}  // namespace norvel::office::calc
