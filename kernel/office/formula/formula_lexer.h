// The formula lexer: numbers, texts, booleans, error values, A1 references
// (with sheets, 3-D sheet spans, whole rows and columns), function names,
// operators and punctuation. Leniently it also passes names, structured
// references and array constants, for checking and rewriting formulas the
// evaluator does not compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvel::office::calc {

enum class T : uint8_t {
  End,
  Num,
  Str,
  Bool,
  Err,
  Ref,
  Func,
  Op,
  LParen,
  RParen,
  Comma,
  Name,  // lenient lexing: a defined name, a structured reference, an array
  Bad,
};

struct RefPart {
  int col = 0, row = 0;  // 0 when absent (whole rows / columns)
  bool absCol = false, absRow = false;
};

struct Token {
  T kind = T::End;
  size_t begin = 0, end = 0;
  std::string text;    // strings, function names, operators, errors, sheet name
  std::string sheet2;  // last sheet of a 3-D reference
  double num = 0;
  bool space = false;  // blanks came before it
  bool hasSheet = false;
  size_t refBegin = 0;  // where the reference proper starts (after "Sheet!")
  RefPart a, b;
  bool area = false;  // a:b
  bool cols = false;  // whole columns
  bool rows = false;  // whole rows
};

constexpr int kMaxNesting = 100;

class Lexer {
 public:
  // lenient: names, structured references, array constants and the range
  // operator between any operands are tokens too.
  explicit Lexer(std::string_view s, bool lenient = false) : s_(s), lenient_(lenient) {}

  Token next();
  size_t pos() const { return i_; }

 private:
  Token restOfName(Token t, bool colon);
  bool skipGroup(char close);
  Token bad(Token t);
  bool part(RefPart& p, bool wantCol, bool wantRow);
  bool endsRef() const;
  bool lexRef(Token& t);
  bool finishRef(Token& t);

  std::string_view s_;
  size_t i_ = 0;
  bool lenient_ = false;
};

}  // namespace norvel::office::calc
