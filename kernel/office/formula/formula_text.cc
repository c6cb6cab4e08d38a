// Text: lengths and cuts by characters, case, joining, searching,
// substituting, and numbers shown under a format.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/utf8.h"
#include "office/formula/formula_functions.h"
#include "office/xlsx/numfmt.h"

namespace norvel::office::calc::fn {

namespace {

// The first argument as text, or its error.
bool textArg(Call& c, std::string* out, V* err) {
  V a = c.value(0);
  // Checked before the conversion, because toText turns an error into an empty text and the error
  // would be lost.
  if (a.k == V::Err) {
    *err = a;
    return false;
  }
  *out = toText(a);
  return true;
}

// Shared by LEFT and RIGHT. The count defaults to 1, and a negative one is #VALUE!.
V cut(Call& c, bool fromLeft) {
  std::string t;
  double n = 1;
  V err;
  if (!textArg(c, &t, &err)) return err;
  if (c.size() > 1 && !c.num(1, &n, &err)) return err;
  if (n < 0) return V::err("#VALUE!");
  // The cap comes before the cast, since converting a double too large for size_t is undefined.
  // The cast drops a fraction, so 2.9 takes two characters.
  size_t k = static_cast<size_t>(std::min(n, 1e9));
  return V::str(fromLeft ? std::string(firstChars(t, k)) : lastChars(t, k));
}

// With ranges set (CONCAT) each value of a range or array is appended; without it (CONCATENATE)
// each argument is first reduced to one value by scalar.
V joined(Call& c, bool ranges) {
  std::string out;
  for (const auto& a : c.args) {
    if ((a.k == V::Ref || a.k == V::Arr) && ranges) {
      std::optional<V> bad;
      c.im.eachOf(a, [&](const V& v) {
        if (v.k == V::Err) {
          bad = v;
          return false;
        }
        out += toText(v);
        // Checked after each value, so a large range stops soon after passing the limit instead of
        // building the whole text first. Returning false ends the walk, and bad carries the reason
        // out.
        if (out.size() > kMaxJoinedBytes) {
          bad = V::err("#VALUE!");
          return false;
        }
        return true;
      });
      if (bad) return *bad;
      continue;
    }
    V v = scalar(c.im, a);
    if (v.k == V::Err) return v;
    out += toText(v);
    if (out.size() > kMaxJoinedBytes) return V::err("#VALUE!");
  }
  return V::str(out);
}

// Shared by FIND (exact) and SEARCH (any case, with wildcards). Positions in the formula count
// characters from 1, while the search itself runs on byte offsets, so the code converts at both
// ends.
V located(Call& c, bool anyCase) {
  V f = c.value(0), w = c.value(1);
  if (f.k == V::Err) return f;
  if (w.k == V::Err) return w;
  double start = 1;
  V err;
  if (c.size() > 2 && !c.num(2, &start, &err)) return err;
  std::string needle = toText(f), hay = toText(w);
  if (anyCase) {
    needle = utf8::Fold(needle);
    hay = utf8::Fold(hay);
  }
  size_t total = utf8::RuneCount(hay);
  // A start one past the last character is allowed. An empty needle is found there: in "abc" with
  // start 4 the result is 4.
  if (start < 1 || start > static_cast<double>(total) + 1) return V::err("#VALUE!");
  size_t from = static_cast<size_t>(start) - 1;
  if (needle.empty()) return V::num(static_cast<double>(from + 1));
  // The byte offset of the character numbered from: the full size less what remains after skipping
  // that many characters.
  size_t off = hay.size() - afterChars(hay, from).size();
  // A tilde also leads to the pattern route, because it escapes the character after it.
  if (!anyCase || needle.find_first_of("*?~") == std::string::npos) {
    size_t p = hay.find(needle, off);
    if (p == std::string::npos) return V::err("#VALUE!");
    return V::num(static_cast<double>(charIndex(hay, p) + 1));
  }
  // Wildcards: the first place where the pattern matches what starts there.
  std::string pattern = needle + "*";
  // i counts characters and p bytes, both moving one character per turn. For "b?d" in "abcd" the
  // pattern is "b?d*": it fails at i = 0, matches "bcd" at i = 1, and the result is 2.
  for (size_t i = from, p = off; p < hay.size(); i++) {
    // A match costs at most the text times the pattern.
    c.im.work += (hay.size() - p) * pattern.size() / 16 + 1;
    if (c.im.work > c.im.maxWork) throw Fail{"work budget exhausted"};
    if (Criterion::globMatch(pattern, std::string_view(hay).substr(p))) {
      return V::num(static_cast<double>(i + 1));
    }
    utf8::Decode(hay, &p);
  }
  return V::err("#VALUE!");
}

}  // namespace

V len(Call& c) {
  std::string t;
  V err;
  if (!textArg(c, &t, &err)) return err;
  // Length is in UTF-16 units, so a character beyond U+FFFF counts as two.
  return V::num(static_cast<double>(utf16Length(t)));
}

V upper(Call& c) {
  std::string t;
  V err;
  if (!textArg(c, &t, &err)) return err;
  return V::str(utf8::ToUpper(t));
}

V lower(Call& c) {
  std::string t;
  V err;
  if (!textArg(c, &t, &err)) return err;
  return V::str(utf8::ToLower(t));
}

V trim(Call& c) {
  std::string t;
  V err;
  if (!textArg(c, &t, &err)) return err;
  std::string out;
  for (char ch : t) {
    // Drops a space at the start or after another space, so out holds at most one trailing space
    // for the last step to remove: "  a  b " becomes "a b". Only the plain space is treated so;
    // tabs stay.
    if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return V::str(out);
}

// A letter after a letter is small, any other letter a capital; digits and
// marks end a word ("2Nd", "O'Brien").
V proper(Call& c) {
  std::string t;
  V err;
  if (!textArg(c, &t, &err)) return err;
  std::string out;
  out.reserve(t.size());
  bool inWord = false;
  for (size_t i = 0; i < t.size();) {
    size_t from = i;
    char32_t r = utf8::Decode(t, &i);
    // Decode has moved i past the character, so this slice is all of its bytes, however many there
    // are.
    std::string_view ch = std::string_view(t).substr(from, i - from);
    bool letter = utf8::IsLetter(r);
    out += !letter ? std::string(ch) : inWord ? utf8::ToLower(ch) : utf8::ToUpper(ch);
    inWord = letter;
  }
  return V::str(out);
}

V left(Call& c) { return cut(c, true); }
V right(Call& c) { return cut(c, false); }

V mid(Call& c) {
  std::string t;
  double start, n;
  V err;
  if (!textArg(c, &t, &err)) return err;
  if (!c.num(1, &start, &err) || !c.num(2, &n, &err)) return err;
  if (start < 1 || n < 0) return V::err("#VALUE!");
  // The number of characters to skip. MID("abcdef", 2, 3) skips one, leaving "bcdef", and takes
  // "bcd".
  size_t s0 = static_cast<size_t>(std::min(start, 1e9)) - 1;
  std::string_view head = utf8::PrefixRunes(t, s0);
  std::string_view rest = std::string_view(t).substr(head.size());
  return V::str(std::string(firstChars(rest, static_cast<size_t>(std::min(n, 1e9)))));
}

V concat(Call& c) { return joined(c, true); }
V concatenate(Call& c) { return joined(c, false); }

V text(Call& c) {
  V a = c.value(0), f = c.value(1);
  if (a.k == V::Err) return a;
  if (f.k == V::Err) return f;
  NumberFormat nf(toText(f));
  // Text that reads as a number or date is formatted as that number; other text goes through the
  // format's handling of text. Booleans and blanks take the numeric route below.
  if (a.k == V::Str) {
    auto n = textValue(a.s, c.date1904());
    if (!n) return V::str(nf.text(a.s));
    return V::str(nf.number(*n, c.date1904()));
  }
  double x;
  V err;
  if (!toNumber(a, c.date1904(), &x, &err)) return err;
  return V::str(nf.number(x, c.date1904()));
}

V substitute(Call& c) {
  V t = c.value(0), o = c.value(1), w = c.value(2);
  for (const V* x : {&t, &o, &w}) {
    if (x->k == V::Err) return *x;
  }
  std::string text = toText(t), old = toText(o), with = toText(w);
  // 0 stands for replacing every occurrence; a fourth argument below 1 is refused, so it cannot be
  // mistaken for that.
  double nth = 0;
  V err;
  if (c.size() > 3) {
    if (!c.num(3, &nth, &err)) return err;
    if (nth < 1) return V::err("#VALUE!");
  }
  // An empty search text would be found at the same place again and again, since p + old.size()
  // would not advance, and the loop would not end.
  if (old.empty()) return V::str(text);
  std::string out;
  size_t at = 0, seen = 0;
  for (size_t p = text.find(old); p != std::string::npos; p = text.find(old, p + old.size())) {
    seen++;
    // A skipped occurrence leaves at where it was, so the next append copies it unchanged. For
    // "a-b-c" with "-" to "+" and nth 2, the hit at 1 is skipped, the hit at 3 copies "a-b" and
    // adds "+", and the tail "c" gives "a-b+c".
    if (nth >= 1 && static_cast<double>(seen) != std::trunc(nth)) continue;
    out.append(text, at, p - at);
    out += with;
    at = p + old.size();
    if (out.size() > kMaxJoinedBytes) return V::err("#VALUE!");
    if (nth >= 1) break;
  }
  out.append(text, at, std::string::npos);
  return joinedText(std::move(out));
}

V find(Call& c) { return located(c, false); }
V search(Call& c) { return located(c, true); }

// Stricter than toNumber: a boolean is #VALUE! here, not a number.
V value(Call& c) {
  V a = c.value(0);
  switch (a.k) {
    case V::Num:
      return a;
    case V::Err:
      return a;
    case V::Empty:
      return V::num(0);
    case V::Str: {
      auto n = textValue(a.s, c.date1904());
      if (!n) return V::err("#VALUE!");
      return V::num(*n);
    }
    default:
      return V::err("#VALUE!");
  }
}

V rept(Call& c) {
  std::string text;
  double n;
  V err;
  if (!textArg(c, &text, &err)) return err;
  if (!c.num(1, &n, &err)) return err;
  if (n < 0) return V::err("#VALUE!");
  size_t times = static_cast<size_t>(std::min(std::trunc(n), 1e9));
  // Dividing the limit avoids a product that could overflow, and it must precede the reserve,
  // which uses that product. The test for empty text guards the division.
  if (!text.empty() && times > kMaxJoinedBytes / text.size()) return V::err("#VALUE!");
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; i++) out += text;
  return joinedText(std::move(out));
}

V textJoin(Call& c) {
  V d = c.value(0);
  if (d.k == V::Err) return d;
  bool skip;
  V err;
  if (!toBool(c.value(1), &skip, &err)) return err;
  std::string sep = toText(d), out;
  bool first = true;
  std::optional<V> bad;
  // Appends one value and returns false once an error or the size limit has been met, which stops
  // the walk that called it.
  auto add = [&](const V& v) {
    if (v.k == V::Err) {
      bad = v;
      return false;
    }
    std::string t = toText(v);
    if (skip && t.empty()) return true;
    // A flag is used and not out.empty(), because the first text may itself be empty: joining ""
    // and "a" with "," while keeping empties gives ",a".
    if (!first) out += sep;
    first = false;
    out += t;
    if (out.size() > kMaxJoinedBytes) {
      bad = V::err("#VALUE!");
      return false;
    }
    return true;
  };
  for (size_t i = 2; i < c.size() && !bad; i++) {
    const V& a = c.args[i];
    // The walk by eachOf is enough when empties are skipped, as blanks would add nothing. When
    // they are kept, the whole area is laid out as an array so that each blank brings its
    // separator.
    if (a.k == V::Ref && !skip) {
      // Blank cells count as empty texts.
      auto cells = c.im.asArray(a);
      for (const V& v : cells->v) {
        if (!add(v)) break;
      }
    } else if (a.k == V::Ref || a.k == V::Arr) {
      c.im.eachOf(a, add);
    } else {
      add(a.k == V::Missing ? V() : a);
    }
  }
  if (bad) return *bad;
  return V::str(std::move(out));
}

}  // namespace norvel::office::calc::fn
