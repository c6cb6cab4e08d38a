// Finance: the payment, future value and present value of an annuity, as
// loans and savings plans reckon them. Money paid out is negative.
#include <cmath>

#include "office/formula/formula_functions.h"

namespace norvel::office::calc::fn {

namespace {

// The arguments the three share: the rate per period, the number of
// periods, a third amount (the present or future value, or the payment),
// an optional fourth one, and whether payments fall at the start of a
// period. One present value grows to pv * grown by the end; a payment per
// period adds up to payment * factor.
struct Annuity {
  double rate = 0, periods = 0, amount = 0, other = 0;
  double grown = 1, factor = 0;
};

bool annuity(Call& c, Annuity* a, V* err) {
  double type = 0;
  if (!c.num(0, &a->rate, err) || !c.num(1, &a->periods, err) || !c.num(2, &a->amount, err))
    return false;
  if (c.has(3) && !c.num(3, &a->other, err)) return false;
  if (c.has(4) && !c.num(4, &type, err)) return false;
  if (a->rate == 0) {
    a->factor = a->periods;
    return true;
  }
  a->grown = std::pow(1 + a->rate, a->periods);
  a->factor = (1 + (type != 0 ? a->rate : 0)) * (a->grown - 1) / a->rate;
  return true;
}

}  // namespace

// The payment per period that turns a present value into a future one.
V pmt(Call& c) {
  Annuity a;
  V err;
  if (!annuity(c, &a, &err)) return err;
  if (a.factor == 0) return V::err("#NUM!");
  return numberResult(-(a.amount * a.grown + a.other) / a.factor);
}

// What a present value and the payments come to after the periods.
V fv(Call& c) {
  Annuity a;
  V err;
  if (!annuity(c, &a, &err)) return err;
  return numberResult(-(a.other * a.grown + a.amount * a.factor));
}

// What the payments and a future value are worth today.
V pv(Call& c) {
  Annuity a;
  V err;
  if (!annuity(c, &a, &err)) return err;
  if (a.grown == 0) return V::err("#NUM!");
  return numberResult(-(a.other + a.amount * a.factor) / a.grown);
}

}  // namespace norvel::office::calc::fn
