// The formula parser: a formula's tokens compiled, with Excel's operator
// precedence, into a program for the evaluator's stack machine. IF, IFERROR
// and IFNA compile to jumps, so the branch not taken is never computed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvel::office::calc {

struct Function;

enum class Op : uint8_t {
  Num,
  Str,
  Bool,
  Err,
  Missing,
  Ref,
  Neg,
  Pct,
  Bin,
  Call,
  IfJump,  // pop condition; false: jump to a; error: push it and jump to b
  Jump,
  IfError,  // pop value; not an error: push it and jump to a
  IfNa,     // pop value; not #N/A: push it and jump to a
};

enum Bin : uint8_t { Add, Sub, Mul, Div, Pow, Cat, Eq, Ne, Lt, Le, Gt, Ge, Isect };

struct RefSpec {
  std::string sheet;   // empty: the formula's own sheet
  std::string sheet2;  // the last sheet of a 3-D reference
  bool hasSheet = false;
  int c1 = 0, r1 = 0, c2 = 0, r2 = 0;
};

struct Instr {
  Op op;
  uint8_t bin = 0;   // operator code for Bin
  bool arr = false;  // Bin, Neg, Pct: ranges and arrays element by element
  const Function* fn = nullptr;
  int argc = 0;
  double num = 0;
  uint32_t a = 0, b = 0;  // jump targets; string index
  uint32_t ref = 0;       // index into refs
};

struct Program {
  std::vector<Instr> code;
  std::vector<std::string> strs;
  std::vector<RefSpec> refs;
};

// array: an array formula, whose operators work on whole ranges. Fails for
// a malformed formula and an unknown function or name.
Result<Program> compileFormula(std::string_view formula, bool array);

}  // namespace norvel::office::calc
