// The evaluator's machine: the cells' memo, the frames of formulas waiting
// on the cells they read, and the walk over stored cells. The functions and
// operators read their arguments through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "office/formula/formula_parser.h"
#include "office/formula/formula_values.h"
#include "office/xlsx/workbook.h"

namespace norvel::office::calc {

struct Function;

constexpr uint64_t cellKey(int sheet, int col, int row) {
  return (static_cast<uint64_t>(sheet) << 34) | (static_cast<uint64_t>(row) << 14) |
         static_cast<uint64_t>(col);
}

struct Memo {
  enum State : uint8_t { Running, Done, Failed, Circular } state = Running;
  CellValue value;
};

struct Frame {
  uint64_t key = 0;
  int sheet = 0, col = 0, row = 0;
  std::shared_ptr<Program> prog;
  size_t pc = 0;
  std::vector<V> st;
  // Where the scan of a reference's formula cells goes on.
  int curSheet = 0, curRow = 0, curCol = 0;
  bool scanning = false;
  bool top = false;  // an evaluate() text, not a stored cell
};

// What Evaluator runs on.
struct Machine {
  Workbook& wb;
  bool recompute;
  size_t maxDepth = 200000;
  size_t maxWork = 50000000;
  size_t work = 0;
  // The cell whose formula runs, for implicit intersection.
  int curCol = 0, curRow = 0;
  std::unordered_map<uint64_t, Memo> memo;
  std::unordered_map<std::string, std::shared_ptr<Program>> programs;
  // Formula cells computed afresh although they store a value.
  std::unordered_set<uint64_t> stale;

  Machine(Workbook& w, bool r) : wb(w), recompute(r) {}

  // Whether a stored cell's formula is computed rather than its stored
  // value read.
  bool computes(const SheetCells::Cell& c, uint64_t key) const {
    return c.formula && (recompute || !c.cached || (!stale.empty() && stale.count(key) != 0));
  }

  // Programs are kept by formula text.
  Result<std::shared_ptr<Program>> compile(const std::string& text, bool array = false);

  Result<const SheetCells*> cellsOf(int sheet) { return wb.cells(sheet); }

  // The value a reference to one stored cell reads (its formula computed).
  V cellValue(const SheetCells& sc, int64_t i, int sheet, int col, int row) {
    const SheetCells::Cell& c = sc.at(i);
    if (computes(c, cellKey(sheet, col, row))) {
      auto m = memo.find(cellKey(sheet, col, row));
      if (m != memo.end() && m->second.state == Memo::Done) return fromCell(m->second.value);
      return V::err("#VALUE!");
    }
    return fromCell(sc.value(i));
  }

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
    int last = a.threeD() ? a.sheet2 : a.sheet;
    for (int sheet = a.sheet; sheet <= last; sheet++) {
      auto sc = cellsOf(sheet);
      if (!sc.ok()) return;
      const SheetCells& cells = **sc;
      bool go = cells.each(a.c1, a.r1, a.c2, a.r2, [&](int64_t i, int col, int row) {
        if (++work > maxWork) throw Fail{"work budget exhausted"};
        return f(cellValue(cells, i, sheet, col, row), col, row);
      });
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
      out->v.push_back(v.k == V::Missing ? V() : v);
      return out;
    }
    if (v.r.threeD() || v.r.cells() > kMaxArrayCells) throw Fail{"array too large"};
    work += static_cast<size_t>(v.r.cells());
    if (work > maxWork) throw Fail{"work budget exhausted"};
    out->rows = v.r.rows();
    out->cols = v.r.cols();
    out->v.resize(static_cast<size_t>(v.r.cells()));
    eachValue(v.r, [&](const V& x, int col, int row) {
      out->v[static_cast<size_t>(row - v.r.r1) * static_cast<size_t>(out->cols) +
             static_cast<size_t>(col - v.r.c1)] = x;
      return true;
    });
    return out;
  }

  bool date1904() const { return wb.date1904(); }

  Result<CellValue> run(Frame first);
  V call(const Function& fn, std::vector<V>& args);
  V binary(uint8_t op, const V& a, const V& b);
  // An operator over ranges and arrays, element by element.
  V elementwise(uint8_t op, const V& a, const V& b);
  V unaryEach(bool percent, const V& a);
};

// A scalar from a value. A larger area where one value is wanted meets
// the formula's own row (a column of cells) or column (a row of cells), as
// spreadsheets intersect it; an array gives its first element.
V scalar(Machine& im, const V& v);

}  // namespace norvel::office::calc
