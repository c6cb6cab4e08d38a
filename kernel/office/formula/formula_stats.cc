// Statistics: averages, extremes, counts, ranks, and the sums and counts of
// the cells that meet criteria.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "office/formula/formula_functions.h"

namespace norvel::office::calc::fn {

namespace {

// Shared by MIN and MAX. The flag any marks whether a number has been seen, so the starting 0 in m
// is not taken for a candidate: for the maximum of -5 and -3 the first number replaces it and -3
// wins. With no numbers at all the result is 0, not an error.
V extreme(Call& c, bool least) {
  bool any = false;
  double m = 0;
  if (auto e = c.numbers([&](double x) {
        if (!any || (least ? x < m : x > m)) m = x;
        any = true;
      }))
    return *e;
  return V::num(any ? m : 0);
}

enum class Cond { CountIf, CountIfs, SumIf, SumIfs, AverageIf, AverageIfs, MaxIfs, MinIfs };

// One body for the whole family. It gathers the (range, criterion) pairs, fixes the area to be
// summed if there is one, checks that the shapes agree, and then takes one of two routes: walk the
// numbers of the summed area and test the criteria at the same offset, or count the places where
// the criteria hold.
V conditional(Call& c, Cond kind) {
  auto& args = c.args;
  Machine& im = c.im;
  // The value area comes first (the *IFS forms) or last (SUMIF and
  // AVERAGEIF) or is the criterion's area.
  bool ifs = kind == Cond::SumIfs || kind == Cond::AverageIfs || kind == Cond::MaxIfs ||
             kind == Cond::MinIfs;
  bool one = kind == Cond::SumIf || kind == Cond::AverageIf;
  // (range, criterion) pairs and the area summed.
  std::vector<std::pair<Area, Criterion>> conds;
  std::optional<Area> sumArea;
  // Adds one pair, or returns the error that becomes the whole result. The range must be a
  // reference, and a criterion that is itself an error is passed on instead of being matched.
  auto addCond = [&](const V& range, const V& crit) -> std::optional<V> {
    if (range.k != V::Ref) return V::err("#VALUE!");
    V v = scalar(im, crit);
    if (v.k == V::Err) return v;
    conds.emplace_back(range.r, Criterion::from(v, c.date1904()));
    return std::nullopt;
  };
  size_t first = ifs ? 1 : 0;
  if (kind == Cond::CountIf || one) {
    if (auto bad = addCond(args[0], args[1])) return *bad;
  } else {
    // A leftover argument would be a range without its criterion. With four arguments in a *IFS
    // form, three remain after the value area, so the result is #VALUE!.
    if ((args.size() - first) % 2 != 0) return V::err("#VALUE!");
    for (size_t i = first; i + 1 < args.size(); i += 2) {
      if (auto bad = addCond(args[i], args[i + 1])) return *bad;
    }
  }
  if (ifs) {
    if (args[0].k != V::Ref) return V::err("#VALUE!");
    sumArea = args[0].r;
  }
  if (one) {
    // Without a third argument the criterion's own area is the one summed or averaged.
    Area sa = conds[0].first;
    if (args.size() == 3) {
      if (args[2].k != V::Ref) return V::err("#VALUE!");
      // The summed area takes the criterion area's shape.
      sa = args[2].r;
      // Only the top-left corner of the third argument counts. With the criterion on A1:A10 and
      // C1:D2 given to sum, the area becomes C1:C10.
      sa.c2 = sa.c1 + (conds[0].first.c2 - conds[0].first.c1);
      sa.r2 = sa.r1 + (conds[0].first.r2 - conds[0].first.r1);
      // Resizing can push the area beyond the sheet's last column or row even when both references
      // were valid as written.
      if (sa.c2 > kMaxColumns || sa.r2 > kMaxRows) return V::err("#REF!");
    }
    sumArea = sa;
  }
  // One (dc, dr) offset is used for all areas in meets, so each must have the width and height of
  // the base area. Otherwise an offset valid in one would read outside another.
  for (const auto& [area, crit] : conds) {
    const Area& base = sumArea ? *sumArea : conds[0].first;
    if (area.c2 - area.c1 != base.c2 - base.c1 || area.r2 - area.r1 != base.r2 - base.r1)
      return V::err("#VALUE!");
  }
  // Does (dc, dr) from the top-left meet every criterion?
  auto meets = [&](int dc, int dr) {
    for (const auto& [area, crit] : conds) {
      // Each criterion tested on each cell is charged to the work budget, so long lists of
      // criteria over large areas end in Fail instead of running on.
      if (++im.work > im.maxWork) throw Fail{"work budget exhausted"};
      if (!crit.matches(im.valueAt(area.sheet, area.c1 + dc, area.r1 + dr))) return false;
    }
    return true;
  };
  if (sumArea) {
    double s = 0, mx = 0, mn = 0;
    long long n = 0;
    const Area& sa = *sumArea;
    im.eachValue(sa, [&](const V& v, int col, int row) {
      // Texts, booleans and error values in the summed area are passed over before the criteria
      // are tested, so an error there does not spoil the result.
      if (v.k != V::Num) return true;
      if (meets(col - sa.c1, row - sa.r1)) {
        s += v.n;
        // The first match seeds both extremes. Starting from 0 would give a wrong maximum for
        // numbers that are all negative. If nothing matches, both stay 0, which is what MAXIFS and
        // MINIFS then return.
        mx = n == 0 ? v.n : std::max(mx, v.n);
        mn = n == 0 ? v.n : std::min(mn, v.n);
        n++;
      }
      return true;
    });
    if (kind == Cond::MaxIfs) return V::num(mx);
    if (kind == Cond::MinIfs) return V::num(mn);
    if (kind == Cond::AverageIf || kind == Cond::AverageIfs) {
      if (n == 0) return V::err("#DIV/0!");
      return numberResult(s / static_cast<double>(n));
    }
    return numberResult(s);
  }
  // Counting: drive by a criterion that a blank cannot meet, else walk
  // the whole area.
  const std::pair<Area, Criterion>* driver = nullptr;
  // Blank cells cannot meet the driver's criterion, so visiting just the values stored in its area
  // misses no match. If several criteria qualify, the last one drives.
  for (const auto& cond : conds) {
    if (!cond.second.matchesEmpty()) driver = &cond;
  }
  long long n = 0;
  if (driver != nullptr) {
    const Area& da = driver->first;
    im.eachValue(da, [&](const V&, int col, int row) {
      if (meets(col - da.c1, row - da.r1)) n++;
      return true;
    });
    return V::num(static_cast<double>(n));
  }
  // From here on all criteria accept blanks, so cells with nothing stored have to be counted too.
  const Area& a0 = conds[0].first;
  if (conds.size() == 1) {
    // Blanks are counted by subtraction, not visited. For "<>x" over ten cells with three stored,
    // one of them x, two stored cells match and seven are blank, which gives 9.
    long long stored = 0, storedMatch = 0;
    im.eachValue(a0, [&](const V& v, int, int) {
      stored++;
      if (conds[0].second.matches(v)) storedMatch++;
      return true;
    });
    return V::num(static_cast<double>(storedMatch + (a0.cells() - stored)));
  }
  // Tested before the loop starts, so an area too large for the budget fails at once.
  if (a0.cells() > static_cast<long long>(im.maxWork)) throw Fail{"work budget exhausted"};
  for (int r = 0; r <= a0.r2 - a0.r1; r++) {
    for (int col = 0; col <= a0.c2 - a0.c1; col++) {
      if (meets(col, r)) n++;
    }
  }
  return V::num(static_cast<double>(n));
}

// The numbers of the first `count` arguments, in order.
std::optional<V> sorted(Call& c, std::vector<double>* xs, size_t count) {
  if (auto e = c.numbers([&](double x) { xs->push_back(x); }, count)) return e;
  std::sort(xs->begin(), xs->end());
  return std::nullopt;
}

// Shared by LARGE and SMALL: the numbers of the first argument are sorted upwards and then indexed
// from either end.
V kth(Call& c, bool largest) {
  std::vector<double> xs;
  if (auto e = sorted(c, &xs, 1)) return *e;
  double k;
  V err;
  if (!c.num(1, &k, &err)) return err;
  // A fractional k is rounded up, so 1.2 asks for the second value. The check that follows also
  // covers an empty list, since no k of 1 or more fits into size 0.
  k = std::ceil(k);
  if (k < 1 || k > static_cast<double>(xs.size())) return V::err("#NUM!");
  size_t i = static_cast<size_t>(k) - 1;
  // With 2, 5, 9 and k = 1, i is 0: the largest is xs[2] = 9 and the smallest xs[0] = 2.
  return V::num(largest ? xs[xs.size() - 1 - i] : xs[i]);
}

}  // namespace

V average(Call& c) {
  double s = 0;
  long long n = 0;
  if (auto e = c.numbers([&](double x) { s += x, n++; })) return *e;
  if (n == 0) return V::err("#DIV/0!");
  return numberResult(s / static_cast<double>(n));
}

V min(Call& c) { return extreme(c, true); }
V max(Call& c) { return extreme(c, false); }

V count(Call& c) {
  long long n = 0;
  for (const auto& a : c.args) {
    // Values inside ranges and arrays count only if they are numbers, while an argument written
    // directly also counts as a boolean or as text that reads as a number. "12" typed as an
    // argument adds one; a cell holding the text "12" adds nothing.
    if (a.k == V::Ref || a.k == V::Arr) {
      c.im.eachOf(a, [&](const V& v) {
        if (v.k == V::Num) n++;
        return true;
      });
    } else if (a.k == V::Num || a.k == V::Bool || (a.k == V::Str && textValue(a.s, c.date1904()))) {
      n++;
    }
  }
  return V::num(static_cast<double>(n));
}

V countA(Call& c) {
  long long n = 0;
  for (const auto& a : c.args) {
    if (a.k == V::Ref || a.k == V::Arr) {
      c.im.eachOf(a, [&](const V& v) {
        // Errors and empty texts count as filled; only blanks are left out.
        if (v.k != V::Empty) n++;
        return true;
      });
    } else if (a.k != V::Missing) {
      n++;
    }
  }
  return V::num(static_cast<double>(n));
}

// Counts the filled cells and subtracts them from the area's size, so blank cells need no visit.
// An empty text counts as blank: ten cells with four stored, one of them "", give 10 - 3 = 7.
V countBlank(Call& c) {
  const V& a = c.args[0];
  if (a.k != V::Ref) return V::err("#VALUE!");
  long long filled = 0;
  c.im.eachValue(a.r, [&](const V& v, int, int) {
    if (!(v.k == V::Empty || (v.k == V::Str && v.s.empty()))) filled++;
    return true;
  });
  return V::num(static_cast<double>(a.r.cells() - filled));
}

V countIf(Call& c) { return conditional(c, Cond::CountIf); }
V countIfs(Call& c) { return conditional(c, Cond::CountIfs); }
V sumIf(Call& c) { return conditional(c, Cond::SumIf); }
V sumIfs(Call& c) { return conditional(c, Cond::SumIfs); }
V averageIf(Call& c) { return conditional(c, Cond::AverageIf); }
V averageIfs(Call& c) { return conditional(c, Cond::AverageIfs); }
V maxIfs(Call& c) { return conditional(c, Cond::MaxIfs); }
V minIfs(Call& c) { return conditional(c, Cond::MinIfs); }

V large(Call& c) { return kth(c, true); }
V small(Call& c) { return kth(c, false); }

V median(Call& c) {
  std::vector<double> xs;
  if (auto e = sorted(c, &xs, SIZE_MAX)) return *e;
  if (xs.empty()) return V::err("#NUM!");
  // For an even count, h is the upper of the two middle places: with 1, 3, 4, 10 it is 2, and the
  // result is (3 + 4) / 2 = 3.5.
  size_t h = xs.size() / 2;
  return V::num(xs.size() % 2 == 1 ? xs[h] : (xs[h - 1] + xs[h]) / 2);
}

// The place of a number among the numbers of a range, from the largest
// (or with an order other than 0 from the smallest); equal numbers share
// the first place they take.
V rank(Call& c) {
  double x, order = 0;
  V err;
  if (!c.num(0, &x, &err)) return err;
  if (c.has(2) && !c.num(2, &order, &err)) return err;
  if (c.args[1].k != V::Ref) return V::err("#VALUE!");
  bool found = false;
  long long before = 0;
  auto bad = c.untilError(c.args[1], [&](const V& v) {
    if (v.k != V::Num) return;
    // Comparing through compareValues lets 0.1+0.2 find a stored 0.3. Only numbers strictly ahead
    // add to before: among 9, 7, 7, 3 both sevens get rank 2 and the 3 gets rank 4.
    int cmp = compareValues(v, V::num(x));
    if (cmp == 0) found = true;
    if (order == 0 ? cmp > 0 : cmp < 0) before++;
  });
  if (bad) return *bad;
  if (!found) return V::err("#N/A");
  return V::num(static_cast<double>(before + 1));
}

}  // namespace norvel::office::calc::fn
