// The functions of the formula engine. Each family keeps its functions in a
// file of its own (formula_math.cc, formula_stats.cc, formula_text.cc,
// formula_lookup.cc, formula_datetime.cc, formula_finance.cc and
// formula_logic.cc); formula_functions.cc registers them all in one table.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "office/formula/formula_machine.h"
#include "office/formula/formula_values.h"

namespace norvel::office::calc {

// What a function's handler works with: its arguments as they came
// (references stay references, a left-out argument is Missing) and the
// machine that reads the cells.
struct Call {
  Machine& im;
  std::vector<V>& args;

  size_t size() const { return args.size(); }
  // Whether argument i was given and not left out.
  bool has(size_t i) const { return i < args.size() && args[i].k != V::Missing; }
  // Argument i as one value.
  V value(size_t i) const { return scalar(im, args[i]); }
  // Argument i as a number; texts that read as numbers, dates or times
  // count.
  bool num(size_t i, double* out, V* err) const {
    return toNumber(value(i), im.date1904(), out, err);
  }
  // Argument i as a whole number towards zero.
  bool whole(size_t i, double* out, V* err) const {
    if (!num(i, out, err)) return false;
    *out = std::trunc(*out);
    return true;
  }
  bool date1904() const { return im.date1904(); }

  // Calls f(v) for the values of a reference's stored cells or of an
  // array's elements, or for a single value, up to the first error, which
  // it returns.
  template <class F>
  std::optional<V> untilError(const V& a, F f) {
    std::optional<V> bad;
    im.eachOf(a, [&](const V& v) {
      if (v.k == V::Err) {
        bad = v;
        return false;
      }
      f(v);
      return true;
    });
    return bad;
  }

  // Calls f(x) for the numbers of the first `count` arguments: references
  // and arrays give their numbers only, direct values are converted (a text
  // that is no number is an error). Returns the first error met.
  template <class F>
  std::optional<V> numbers(F f, size_t count = SIZE_MAX) {
    for (size_t ai = 0; ai < args.size() && ai < count; ai++) {
      const V& a = args[ai];
      if (a.k == V::Ref || a.k == V::Arr) {
        if (auto bad = untilError(a, [&](const V& v) {
              if (v.k == V::Num) f(v.n);
            }))
          return bad;
        continue;
      }
      if (a.k == V::Err) return a;
      if (a.k == V::Missing) {
        f(0);
        continue;
      }
      double x;
      V err;
      if (!toNumber(a, im.date1904(), &x, &err)) return err;
      f(x);
    }
    return std::nullopt;
  }
};

using Handler = V (*)(Call&);

// The functions that choose what to compute compile to jumps.
enum class Branch : uint8_t { None, If, IfError, IfNa };

constexpr uint8_t kThreeD = 1;  // reads the sheets of a 3-D reference
constexpr uint8_t kArrays = 2;  // operators in its arguments work on whole ranges

struct Function {
  const char* name;
  int minArgs, maxArgs;  // -1: any number
  Handler run;           // none for the branching ones
  uint8_t flags = 0;
  Branch branch = Branch::None;
};

// The function of an upper-case name, or null.
const Function* findFunction(std::string_view name);

// The handlers, by family. Names that are C++ words end in "_".
namespace fn {
// Math.
V sum(Call&);
V product(Call&);
V sumProduct(Call&);
V round(Call&);
V roundUp(Call&);
V roundDown(Call&);
V int_(Call&);
V abs(Call&);
V sqrt(Call&);
V mod(Call&);
V power(Call&);
V mround(Call&);
V ceiling(Call&);
V floor(Call&);
// Statistics, and the sums and counts under conditions.
V average(Call&);
V min(Call&);
V max(Call&);
V count(Call&);
V countA(Call&);
V countBlank(Call&);
V countIf(Call&);
V countIfs(Call&);
V sumIf(Call&);
V sumIfs(Call&);
V averageIf(Call&);
V averageIfs(Call&);
V maxIfs(Call&);
V minIfs(Call&);
V large(Call&);
V small(Call&);
V median(Call&);
V rank(Call&);
// Text.
V len(Call&);
V upper(Call&);
V lower(Call&);
V trim(Call&);
V proper(Call&);
V left(Call&);
V right(Call&);
V mid(Call&);
V concat(Call&);
V concatenate(Call&);
V text(Call&);
V substitute(Call&);
V find(Call&);
V search(Call&);
V value(Call&);
V rept(Call&);
V textJoin(Call&);
// Lookup.
V vlookup(Call&);
V hlookup(Call&);
V index(Call&);
V match(Call&);
V xlookup(Call&);
V choose(Call&);
// Date and time.
V date(Call&);
V year(Call&);
V month(Call&);
V day(Call&);
V today(Call&);
V now(Call&);
V weekday(Call&);
V eomonth(Call&);
V edate(Call&);
V datedif(Call&);
V days(Call&);
V networkdays(Call&);
V datevalue(Call&);
V time(Call&);
V hour(Call&);
V minute(Call&);
V second(Call&);
// Finance.
V pmt(Call&);
V fv(Call&);
V pv(Call&);
// Logic and information.
V and_(Call&);
V or_(Call&);
V not_(Call&);
V ifs(Call&);
V switch_(Call&);
V na(Call&);
V true_(Call&);
V false_(Call&);
V isBlank(Call&);
V isError(Call&);
V isNumber(Call&);
V isText(Call&);
}  // namespace fn

}  // namespace norvel::office::calc
