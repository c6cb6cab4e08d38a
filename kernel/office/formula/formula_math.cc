// Math: sums and products, rounding, and the arithmetic functions.
#include <algorithm>
#include <cmath>
#include <memory>

#include "office/formula/formula_functions.h"

namespace norvel::office::calc::fn {

V sum(Call& c) {
  double s = 0;
  // numbers() hands back an error value if it meets one, and that replaces the total.
  if (auto e = c.numbers([&](double x) { s += x; })) return *e;
  return numberResult(s);
}

V product(Call& c) {
  double s = 1;
  // Tells a product of 1 from no numbers at all, which gives 0.
  bool any = false;
  if (auto e = c.numbers([&](double x) { s *= x, any = true; })) return *e;
  return numberResult(any ? s : 0);
}

// With an array among the arguments all of them are turned into arrays and multiplied by index.
// Otherwise they must be all references of one shape or all plain values.
V sumProduct(Call& c) {
  auto& args = c.args;
  if (std::any_of(args.begin(), args.end(), [](const V& a) { return a.k == V::Arr; })) {
    std::vector<std::shared_ptr<const ArrayValue>> arrays;
    for (const auto& a : args) {
      if (a.k == V::Err) return a;
      arrays.push_back(c.im.asArray(a));
      if (arrays.back()->rows != arrays[0]->rows || arrays.back()->cols != arrays[0]->cols) {
        return V::err("#VALUE!");
      }
    }
    double s = 0;
    for (size_t i = 0; i < arrays[0]->v.size(); i++) {
      double p = 1;
      for (const auto& arr : arrays) {
        const V& x = arr->v[i];
        if (x.k == V::Err) return x;
        // Text and booleans count as 0 here, which makes the whole product 0.
        p *= x.k == V::Num ? x.n : 0;
      }
      s += p;
    }
    return numberResult(s);
  }
  std::vector<Area> areas;
  for (const auto& a : args) {
    if (a.k != V::Ref) {
      if (a.k == V::Err) return a;
      // Plain values: one-by-one arrays.
      double x;
      V err;
      if (!toNumber(a, c.date1904(), &x, &err)) return V::err("#VALUE!");
      // Sheet -1 marks a plain value, so the shape check below can tell it from a reference.
      areas.push_back({-1, 0, 0, 0, 0});
      continue;
    }
    areas.push_back(a.r);
  }
  const Area& a0 = areas[0];
  for (const auto& a : areas) {
    if ((a.sheet < 0) != (a0.sheet < 0)) return V::err("#VALUE!");
    if (a.sheet >= 0 && (a.c2 - a.c1 != a0.c2 - a0.c1 || a.r2 - a.r1 != a0.r2 - a0.r1))
      return V::err("#VALUE!");
  }
  if (a0.sheet < 0) {
    double p = 1;
    for (const auto& a : args) {
      double x;
      V err;
      // The result needs no check, as the same conversion succeeded in the first loop.
      // SUMPRODUCT(2,3) gives 6.
      toNumber(a, c.date1904(), &x, &err);
      p *= x;
    }
    return numberResult(p);
  }
  double s = 0;
  std::optional<V> bad;
  // Walks the stored cells of the first area; an empty cell there counts as 0 and adds nothing.
  c.im.eachValue(a0, [&](const V& v, int col, int row) {
    if (v.k == V::Err) {
      bad = v;
      return false;
    }
    double p = v.k == V::Num ? v.n : 0;
    for (size_t k = 1; k < areas.size() && p != 0; k++) {
      // Takes the cell at the same offset in each further area: for A1:A3 and C5:C7, A2 pairs with
      // C6.
      V w = c.im.valueAt(areas[k].sheet, areas[k].c1 + (col - a0.c1), areas[k].r1 + (row - a0.r1));
      if (w.k == V::Err) {
        bad = w;
        return false;
      }
      p *= w.k == V::Num ? w.n : 0;
    }
    s += p;
    return true;
  });
  if (bad) return *bad;
  return numberResult(s);
}

namespace {

V rounded(Call& c, int mode) {
  double x, d;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &d, &err)) return err;
  // A fraction in the digit count is dropped, so 2.9 means 2. Counts above 15 are held at 15, and
  // below -15 the result is 0.
  int digits = static_cast<int>(std::trunc(d));
  if (digits > 15) digits = 15;
  if (digits < -15) return V::num(0);
  return numberResult(roundTo(x, digits, mode));
}

// x at a multiple of step, the quotient taken up or down, at 15 digits.
V toMultiple(double x, double step, bool up) {
  // Without this step 0.3 / 0.1 is 2.9999999999999996 and floor would give 2. At 15 digits it is
  // 3, and the second rounding turns 3 * 0.1 back into 0.3.
  double q = at15Digits(x / step);
  return numberResult(at15Digits((up ? std::ceil(q) : std::floor(q)) * step));
}

}  // namespace

V round(Call& c) { return rounded(c, 0); }
V roundUp(Call& c) { return rounded(c, 1); }
V roundDown(Call& c) { return rounded(c, -1); }

V int_(Call& c) {
  double x;
  V err;
  if (!c.num(0, &x, &err)) return err;
  // Rounds down, not towards zero: -1.5 gives -2.
  return V::num(std::floor(x));
}

V abs(Call& c) {
  double x;
  V err;
  if (!c.num(0, &x, &err)) return err;
  return V::num(std::fabs(x));
}

V sqrt(Call& c) {
  double x;
  V err;
  if (!c.num(0, &x, &err)) return err;
  if (x < 0) return V::err("#NUM!");
  return V::num(std::sqrt(x));
}

V mod(Call& c) {
  double x, y;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &y, &err)) return err;
  if (y == 0) return V::err("#DIV/0!");
  // The result takes the sign of the divisor: for -3 and 2 it is -3 - 2 * -2 = 1, and for 3 and -2
  // it is -1.
  return numberResult(x - y * std::floor(x / y));
}

// Goes through the ^ operator, so 0^0 and 0^-1 give the same errors in both forms.
V power(Call& c) { return c.im.binary(Pow, c.value(0), c.value(1)); }

V mround(Call& c) {
  double x, m;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &m, &err)) return err;
  if (m == 0) return V::num(0);
  // The signs must agree; -7 with -3 has the quotient 2.33, rounded to 2, and gives -6.
  if ((x > 0 && m < 0) || (x < 0 && m > 0)) return V::err("#NUM!");
  return numberResult(at15Digits(roundTo(x / m, 0, 0) * m));
}

// A negative number with a positive step rounds towards zero; a positive
// number cannot take a negative step.
V ceiling(Call& c) {
  double x, step;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &step, &err)) return err;
  if (step == 0) return V::num(0);
  if (x > 0 && step < 0) return V::err("#NUM!");
  // With two negatives the quotient is positive and goes up, away from zero: -2.5 with -2 gives
  // 1.25, then 2, then -4.
  return toMultiple(x, step, true);
}

V floor(Call& c) {
  double x, step;
  V err;
  if (!c.num(0, &x, &err) || !c.num(1, &step, &err)) return err;
  // No multiple of 0 lies below another number, so 0 is the one value accepted with step 0.
  if (step == 0) return x == 0 ? V::num(0) : V::err("#DIV/0!");
  if (x > 0 && step < 0) return V::err("#NUM!");
  // For -2.5 with step 2 the quotient -1.25 goes down to -2, which gives -4.
  return toMultiple(x, step, false);
}

}  // namespace norvel::office::calc::fn
