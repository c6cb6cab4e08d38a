/*
 * Runs compiled formulas on a stack machine and gives back the value of a cell or of a formula
 * text. compute() and evaluate() compile a text and hand a first Frame to run(), which steps
 * through its instructions until a Ref meets a formula cell that still needs computing; that cell
 * gets a frame on top, and the reader resumes once it is done. Results and failures stay in memo
 * across calls, while the work count restarts with each. Limits and circular references end a run
 * as an Error, whereas spreadsheet errors such as #DIV/0! travel on as values.
 */
#include "office/formula/formula_machine.h"

#include <algorithm>
#include <cmath>

#include "office/formula/formula.h"
#include "office/formula/formula_functions.h"

namespace norvel::office {

namespace calc {

// One text can compile to different instructions as an array formula, so the "{" prefix keeps the
// two programs under separate keys. A text that fails to compile is not kept and is parsed again
// the next time.
Result<std::shared_ptr<Program>> Machine::compile(const std::string& text, bool array) {
  std::string key = array ? "{" + text : text;
  auto it = programs.find(key);
  if (it != programs.end()) return it->second;
  auto prog = compileFormula(text, array);
  if (!prog.ok()) return prog.error();
  auto sp = std::make_shared<Program>(std::move(*prog));
  // Past 100000 texts a program is still returned but no longer kept, which bounds the table.
  if (programs.size() < 100000) programs[key] = sp;
  return sp;
}

V scalar(Machine& im, const V& v) {
  if (v.k == V::Ref) {
    const Area& a = v.r;
    // valueAt takes a computed cell's value from the memo, so the cell must be finished by now;
    // run() sees to that when it executes the Ref.
    if (a.single()) return im.valueAt(a.sheet, a.c1, a.r1);
    if (a.threeD()) return V::err("#VALUE!");
    // In row 5, A1:A10 gives A5; in row 12 neither test holds and the result is #VALUE!.
    if (a.c1 == a.c2 && im.curRow >= a.r1 && im.curRow <= a.r2) {
      return im.valueAt(a.sheet, a.c1, im.curRow);
    }
    if (a.r1 == a.r2 && im.curCol >= a.c1 && im.curCol <= a.c2) {
      return im.valueAt(a.sheet, im.curCol, a.r1);
    }
    return V::err("#VALUE!");
  }
  if (v.k == V::Arr) return v.a->v.empty() ? V() : v.a->v[0];
  if (v.k == V::Missing) return V();
  return v;
}

V Machine::binary(uint8_t op, const V& a0, const V& b0) {
  V a = scalar(*this, a0), b = scalar(*this, b0);
  // The comparisons must stay the highest values among the operators that get here, since this one
  // test picks them out. With errors on both sides the left one is returned.
  if (op >= Eq) {
    if (a.k == V::Err) return a;
    if (b.k == V::Err) return b;
    int c = compareValues(a, b);
    bool r = op == Eq   ? c == 0
             : op == Ne ? c != 0
             : op == Lt ? c < 0
             : op == Le ? c <= 0
             : op == Gt ? c > 0
                        : c >= 0;
    return V::boolean(r);
  }
  if (op == Cat) {
    if (a.k == V::Err) return a;
    if (b.k == V::Err) return b;
    return joinedText(toText(a) + toText(b));
  }
  double x, y;
  V err;
  if (!toNumber(a, date1904(), &x, &err)) return err;
  if (!toNumber(b, date1904(), &y, &err)) return err;
  switch (op) {
    case Add:
      return numberResult(x + y);
    case Sub:
      return numberResult(x - y);
    case Mul:
      return numberResult(x * y);
    case Div:
      if (y == 0) return V::err("#DIV/0!");
      return numberResult(x / y);
    case Pow:
      // std::pow would give 1 for 0^0 and infinity for 0^-1, so both are caught first.
      if (x == 0 && y == 0) return V::err("#NUM!");
      if (x == 0 && y < 0) return V::err("#DIV/0!");
      return numberResult(std::pow(x, y));
    default:
      return V::err("#VALUE!");
  }
}

namespace {

// The intersection of two references on one sheet.
V intersect(const V& a, const V& b) {
  if (a.k == V::Err) return a;
  if (b.k == V::Err) return b;
  if (a.k != V::Ref || b.k != V::Ref || a.r.threeD() || b.r.threeD() || a.r.sheet != b.r.sheet) {
    return V::err("#VALUE!");
  }
  // The later start and the earlier end on each axis: A1:C3 with B2:D4 gives B2:C3. If a start
  // passes its end, the areas do not meet.
  Area x{a.r.sheet, std::max(a.r.c1, b.r.c1), std::max(a.r.r1, b.r.r1), std::min(a.r.c2, b.r.c2),
         std::min(a.r.r2, b.r.r2)};
  if (x.c1 > x.c2 || x.r1 > x.r2) return V::err("#NULL!");
  return V::ref(x);
}

}  // namespace

V Machine::elementwise(uint8_t op, const V& a0, const V& b0) {
  if (a0.k == V::Err) return a0;
  if (b0.k == V::Err) return b0;
  auto a = asArray(a0), b = asArray(b0);
  // A length of 1 yields to the other, otherwise the longer counts: 3x1 with 1x4 makes 3x4, and 2
  // rows with 3 make 3.
  auto size = [](int x, int y) { return x == 1 ? y : y == 1 ? x : std::max(x, y); };
  int rows = size(a->rows, b->rows), cols = size(a->cols, b->cols);
  // Small inputs can multiply into a large result, 1000x1 with 1x1000 making a million cells, so
  // the size is checked in a wide type before memory is reserved.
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

V Machine::unaryEach(bool percent, const V& a0) {
  auto a = asArray(a0);
  auto out = std::make_shared<ArrayValue>();
  out->rows = a->rows;
  out->cols = a->cols;
  for (const V& x : a->v) {
    double d;
    V err;
    // An element that does not convert becomes an error in its own place and the others still get
    // their results.
    out->v.push_back(toNumber(x, date1904(), &d, &err) ? V::num(percent ? d / 100 : -d) : err);
  }
  V v;
  v.k = V::Arr;
  v.a = std::move(out);
  return v;
}

V Machine::call(const Function& fn, std::vector<V>& args) {
  // Only the plain aggregates read the sheets of a 3-D reference.
  if ((fn.flags & kThreeD) == 0) {
    for (const auto& a : args) {
      if (a.k == V::Ref && a.r.threeD()) return V::err("#VALUE!");
    }
  }
  // Fail ends the whole run, unlike an error value, which the formula itself could still replace
  // through IfError.
  if (fn.run == nullptr) throw Fail{"function not supported"};
  Call c{*this, args};
  return fn.run(c);
}

// An explicit stack of frames stands in for recursion, so a long chain of cells uses heap memory
// and is bounded by maxDepth rather than by the thread's stack.
Result<CellValue> Machine::run(Frame first) {
  std::vector<Frame> frames;
  frames.push_back(std::move(first));
  // Marks the cells of all waiting frames, as none of them can finish without the one that failed;
  // a later compute() then answers from the memo. The circular case is recognized by its message
  // text, so that text must reach here unchanged.
  auto failAll = [&](const std::string& why) -> Error {
    bool circular = why == circularReference().Message();
    for (const auto& f : frames) {
      if (!f.top) memo[f.key].state = circular ? Memo::Circular : Memo::Failed;
    }
    return circular ? circularReference() : Error::New(why);
  };
  try {
    while (!frames.empty()) {
      Frame& f = frames.back();
      // Set again at each step because the frame on top may have changed, and scalar() intersects
      // with the row and column of the running formula.
      curCol = f.col;
      curRow = f.row;
      if (++work > maxWork) return failAll("work budget exhausted");
      if (f.pc >= f.prog->code.size()) {
        if (f.st.size() != 1) return failAll("formula left no single value");
        // The result may still be a reference or an array; a stored cell holds one value, so it is
        // reduced here.
        V v = scalar(*this, f.st.back());
        CellValue out = toCell(v);
        if (f.top) {
          frames.pop_back();
          if (frames.empty()) return out;
          continue;
        }
        // The result goes into the memo before the frame is popped, as the reader below repeats
        // its Ref and looks for Done there.
        Memo& m = memo[f.key];
        m.state = Memo::Done;
        m.value = out;
        frames.pop_back();
        if (frames.empty()) return out;
        continue;
      }
      const Instr& in = f.prog->code[f.pc];
      switch (in.op) {
        case Op::Num:
          f.st.push_back(V::num(in.num));
          break;
        case Op::Bool:
          f.st.push_back(V::boolean(in.num != 0));
          break;
        case Op::Str:
          f.st.push_back(V::str(f.prog->strs[in.a]));
          break;
        case Op::Err:
          f.st.push_back(V::err(f.prog->strs[in.a]));
          break;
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
            // An unknown sheet is an error value in the formula, not a failure of the run.
            if (!idx.ok() || *idx < 0 || !idx2.ok() || *idx2 < 0) {
              f.st.push_back(V::err("#REF!"));
              break;
            }
            // The two sheets may be named in either order. last stays -1 for a reference to a
            // single sheet.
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
            cells.each(rs.c1, f.curRow, rs.c2, rs.r2, [&](int64_t i, int col, int row) {
              // Cells left of the cursor in its row were handled before the wait. This relies on
              // the cells being visited row by row.
              if (row == f.curRow && col < f.curCol) return true;
              if (++work > maxWork) {
                failure = "work budget exhausted";
                return false;
              }
              const SheetCells::Cell& c = cells.at(i);
              uint64_t key = cellKey(at, col, row);
              // Constants and formulas whose stored value may be used need no frame.
              if (!computes(c, key)) return true;
              auto m = memo.find(key);
              if (m != memo.end()) {
                if (m->second.state == Memo::Done) return true;
                // A cell still marked Running is taken as a cycle: with A1 reading B1 and B1
                // reading A1, the scan for B1 finds A1 Running.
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
              // The cursor stays on this cell rather than after it; on resuming, the scan meets it
              // again, finds it Done and goes on.
              f.curRow = row;
              f.curCol = col;
              dep.key = key;
              dep.sheet = at;
              dep.col = col;
              dep.row = row;
              dep.prog = *prog;
              memo[key].state = Memo::Running;
              waiting = true;
              return false;
            });
            // This sheet is finished, so the next one of a 3-D reference starts again at the
            // area's top left corner.
            if (!waiting && failure.empty()) {
              f.curSheet++;
              f.curRow = rs.r1;
              f.curCol = rs.c1;
            }
          }
          if (!failure.empty()) return failAll(failure);
          if (waiting) {
            // pc has not moved, so the same Ref runs again when the new frame is done.
            if (frames.size() >= maxDepth) return failAll("formula chain too deep");
            frames.push_back(std::move(dep));
            continue;  // f may be invalid now
          }
          // Cleared so that the frame's next Ref starts a scan of its own. What is pushed is the
          // area, not its values; operators and functions read the cells later.
          f.scanning = false;
          f.st.push_back(V::ref({sheet, rs.c1, rs.r1, rs.c2, rs.r2, last}));
          break;
        }
        case Op::Neg:
        case Op::Pct: {
          bool pct = in.op == Op::Pct;
          if (in.arr && isMany(f.st.back())) {
            V a = unaryEach(pct, f.st.back());
            f.st.back() = std::move(a);
            break;
          }
          V a = scalar(*this, f.st.back());
          f.st.pop_back();
          double x;
          V err;
          f.st.push_back(toNumber(a, date1904(), &x, &err) ? V::num(pct ? x / 100 : -x) : err);
          break;
        }
        case Op::Bin: {
          // The right operand was pushed last and comes off first.
          V b = std::move(f.st.back());
          f.st.pop_back();
          V a = std::move(f.st.back());
          f.st.pop_back();
          // The intersection needs the references themselves, so it is handled before the operands
          // are reduced to values.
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
          // The last argc values are the arguments, already in the order they were written.
          std::vector<V> args(f.st.end() - in.argc, f.st.end());
          f.st.resize(f.st.size() - static_cast<size_t>(in.argc));
          f.st.push_back(call(*in.fn, args));
          break;
        }
        case Op::IfJump: {
          V c = scalar(*this, f.st.back());
          f.st.pop_back();
          bool b;
          V err;
          // An error in the condition becomes the result and jumps to b, past both branches. False
          // jumps to a, the else branch, and true falls through. The Refs of a skipped branch
          // never run, so that branch does not cause its cells to be computed.
          if (!toBool(c, &b, &err)) {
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
        case Op::Jump:
          f.pc = in.a;
          continue;
        case Op::IfError:
        case Op::IfNa: {
          V v = scalar(*this, f.st.back());
          f.st.pop_back();
          // A value to keep jumps over the fallback; otherwise it is dropped and the fallback runs
          // next. IfNa keeps #DIV/0!, for instance, and replaces #N/A alone.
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
    // frames is declared outside the try, so the waiting cells can still be marked here.
    return failAll(fail.why);
  }
  return Error::New("nothing computed");
}

}  // namespace calc

struct Evaluator::Impl : calc::Machine {
  using Machine::Machine;
};

using calc::cellKey;
using calc::Frame;
using calc::Memo;

Evaluator::Evaluator(Workbook& wb, bool recompute) : impl_(std::make_unique<Impl>(wb, recompute)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Evaluator::~Evaluator() = default;

// Call this before the cell is computed, as an existing memo entry is still used. Cells that read
// this one and store values need marks of their own.
void Evaluator::markStale(int sheet, int col, int row) {
  impl_->stale.insert(cellKey(sheet, col, row));
}

void Evaluator::setLimits(size_t depth, size_t work) {
  impl_->maxDepth = depth;
  impl_->maxWork = work;
}

// Runs the cell's own formula even if it stores a value; stored values serve for the cells it
// reads, as computes() decides.
Result<CellValue> Evaluator::compute(int sheet, int col, int row) {
  Impl& im = *impl_;
  im.work = 0;
  uint64_t key = cellKey(sheet, col, row);
  auto m = im.memo.find(key);
  if (m != im.memo.end()) {
    if (m->second.state == Memo::Done) return m->second.value;
    if (m->second.state == Memo::Circular) return circularReference();
    return Error::New("the cell cannot be computed");
  }
  NORVEL_ASSIGN_OR_RETURN(const SheetCells* sc, im.cellsOf(sheet));
  int64_t i = sc->find(col, row);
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
  // Must be set before run(), so that a formula reaching back to its own cell is found to be
  // circular.
  im.memo[key].state = Memo::Running;
  return im.run(std::move(f));
}

// The position supplies the sheet for references without one and the row and column for
// intersection. The text gets no memo entry, so reading the cell at that position is not in itself
// a cycle.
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
