/*
 * Turns a formula's text into a Program in a single pass, by recursive descent with one token of
 * lookahead. Each precedence level is a method that parses its operands through the next tighter
 * level and emits the operator after them, so the code comes out in the order a stack machine runs
 * it. Texts and references go into side tables that instructions address by index. Functions with
 * branches become jumps whose targets are filled in once the code they skip has been emitted.
 */
#include "office/formula/formula_parser.h"

#include <algorithm>

#include "office/formula/formula_functions.h"
#include "office/formula/formula_lexer.h"
#include "office/xlsx/cellref.h"

namespace norvel::office::calc {

namespace {

class Parser {
 public:
  // array: an array formula, whose operators work on whole ranges.
  Parser(std::string_view s, bool array) : lx_(s), array_(array) { advance(); }

  // Good for one call, since the program is moved out. Text left after a full expression is an
  // error, as in "1 2".
  Result<Program> parse() {
    if (Error e = expr()) return e;
    if (tok_.kind != T::End) return Error::New("unexpected text in formula");
    return std::move(p_);
  }

 private:
  void advance() { tok_ = lx_.next(); }
  bool isOp(std::string_view o) const { return tok_.kind == T::Op && tok_.text == o; }
  void emit(Instr i) { p_.code.push_back(i); }
  // Whether an operator works on whole ranges is fixed here, by where it stands: in an array
  // formula or inside the arguments of a function that takes arrays.
  void emitOp(Op op, uint8_t bin = 0) {
    Instr i{op, bin};
    i.arr = array_ || arrayArgs_ > 0;
    emit(i);
  }

  // Nested parentheses and arguments come back through here, so the count bounds the recursion. It
  // is not restored after an error, which ends the parse anyway.
  Error expr() {
    if (++depth_ > kMaxNesting) return Error::New("formula nested too deeply");
    Error e = comparison();
    depth_--;
    return e;
  }

  // The loosest level. Looping rather than recursing groups equal operators from the left, here
  // and in the levels below: 1-2-3 is (1-2)-3.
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

  // Signs bind tighter than ^ and powers group from the left, so -2^2 is 4 and 2^3^2 is 64.
  Error power() {
    NORVEL_RETURN_IF_ERROR(unary());
    while (isOp("^")) {
      advance();
      NORVEL_RETURN_IF_ERROR(unary());
      emitOp(Op::Bin, Pow);
    }
    return Error();
  }

  Error unary() {
    int negs = 0, guard = 0;
    while (isOp("-") || isOp("+")) {
      if (isOp("-")) negs++;
      advance();
      // Signs are read in a loop without recursion, so they need a limit of their own.
      if (++guard > 1000) return Error::New("formula too long");
    }
    NORVEL_RETURN_IF_ERROR(percent());
    // An odd run of minus signs equals one. Plus signs emit nothing and leave the value as it is.
    if (negs % 2 == 1) emitOp(Op::Neg);
    if (negs > 0 && negs % 2 == 0) {
      // Two minus signs still turn the value into a number.
      emitOp(Op::Neg);
      emitOp(Op::Neg);
    }
    return Error();
  }

  Error percent() {
    NORVEL_RETURN_IF_ERROR(intersection());
    // Each sign divides by 100 again, so 50%% is 0.005.
    while (isOp("%")) {
      advance();
      emitOp(Op::Pct);
    }
    return Error();
  }

  // A blank between two references is the intersection operator.
  Error intersection() {
    // Noted before primary() consumes the token; a blank after something other than a reference
    // does not intersect.
    bool ref = tok_.kind == T::Ref;
    NORVEL_RETURN_IF_ERROR(primary());
    while (ref && tok_.kind == T::Ref && tok_.space) {
      NORVEL_RETURN_IF_ERROR(primary());
      emit({Op::Bin, Isect});
    }
    return Error();
  }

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
        // The instruction holds the index the text is about to get, so it must be read before
        // push_back.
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
        if (tok_.cols) {
          r.c1 = std::min(tok_.a.col, tok_.b.col), r.c2 = std::max(tok_.a.col, tok_.b.col);
          // Whole columns get the full span of rows, and whole rows the full span of columns, so
          // the machine sees plain rectangles.
          r.r1 = 1, r.r2 = kMaxRows;
        } else if (tok_.rows) {
          r.r1 = std::min(tok_.a.row, tok_.b.row), r.r2 = std::max(tok_.a.row, tok_.b.row);
          r.c1 = 1, r.c2 = kMaxColumns;
        } else {
          // The corners may be written in either order: B5:A1 becomes columns 1 to 2 and rows 1 to
          // 5. The machine's scan needs the smaller one first.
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
      case T::LParen: {
        advance();
        NORVEL_RETURN_IF_ERROR(expr());
        if (tok_.kind != T::RParen) return Error::New("missing )");
        advance();
        return Error();
      }
      case T::Func:
        return call();
      default:
        return Error::New("formula not understood");
    }
  }

  // One argument, or the marker of a missing one.
  Error argument() {
    if (tok_.kind == T::Comma || tok_.kind == T::RParen) {
      // An empty argument still pushes a marker, so the values on the stack match argc.
      emit({Op::Missing});
      return Error();
    }
    return expr();
  }

  Error call() {
    const Function* info = findFunction(tok_.text);
    if (info == nullptr) return Error::New("unknown function " + tok_.text);
    advance();  // name
    if (tok_.kind != T::LParen) return Error::New("missing (");
    advance();
    if (++depth_ > kMaxNesting) return Error::New("formula nested too deeply");
    int argc = 0;
    bool lazy = info->branch != Branch::None;
    bool arrays = (info->flags & kArrays) != 0;
    bool isIf = info->branch == Branch::If;
    // A counter rather than a flag, because such calls can be nested and the outer one must stay
    // in force after the inner one ends.
    if (arrays) arrayArgs_++;
    if (lazy) {
      NORVEL_RETURN_IF_ERROR(argument());
      argc = 1;
      size_t jumpAt = p_.code.size();
      // The jump goes out with its target open, as the length of the code to skip is not known
      // yet.
      emit({isIf ? Op::IfJump : info->branch == Branch::IfNa ? Op::IfNa : Op::IfError});
      std::vector<size_t> toEnd;
      if (!isIf) toEnd.push_back(jumpAt);
      if (tok_.kind == T::Comma) {
        advance();
        NORVEL_RETURN_IF_ERROR(argument());
        argc++;
      } else {
        return Error::New("IF needs a value");
      }
      if (isIf) {
        size_t j = p_.code.size();
        emit({Op::Jump});
        toEnd.push_back(j);
        // IF(A1,2,3) becomes Ref, IfJump, 2, Jump, 3 at positions 0 to 4. IfJump gets a = 4, the
        // else value, and b = 5, the end; Jump gets a = 5.
        p_.code[jumpAt].a = static_cast<uint32_t>(p_.code.size());
        if (tok_.kind == T::Comma) {
          advance();
          NORVEL_RETURN_IF_ERROR(argument());
          argc++;
        } else {
          // Without a third argument the else branch is FALSE, so both ways leave one value on the
          // stack.
          Instr f{Op::Bool};
          f.num = 0;
          emit(f);
        }
        p_.code[jumpAt].b = static_cast<uint32_t>(p_.code.size());
      }
      for (size_t j : toEnd) p_.code[j].a = static_cast<uint32_t>(p_.code.size());
      if (isIf) p_.code[toEnd[0]].a = static_cast<uint32_t>(p_.code.size());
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
    if (arrays) arrayArgs_--;
    // A negative maxArgs means there is no upper limit.
    if (argc < info->minArgs || (info->maxArgs >= 0 && argc > info->maxArgs)) {
      return Error::New(std::string("wrong number of arguments for ") + info->name);
    }
    // Branch functions are already complete as jumps and have no Call.
    if (!lazy) {
      Instr i{Op::Call};
      i.fn = info;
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

}  // namespace

Result<Program> compileFormula(std::string_view formula, bool array) {
  return Parser(formula, array).parse();
}

}  // namespace norvel::office::calc
