// Logic and information: AND, OR, NOT and the multi-way choices, and the
// tests of a value's kind. IF, IFERROR and IFNA compile to jumps.
#include "office/formula/formula_functions.h"

namespace norvel::office::calc::fn {

namespace {

// acc starts as the neutral value, true for AND and false for OR. There is no early exit once the
// result is settled, so an error in a later range still wins over it.
V allOrAny(Call& c, bool all) {
  bool any = false, acc = all;
  for (const auto& a : c.args) {
    if (a.k == V::Ref || a.k == V::Arr) {
      auto bad = c.untilError(a, [&](const V& v) {
        // Texts and blanks in a range are passed over, whereas direct arguments must convert
        // through toBool.
        if (v.k == V::Num || v.k == V::Bool) {
          any = true;
          bool b = v.n != 0;
          acc = all ? acc && b : acc || b;
        }
      });
      if (bad) return *bad;
      continue;
    }
    bool b;
    V err;
    if (!toBool(a, &b, &err)) return err;
    any = true;
    acc = all ? acc && b : acc || b;
  }
  // Nothing logical was found, as in a range of texts only.
  if (!any) return V::err("#VALUE!");
  return V::boolean(acc);
}

}  // namespace

V and_(Call& c) { return allOrAny(c, true); }
V or_(Call& c) { return allOrAny(c, false); }

V not_(Call& c) {
  bool b;
  V err;
  if (!toBool(c.value(0), &b, &err)) return err;
  return V::boolean(!b);
}

// Arguments come in pairs of condition and result. Conditions after the first true one are not
// looked at, and the result is returned as it came, so a reference stays one.
V ifs(Call& c) {
  if (c.size() % 2 != 0) return V::err("#N/A");
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    bool b;
    V err;
    if (!toBool(c.value(i), &b, &err)) return err;
    if (b) return c.args[i + 1];
  }
  return V::err("#N/A");
}

V switch_(Call& c) {
  V v = c.value(0);
  if (v.k == V::Err) return v;
  size_t i = 1;
  for (; i + 1 < c.size(); i += 2) {
    V w = c.value(i);
    if (w.k == V::Err) return w;
    // Kinds must agree, so the text "1" does not match the number 1, but a blank matches zero.
    bool same = w.k == v.k || (w.k == V::Empty && v.k == V::Num && v.n == 0) ||
                (v.k == V::Empty && w.k == V::Num && w.n == 0);
    if (same && compareValues(v, w) == 0) return c.args[i + 1];
  }
  // A default is left over when the count is even: with four arguments i stops at 3, the last one.
  if (i < c.size()) return c.args[i];
  return V::err("#N/A");
}

V na(Call&) { return V::err("#N/A"); }
V true_(Call&) { return V::boolean(true); }
V false_(Call&) { return V::boolean(false); }
V isBlank(Call& c) { return V::boolean(c.value(0).k == V::Empty); }
V isError(Call& c) { return V::boolean(c.value(0).k == V::Err); }
V isNumber(Call& c) { return V::boolean(c.value(0).k == V::Num); }
V isText(Call& c) { return V::boolean(c.value(0).k == V::Str); }

}  // namespace norvel::office::calc::fn
