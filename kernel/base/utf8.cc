/*
 * Encodes, checks, cuts and case-maps UTF-8 text, with utf8proc supplying the Unicode tables.
 * ValidLength holds the rules for a well-formed sequence; Decode, Valid, Sanitize and ToValid rest
 * on it and so agree on which bytes are invalid. The counting, cutting and comparing functions
 * step through text with Decode, which moves at least one byte until the end, so their loops
 * finish on broken input too. ASCII is mostly handled without the tables.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace norvel::utf8 {

void Append(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t ValidLength(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n = s.size();
  // Checks the bound itself, so a sequence cut off at the end of s counts as invalid.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out as leads because they could only spell ASCII in two bytes. They and
  // stray continuation bytes fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 with a second byte below 90 is overlong, and F4 with one from 90 up lies past U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

char32_t Decode(std::string_view s, size_t* pos) {
  // *pos must not exceed the size, or substr throws. At the very end the result is U+FFFD with
  // *pos unmoved, so loops must test the position first.
  std::string_view rest = s.substr(*pos);
  size_t len = ValidLength(rest);
  if (len == 0) {
    *pos += rest.empty() ? 0 : 1;
    return kReplacement;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(rest.data());
  char32_t r;
  switch (len) {
    case 1: r = p[0]; break;
    case 2: r = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: r = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
      r = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  *pos += len;
  return r;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t len = ValidLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows to three; the extra eight cover four of them before the string has to
  // grow.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = ValidLength(s.substr(i));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    Decode(s, &i);
    n++;
  }
  return n;
}

std::string_view PrefixRunes(std::string_view s, size_t n) {
  size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    Decode(s, &i);
    k++;
  }
  // The result points into s and lives no longer than its bytes.
  return s.substr(0, i);
}

std::string_view PrefixBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    Decode(s, &j);
    // For "a" and a two-byte character with n = 2, the second would end at 3, so the cut falls at
    // 1.
    if (j > n) break;
    i = j;
  }
  return s.substr(0, i);
}

namespace {
char32_t simpleFold(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return r + 32;
    return r;
  }
  // Lower-case mapping after upper-casing catches pairs like K/k/U+212A.
  utf8proc_int32_t u = utf8proc_toupper(static_cast<utf8proc_int32_t>(r));
  return static_cast<char32_t>(utf8proc_tolower(u));
}

std::string mapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // f must map ASCII to ASCII, since its result is stored as a single byte.
      out.push_back(static_cast<char>(f(c)));
      i++;
      continue;
    }
    Append(out, f(Decode(s, &i)));
  }
  return out;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = Decode(a, &i);
    char32_t rb = Decode(b, &j);
    // Equal code points skip the table lookups. Invalid bytes all decode to U+FFFD, so two
    // different ones compare equal.
    if (ra == rb) continue;
    if (simpleFold(ra) != simpleFold(rb)) return false;
  }
  // Both texts must be used up, or a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  bool inRun = false;
  while (i < s.size()) {
    size_t len = ValidLength(s.substr(i));
    if (len == 0) {
      // Only the first bad byte of a run writes U+FFFD, and the next valid character ends the run.
      // Sanitize writes one for every bad byte instead.
      if (!inRun) out.append("\xEF\xBF\xBD");
      inRun = true;
      i++;
    } else {
      out.append(s.substr(i, len));
      inRun = false;
      i += len;
    }
  }
  return out;
}

std::string Fold(std::string_view s) {
  // utf8proc_map fails on malformed input, so invalid bytes are replaced beforehand.
  std::string valid = Sanitize(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  // The fallback folds code point by code point, so it cannot expand one into several as full
  // folding does with U+00DF to "ss".
  if (n < 0 || out == nullptr) {
    return mapRunes(valid, [](char32_t r) { return simpleFold(r); });
  }
  std::string res(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates the buffer and leaves it to the caller to free.
  free(out);
  return res;
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

bool IsSpace(char32_t r) {
  switch (r) {
    // U+0085 is a control character by category, so the separator test below would miss it.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool IsPrint(char32_t r) {
  // The ASCII space is printable, but other spaces such as U+00A0 are not, as no separator
  // category is listed below.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == kReplacement) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the library numbering LU, LL, LT, LM and LO in a row.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Decimal digits of other scripts count; superscripts and fractions, category NO, do not.
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

}  // namespace norvel::utf8
