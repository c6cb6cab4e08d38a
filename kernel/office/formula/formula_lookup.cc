// Lookup: finding a key in a row or column of a table, the cell at a
// position, and choosing among arguments.
#include <cmath>

#include "office/formula/formula_functions.h"

namespace norvel::office::calc::fn {

namespace {

// Serves both directions: across searches the first row and steps down from the hit, otherwise it
// searches the first column and steps right.
V tableLookup(Call& c, bool across) {
  Machine& im = c.im;
  V key = c.value(0);
  if (key.k == V::Err) return key;
  if (c.args[1].k != V::Ref) return V::err("#VALUE!");
  const Area t = c.args[1].r;
  double colIdx;
  V err;
  if (!c.num(2, &colIdx, &err)) return err;
  bool approx = true;
  if (c.has(3)) {
    if (!toBool(c.value(3), &approx, &err)) return err;
  } else if (c.size() > 3) {
    // An argument left empty after its comma means an exact match, while one not written at all
    // keeps the approximate match.
    approx = false;
  }
  int ci = static_cast<int>(std::trunc(colIdx));
  if (ci < 1) return V::err("#VALUE!");
  if (ci > (across ? t.rows() : t.cols())) return V::err("#REF!");
  Area firstCol =
      across ? Area{t.sheet, t.c1, t.r1, t.c2, t.r1} : Area{t.sheet, t.c1, t.r1, t.c1, t.r2};
  // Rows and columns count from 1, so 0 can mean that nothing was found.
  int found = 0;
  Criterion exact;
  if (!approx) exact = Criterion::equalTo(key, c.date1904());
  im.eachValue(firstCol, [&](const V& v, int col, int row) {
    int at = across ? col : row;
    if (!approx) {
      if (exact.matches(v) && v.k != V::Empty) {
        found = at;
        return false;
      }
      return true;
    }
    if (!sameType(v, key)) return true;
    // Relies on ascending keys: the last one not above the key wins. For 25 in 10, 20, 30 the walk
    // stops at 30 and found stays on 20.
    if (compareValues(v, key) > 0) return false;
    found = at;
    return true;
  });
  if (found == 0) return V::err("#N/A");
  V r = across ? im.valueAt(t.sheet, found, t.r1 + ci - 1)
               : im.valueAt(t.sheet, t.c1 + ci - 1, found);
  return r.k == V::Empty ? V::num(0) : r;
}

}  // namespace

V vlookup(Call& c) { return tableLookup(c, false); }
V hlookup(Call& c) { return tableLookup(c, true); }

V index(Call& c) {
  if (c.args[0].k != V::Ref) {
    if (c.args[0].k == V::Err) return c.args[0];
    return V::err("#VALUE!");
  }
  const Area a = c.args[0].r;
  double rn = 0, cn = 0;
  V err;
  if (!c.num(1, &rn, &err)) return err;
  if (c.size() > 2 && !c.num(2, &cn, &err)) return err;
  int r = static_cast<int>(rn), col = static_cast<int>(cn);
  int h = a.r2 - a.r1 + 1, w = a.c2 - a.c1 + 1;
  // With one number and a single-row area, that number counts columns: INDEX(A1:E1,3) reads C1.
  if (c.size() == 2 && h == 1 && w > 1) {
    col = r;
    r = 1;
  }
  if (r < 0 || col < 0 || r > h || col > w) return V::err("#REF!");
  // Zero asks for a whole row or column, which is a single cell's width where that side is 1. Any
  // other zero throws Fail instead of giving a value.
  if (r == 0 && h == 1) r = 1;
  if (col == 0 && w == 1) col = 1;
  if (r == 0 || col == 0) throw Fail{"INDEX of a whole row or column"};
  V v = c.im.valueAt(a.sheet, a.c1 + col - 1, a.r1 + r - 1);
  return v.k == V::Empty ? V::num(0) : v;
}

V match(Call& c) {
  V key = c.value(0);
  if (key.k == V::Err) return key;
  if (c.args[1].k != V::Ref) return V::err("#N/A");
  const Area a = c.args[1].r;
  // Positions need a single row or column; a block has no one order.
  if (a.c1 != a.c2 && a.r1 != a.r2) return V::err("#N/A");
  double type = 1;
  V err;
  if (c.has(2) && !c.num(2, &type, &err)) return err;
  bool byRow = a.c1 == a.c2;
  int found = 0;
  Criterion exact = Criterion::equalTo(key, c.date1904());
  c.im.eachValue(a, [&](const V& v, int col, int row) {
    int pos = byRow ? row - a.r1 + 1 : col - a.c1 + 1;
    if (type == 0) {
      if (v.k != V::Empty && exact.matches(v)) {
        found = pos;
        return false;
      }
      return true;
    }
    if (!sameType(v, key)) return true;
    int cmp = compareValues(v, key);
    // A positive type expects ascending values and keeps the last one not above the key; a
    // negative type expects descending ones and keeps the last not below it. For 15 in 30, 20, 10
    // with type -1 the result is 2.
    if (type > 0) {
      if (cmp > 0) return false;
      found = pos;
    } else {
      if (cmp < 0) return false;
      found = pos;
    }
    return true;
  });
  if (found == 0) return V::err("#N/A");
  return V::num(found);
}

V xlookup(Call& c) {
  Machine& im = c.im;
  V key = c.value(0);
  if (key.k == V::Err) return key;
  if (c.args[1].k != V::Ref || c.args[2].k != V::Ref) return V::err("#VALUE!");
  const Area la = c.args[1].r, ra = c.args[2].r;
  if (la.c1 != la.c2 && la.r1 != la.r2) return V::err("#VALUE!");
  bool down = la.c1 == la.c2 && !(la.r1 == la.r2 && ra.r1 == ra.r2);
  int n = down ? la.rows() : la.cols();
  // The return range must be as long as the lookup range, since the position found in one is used
  // in the other.
  if ((down ? ra.rows() : ra.cols()) != n) return V::err("#VALUE!");
  double mode = 0, search = 1;
  V err;
  if (c.has(4) && !c.num(4, &mode, &err)) return err;
  if (c.has(5) && !c.num(5, &search, &err)) return err;
  if (mode != 0 && mode != -1 && mode != 1 && mode != 2) return V::err("#VALUE!");
  if (search == 0 || std::fabs(search) > 2) return V::err("#VALUE!");
  Criterion wild = Criterion::from(V::str(key.k == V::Str ? key.s : ""), c.date1904());
  wild.cmp = 0;
  int found = 0, near = 0;
  V nearV;
  // Only the sign of search is used. A negative one walks the whole range forward and lets later
  // hits overwrite earlier ones, so the last wins.
  bool last = search < 0;
  im.eachValue(la, [&](const V& v, int col, int row) {
    int at = down ? row - la.r1 + 1 : col - la.c1 + 1;
    if (!sameType(v, key)) return true;
    bool hit = mode == 2 && key.k == V::Str ? wild.matches(v) : compareValues(v, key) == 0;
    if (hit) {
      found = at;
      return last;
    }
    // Keeps the closest value on the wanted side, so the range need not be sorted. For 25 in 10,
    // 40, 20 with mode -1, near goes from 1 to 3.
    if (mode == -1 || mode == 1) {
      int cmp = compareValues(v, key);
      bool side = mode == -1 ? cmp < 0 : cmp > 0;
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
  // The near match counts only when there was no real hit anywhere, even if it came first.
  if (found == 0) found = near;
  if (found == 0) {
    if (c.has(3)) return c.args[3];
    return V::err("#N/A");
  }
  // Takes the strip of the return range at the found position: the third row of B2:D10 is B4:D4. A
  // strip of several cells goes back as a reference.
  Area hit = down ? Area{ra.sheet, ra.c1, ra.r1 + found - 1, ra.c2, ra.r1 + found - 1}
                  : Area{ra.sheet, ra.c1 + found - 1, ra.r1, ra.c1 + found - 1, ra.r2};
  if (hit.single()) {
    V v = im.valueAt(hit.sheet, hit.c1, hit.r1);
    return v.k == V::Empty ? V::num(0) : v;
  }
  return V::ref(hit);
}

V choose(Call& c) {
  double n;
  V err;
  if (!c.num(0, &n, &err)) return err;
  n = std::trunc(n);
  // Tested as a double before the cast, so a huge index is refused here. Argument 0 is the index
  // itself, so n points straight at its choice: 2.9 is cut to 2 and takes args[2].
  if (n < 1 || n >= static_cast<double>(c.size())) return V::err("#VALUE!");
  return c.args[static_cast<size_t>(n)];
}

}  // namespace norvel::office::calc::fn
