// Which stored formulas a change of cells may reach: the references of each
// formula read from its text, followed through the formulas they meet.
#include <algorithm>
#include <cstdint>
#include <map>

#include "office/formula/formula.h"
#include "office/formula/formula_lexer.h"

namespace norvel::office {

namespace {

using calc::Lexer;
using calc::T;
using calc::Token;

// The cells one reference reads: a block on a span of sheets.
struct Reach {
  int s1, s2, c1, r1, c2, r2;
};

enum State : uint8_t { Unseen, Open, Clear, Stale };

struct Node {
  int sheet, col, row;
  int64_t cell;  // index among its sheet's cells
  uint32_t firstRef = 0, refs = 0;
  bool unknown = false;  // its references cannot be read from its text
  State state = Unseen;
  uint32_t depth = 0;  // on the search stack, while Open
};

// The references of a formula standing on a sheet; false when some cannot
// be known from the text.
bool readReach(Workbook& wb, int sheet, std::string_view formula, std::vector<Reach>& out) {
  Lexer lx(formula, true);
  for (;;) {
    Token t = lx.next();
    switch (t.kind) {
      case T::End:
        return true;
      case T::Bad:
        return false;
      case T::Name:
        // Array constants read no cells; names and tables may read any.
        if (formula.substr(t.begin, 1) != "{") return false;
        break;
      case T::Func:
        if (t.text == "INDIRECT" || t.text == "OFFSET") return false;
        break;
      case T::Op:
        if (t.text == ":") return false;  // a range built from a function's result
        break;
      case T::Ref: {
        int s1 = sheet, s2 = sheet;
        if (t.hasSheet) {
          auto a = wb.sheetIndex(t.text);
          auto b = t.sheet2.empty() ? a : wb.sheetIndex(t.sheet2);
          if (!a.ok() || !b.ok() || *a < 0 || *b < 0) break;  // reads #REF!
          s1 = std::min(*a, *b);
          s2 = std::max(*a, *b);
        }
        Reach r{s1,
                s2,
                std::min(t.a.col, t.b.col),
                std::min(t.a.row, t.b.row),
                std::max(t.a.col, t.b.col),
                std::max(t.a.row, t.b.row)};
        if (t.cols) r.r1 = 1, r.r2 = kMaxRows;
        if (t.rows) r.c1 = 1, r.c2 = kMaxColumns;
        out.push_back(r);
        break;
      }
      default:
        break;
    }
  }
}

bool meets(const Reach& r, const CellBlock& b) {
  return b.sheet >= r.s1 && b.sheet <= r.s2 && b.c1 <= r.c2 && r.c1 <= b.c2 && b.r1 <= r.r2 &&
         r.r1 <= b.r2;
}

constexpr size_t kSearchBudget = 50000000;

}  // namespace

std::vector<FormulaCell> dependentFormulas(Workbook& wb, const std::vector<CellBlock>& changed) {
  std::vector<FormulaCell> out;
  if (changed.empty()) return out;
  size_t sheets = wb.sheetNames().size();
  std::vector<const SheetCells*> cells(sheets, nullptr);
  std::vector<Node> nodes;
  std::vector<Reach> reach;
  // Per sheet, its columns that hold formulas, each with its formula nodes
  // in row order.
  struct Column {
    int col;
    std::vector<uint32_t> nodes;
  };
  std::vector<std::vector<Column>> bySheet(sheets);
  for (size_t s = 0; s < sheets; s++) {
    auto sc = wb.cells(static_cast<int>(s));
    if (!sc.ok()) continue;  // a sheet that cannot be read is not rewritten either
    cells[s] = *sc;
    const SheetCells& c = **sc;
    std::map<int, std::vector<uint32_t>> columns;
    c.each(1, 1, kMaxColumns, kMaxRows, [&](int64_t i, int col, int row) {
      if (!c.at(i).formula) return true;
      Node n{static_cast<int>(s), col, row, i};
      n.firstRef = static_cast<uint32_t>(reach.size());
      n.unknown = !readReach(wb, n.sheet, c.str(c.at(i).ftext), reach);
      n.refs = static_cast<uint32_t>(reach.size()) - n.firstRef;
      columns[col].push_back(static_cast<uint32_t>(nodes.size()));
      nodes.push_back(n);
      return true;
    });
    for (auto& [col, list] : columns) bySheet[s].push_back({col, std::move(list)});
  }
  size_t work = 0;
  bool exhausted = false;
  // Where the walk over the formula nodes a reference reads stands.
  constexpr size_t kNone = SIZE_MAX;
  struct Cursor {
    bool started = false;
    int sheet = 0;
    size_t col = 0, pos = kNone;
  };
  auto firstColumn = [&](int sheet, int col) {
    const auto& cols = bySheet[static_cast<size_t>(sheet)];
    return static_cast<size_t>(
        std::lower_bound(cols.begin(), cols.end(), col,
                         [](const Column& c, int want) { return c.col < want; }) -
        cols.begin());
  };
  // The next formula node the reference reads, or UINT32_MAX.
  auto nextNode = [&](const Reach& r, Cursor& c) -> uint32_t {
    if (!c.started) {
      c.started = true;
      c.sheet = r.s1;
      c.col = firstColumn(r.s1, r.c1);
    }
    while (c.sheet <= r.s2) {
      const auto& cols = bySheet[static_cast<size_t>(c.sheet)];
      for (; c.col < cols.size() && cols[c.col].col <= r.c2; c.col++, c.pos = kNone) {
        if (++work > kSearchBudget) {
          exhausted = true;
          return UINT32_MAX;
        }
        const auto& list = cols[c.col].nodes;
        if (c.pos == kNone) {
          c.pos = static_cast<size_t>(
              std::lower_bound(list.begin(), list.end(), r.r1,
                               [&](uint32_t id, int want) { return nodes[id].row < want; }) -
              list.begin());
        }
        if (c.pos < list.size() && nodes[list[c.pos]].row <= r.r2) return list[c.pos++];
      }
      c.sheet++;
      if (c.sheet <= r.s2) c.col = firstColumn(c.sheet, r.c1);
    }
    return UINT32_MAX;
  };
  // A depth-first search that stops at the first stale cell a formula
  // reads. A formula that met one still on the stack (a cycle) is not
  // settled as clear until that one is: it is searched again when met
  // later.
  struct Frame {
    uint32_t node;
    uint32_t ref = 0;
    Cursor cur = {};
    uint32_t low = 0;
    bool stale = false;
  };
  std::vector<Frame> stack;
  for (uint32_t root = 0; root < nodes.size() && !exhausted; root++) {
    if (nodes[root].state != Unseen) continue;
    stack.push_back({root});
    for (bool fresh = true; !stack.empty() && !exhausted;) {
      Frame& f = stack.back();
      Node& n = nodes[f.node];
      if (fresh) {
        n.state = Open;
        n.depth = static_cast<uint32_t>(stack.size() - 1);
        f.low = n.depth;
        f.stale = n.unknown;
        for (uint32_t k = 0; k < n.refs && !f.stale; k++) {
          for (const auto& b : changed) f.stale = f.stale || meets(reach[n.firstRef + k], b);
        }
        fresh = false;
      }
      uint32_t next = UINT32_MAX;
      while (!f.stale && next == UINT32_MAX && f.ref < n.refs && !exhausted) {
        uint32_t id = nextNode(reach[n.firstRef + f.ref], f.cur);
        if (id == UINT32_MAX) {
          f.ref++;
          f.cur = Cursor();
          continue;
        }
        const Node& d = nodes[id];
        if (d.state == Stale) f.stale = true;
        if (d.state == Open) f.low = std::min(f.low, d.depth);
        if (d.state == Unseen) next = id;
      }
      if (exhausted) break;
      if (next != UINT32_MAX) {
        stack.push_back({next});
        fresh = true;
        continue;
      }
      bool stale = f.stale;
      uint32_t low = f.low;
      n.state = stale ? Stale : low >= n.depth ? Clear : Unseen;
      stack.pop_back();
      if (!stack.empty()) {
        Frame& p = stack.back();
        p.stale = p.stale || stale;
        p.low = std::min(p.low, low);
      }
    }
  }
  for (const Node& n : nodes) {
    if (!exhausted && n.state != Stale) continue;
    const SheetCells& c = *cells[static_cast<size_t>(n.sheet)];
    out.push_back({n.sheet, n.col, n.row, c.at(n.cell).cached, c.value(n.cell)});
  }
  return out;
}

}  // namespace norvel::office
