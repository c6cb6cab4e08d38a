// The order of texts in comparisons, criteria and lookups: the Unicode root
// collation at the strength that tells accents apart but not letter case,
// as spreadsheets compare texts.
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <string>

#include "base/utf8.h"
#include "office/formula/formula_values.h"

namespace norvel::office::calc {

namespace {

UCollator* openRoot(UColAttributeValue strength) {
  UErrorCode st = U_ZERO_ERROR;
  UCollator* c = ucol_open("", &st);
  if (U_FAILURE(st)) return nullptr;
  ucol_setStrength(c, strength);
  return c;
}

// The order that tells accents apart, and the one of base letters only.
struct Collators {
  UCollator* accents = openRoot(UCOL_SECONDARY);
  UCollator* letters = openRoot(UCOL_PRIMARY);
  Collators() = default;
  ~Collators() {
    if (accents != nullptr) ucol_close(accents);
    if (letters != nullptr) ucol_close(letters);
  }
  Collators(const Collators&) = delete;
  Collators& operator=(const Collators&) = delete;
};

// Each thread has its own: a collator keeps state while it compares.
const Collators& collators() {
  thread_local Collators t;
  return t;
}

// Letters, digits and blanks of ASCII sort as their lower-case bytes do:
// blanks, then digits, then letters.
bool plain(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return ch == ' ' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
           (ch >= 'A' && ch <= 'Z');
  });
}

int plainCompare(std::string_view a, std::string_view b) {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int collate(UCollator* c, std::string_view a, std::string_view b) {
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &st);
  if (U_FAILURE(st)) throw Fail{"the texts cannot be compared"};
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// The text without its accents: decomposed, the marks that sit on a
// letter left out.
std::string withoutAccents(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  std::u16string wide(s.size() + 1, u'\0');
  int32_t n = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &n, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) throw Fail{"the texts cannot be compared"};
  wide.resize(static_cast<size_t>(n));
  const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
  if (U_FAILURE(st)) throw Fail{"the texts cannot be compared"};
  std::u16string parts(wide.size() * 4 + 4, u'\0');
  n = unorm2_normalize(nfd, wide.data(), static_cast<int32_t>(wide.size()), parts.data(),
                       static_cast<int32_t>(parts.size()), &st);
  if (U_FAILURE(st)) throw Fail{"the texts cannot be compared"};
  std::string out;
  for (int32_t i = 0; i < n;) {
    UChar32 ch;
    U16_NEXT(parts.data(), i, n, ch);
    if (u_charType(ch) != U_NON_SPACING_MARK) utf8::Append(out, static_cast<char32_t>(ch));
  }
  return out;
}

bool wordMark(char ch) { return ch == '-' || ch == '\''; }

std::string withoutWordMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (!wordMark(ch)) out.push_back(ch);
  }
  return out;
}

}  // namespace

int compareTexts(std::string_view a, std::string_view b) {
  if (plain(a) && plain(b)) return plainCompare(a, b);
  const Collators& c = collators();
  if (c.accents == nullptr || c.letters == nullptr) throw Fail{"no collation for texts"};
  if (a.size() > INT32_MAX / 4 || b.size() > INT32_MAX / 4) {
    throw Fail{"the texts cannot be compared"};
  }
  int r = collate(c.accents, a, b);
  if (r == 0 && utf8::EqualFold(a, b)) return 0;
  if (collate(c.letters, a, b) == 0) {
    // The same base letters: texts that differ in accents only are ordered
    // by them; others (ß and ss, a ligature and its letters, full-width
    // forms, characters the collation passes over) are equal in some
    // programs and not in others.
    if (r != 0 && utf8::EqualFold(withoutAccents(a), withoutAccents(b))) return r;
    throw Fail{"the order of the texts is not known"};
  }
  // Letters whose capitals are one letter (dotless ı and i) are the same
  // letter to programs that compare capitals.
  if (utf8::RuneCount(a) == utf8::RuneCount(b) && utf8::ToUpper(a) == utf8::ToUpper(b)) {
    throw Fail{"the order of the texts is not known"};
  }
  // Some programs pass over hyphens and apostrophes inside words; where
  // that would turn the order, it is not known.
  if (std::any_of(a.begin(), a.end(), wordMark) || std::any_of(b.begin(), b.end(), wordMark)) {
    if (collate(c.accents, withoutWordMarks(a), withoutWordMarks(b)) != r) {
      throw Fail{"the order of the texts is not known"};
    }
  }
  return r;
}

}  // namespace norvel::office::calc
