/*
 * Implements trimming, splitting, joining, quoting, number parsing and formatting. The trim
 * functions and Cut return views into the caller's text, so that text must outlive the result;
 * Split, Fields, Join, Quote and the case functions build new strings. White space and quoting
 * work on code points through utf8::Decode, while case changes touch ASCII letters only and Trim
 * matches single bytes. A failed parse gives an empty optional instead of an error.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "base/utf8.h"

namespace norvel::str {

namespace {
// Decodes the last code point of s; sets *len to its byte length.
char32_t lastRune(std::string_view s, size_t* len) {
  // s must not be empty, or the subtraction wraps; TrimRightSpace checks first.
  size_t start = s.size() - 1;
  // A UTF-8 code point has at most four bytes, so the walk back stops there.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  size_t pos = start;
  char32_t r = utf8::Decode(s, &pos);
  // The decoded piece must end exactly at the end of s. In "a\x80" the walk reaches 'a', which
  // decodes to one byte of two, so the stray last byte is reported alone.
  if (pos != s.size()) {
    *len = 1;
    return utf8::kReplacement;
  }
  *len = s.size() - start;
  return r;
}
}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t r = utf8::Decode(s, &j);
    if (!utf8::IsSpace(r) || (r == utf8::kReplacement && j - i == 1)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    char32_t r = lastRune(s, &len);
    if (!utf8::IsSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // Text made up wholly of cutset bytes, or empty text, has nothing left.
  if (b == std::string_view::npos) return std::string_view();
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters fall outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With no separator the text falls apart into code points, and empty text gives no parts. With a
  // separator there is one part more than matches, so "" gives one empty part and "a," gives "a"
  // and "".
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      utf8::Decode(s, &j);
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means no field is open; otherwise start is where the open one began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t j = i;
    char32_t r = utf8::Decode(s, &j);
    if (utf8::IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = j;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at the same place forever.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) {
      out.append(s.substr(start));
      return out;
    }
    out.append(s.substr(start, p - start));
    out.append(to);
    // The search goes on in s behind the match, so inserted text is not searched again: "a" to
    // "aa" turns "aa" into "aaaa".
    start = p + from.size();
  }
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t p = s.find(sep);
  if (p == std::string_view::npos) return {s, std::string_view(), false};
  return {s.substr(0, p), s.substr(p + sep.size()), true};
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = utf8::ValidLength(s.substr(i));
    // An invalid byte is escaped alone, and decoding starts afresh at the next byte.
    if (len == 0) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      i++;
      continue;
    }
    size_t j = i;
    char32_t r = utf8::Decode(s, &j);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(i, j - i));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out.append(buf);
        }
      }
    }
    i = j;
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // A number must use up the whole text: "12a" stops early and fails, as does a value out of
  // range.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  va_list ap2;
  // The first vsnprintf uses up ap; a long result needs the arguments again.
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return std::string();
  }
  // n leaves out the closing zero byte: 511 characters fit in buf, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace norvel::str
