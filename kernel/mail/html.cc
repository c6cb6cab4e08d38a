/*
 * Makes plain text of HTML by a fixed run of regular-expression passes over one string, without
 * building a tree. The order matters: hidden blocks and comments go first, links are rewritten
 * while their tags still stand, line-making tags become breaks, and then the tags left are
 * removed. References are decoded only after that, so "&lt;b&gt;" ends as the text "<b>" and is
 * not dropped as a tag. Blanks are tidied last, line by line, so that decoded spaces are covered
 * too.
 */
#include "mail/html.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::mail {

namespace {

struct Entity {
  const char* name;
  const char* value;
};

const Entity kEntities[] =
#include "mail/html_entities.inc"
    ;

// A binary search, so the table has to stay sorted by the bytes of its names. Case counts, and the
// name includes its ";" when the text had one: "amp" and "amp;" are different keys.
const char* lookupEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != std::end(kEntities) && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

// Numeric references that browsers read as Windows-1252.
char32_t cp1252(uint32_t n) {
  static const char32_t table[32] = {0x20ac, 0x81,   0x201a, 0x192,  0x201e, 0x2026, 0x2020, 0x2021,
                                     0x2c6,  0x2030, 0x160,  0x2039, 0x152,  0x8d,   0x17d,  0x8f,
                                     0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                     0x2dc,  0x2122, 0x161,  0x203a, 0x153,  0x9d,   0x17e,  0x178};
  // n has to lie in 0x80 to 0x9f, as the caller checks. For "&#146;" n is 0x92, the index 18 and
  // the result 0x2019, a right single quote.
  return table[n - 0x80];
}

// Control characters other than tab, line feed, form feed and carriage return, and the
// noncharacters. The last test finds the final two code points of each plane: 0x1FFFE & 0xfffe is
// 0xfffe.
bool invalidCodepoint(uint32_t n) {
  return (n >= 0x1 && n <= 0x8) || n == 0xb || (n >= 0xe && n <= 0x1f) || (n >= 0x7f && n <= 0x9f) ||
         (n >= 0xfdd0 && n <= 0xfdef) || (n & 0xfffe) == 0xfffe;
}

void appendNumeric(std::string& out, uint64_t n, bool overflow) {
  if (!overflow && n == 0) return utf8::Append(out, 0xFFFD);
  if (!overflow && n == 0x0d) {
    out += '\r';
    return;
  }
  // Has to come before invalidCodepoint, which would drop this whole range.
  if (!overflow && n >= 0x80 && n <= 0x9f) return utf8::Append(out, cp1252(static_cast<uint32_t>(n)));
  if (overflow || (n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return utf8::Append(out, 0xFFFD);
  if (invalidCodepoint(static_cast<uint32_t>(n))) return;
  utf8::Append(out, static_cast<char32_t>(n));
}

bool nameChar(char32_t r) {
  return r != '\t' && r != '\n' && r != '\f' && r != ' ' && r != '<' && r != '&' && r != '#' && r != ';';
}

// Replaces every match of re in s by what fn makes of its groups.
template <class F>
std::string replaceEach(std::string_view s, const RE2& re, int groups, F fn) {
  std::string out;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups + 1));
  size_t pos = 0;
  while (pos <= s.size()) {
    // Matches against the whole of s from pos, not a cut-off tail, so "\b" still sees the
    // character before. The groups in m point into s.
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, m.data(),
                  groups + 1)) {
      break;
    }
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    out.append(s.substr(pos, start - pos));
    out += fn(m);
    size_t end = start + m[0].size();
    // An empty match would be found again at the same place, so one byte is copied and stepped
    // over.
    if (end == start) {
      if (start < s.size()) out += s[start];
      end = start + 1;
    }
    pos = end;
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

std::string_view trimUnicode(std::string_view s) {
  while (!s.empty()) {
    size_t p = 0;
    char32_t r = utf8::Decode(s, &p);
    if (!utf8::IsSpace(r)) break;
    s.remove_prefix(p);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the first byte of the last character: C2 A0 is decoded
    // as one U+00A0.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    size_t p = start;
    char32_t r = utf8::Decode(s, &p);
    if (!utf8::IsSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string unescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t p = amp + 1;
    if (p < s.size() && s[p] == '#') {
      bool hex = p + 1 < s.size() && (s[p + 1] == 'x' || s[p + 1] == 'X');
      size_t d = p + (hex ? 2 : 1);
      size_t e = d;
      uint64_t n = 0;
      bool overflow = false;
      while (e < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[e])) : std::isdigit(static_cast<unsigned char>(s[e])))) {
        int v = std::isdigit(static_cast<unsigned char>(s[e])) ? s[e] - '0' : (std::tolower(s[e]) - 'a' + 10);
        // Past 2^40 the digits are still consumed but no longer added, so a long run cannot wrap
        // round to a valid code point.
        if (n > (uint64_t(1) << 40)) overflow = true;
        else n = n * (hex ? 16 : 10) + static_cast<uint64_t>(v);
        e++;
      }
      // "&#" without digits is plain text: the "&" is kept and the scan goes on at the "#".
      if (e == d) {
        out += '&';
        i = p;
        continue;
      }
      if (e < s.size() && s[e] == ';') e++;
      appendNumeric(out, n, overflow);
      i = e;
      continue;
    }
    // A name of up to 32 characters, optionally ended by ";".
    size_t e = p;
    for (int count = 0; count < 32 && e < s.size(); count++) {
      size_t q = e;
      char32_t r = utf8::Decode(s, &q);
      if (!nameChar(r)) break;
      e = q;
    }
    if (e == p) {
      out += '&';
      i = p;
      continue;
    }
    if (e < s.size() && s[e] == ';') e++;
    std::string_view name = s.substr(p, e - p);
    if (const char* v = lookupEntity(name)) {
      out += v;
      i = e;
      continue;
    }
    // The longest name that is a reference, the rest kept.
    bool found = false;
    // Tries ever shorter beginnings, down to two characters. With "amp" in the table, "&ampx;"
    // gives "&" followed by "x;".
    for (size_t x = name.size() - 1; x > 1; x--) {
      if (const char* v = lookupEntity(name.substr(0, x))) {
        out += v;
        out.append(name.substr(x));
        found = true;
        break;
      }
    }
    if (!found) {
      out += '&';
      out.append(name);
    }
    i = e;
  }
  return out;
}

std::string HTMLToText(std::string_view html) {
  // RE2 has no backreferences, so the closing part lists the names again, and any of the four ends
  // the block.
  static const RE2 kHidden("(?is)<(script|style|head|title)\\b[^>]*>.*?</(script|style|head|title)>");
  static const RE2 kComment("(?s)<!--.*?-->");
  static const RE2 kLink("(?is)<a\\b[^>]*href\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>(.*?)</a>");
  static const RE2 kBreak("(?i)<br\\s*/?>");
  static const RE2 kItem("(?i)<li\\b[^>]*>");
  static const RE2 kBlockEnd("(?i)</(p|div|tr|li|h[1-6]|table|blockquote|section|article)>");
  static const RE2 kCellEnd("(?i)</t[dh]>");
  static const RE2 kTag("(?s)<[^>]+>");
  static const RE2 kSpaces("\\s+");
  static const RE2 kBlanks("[ \\t\\x{00a0}\\x{200b}]+");
  static const RE2 kBlankLines("\\n\\s*\\n\\s*\\n+");

  std::string s(html);
  RE2::GlobalReplace(&s, kHidden, "");
  RE2::GlobalReplace(&s, kComment, "");
  s = replaceEach(s, kLink, 2, [](const std::vector<re2::StringPiece>& m) {
    std::string target(str::TrimSpace(std::string_view(m[1].data(), m[1].size())));
    std::string text(m[2].data(), m[2].size());
    RE2::GlobalReplace(&text, kTag, "");
    RE2::GlobalReplace(&text, kSpaces, " ");
    text = std::string(str::TrimSpace(text));
    std::string lower = str::ToLowerASCII(target);
    if (target.empty() || str::HasPrefix(lower, "mailto:") || str::HasPrefix(target, "#")) return text;
    // A link to page.html with the text Shop becomes "Shop (page.html)". The target stands alone
    // when the text is empty or equal to it; mail links and "#" anchors keep only their text.
    if (!text.empty() && unescapeHTML(text) != target) return text + " (" + target + ")";
    return target;
  });
  RE2::GlobalReplace(&s, kBreak, "\n");
  RE2::GlobalReplace(&s, kItem, "\n\xE2\x80\xA2 ");
  RE2::GlobalReplace(&s, kBlockEnd, "\n");
  RE2::GlobalReplace(&s, kCellEnd, "\t");
  RE2::GlobalReplace(&s, kTag, "");
  s = unescapeHTML(s);
  // Done after decoding, so that a carriage return written as "&#13;" goes too.
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  std::string joined;
  joined.reserve(s.size());
  size_t i = 0;
  bool first = true;
  // Runs for i equal to the size as well, so the empty line after a final line feed is handled
  // like the others.
  while (i <= s.size()) {
    size_t nl = s.find('\n', i);
    std::string line = s.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    RE2::GlobalReplace(&line, kBlanks, " ");
    if (!first) joined += '\n';
    joined.append(trimUnicode(line));
    first = false;
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  // Three or more line feeds, with only white space between them, shrink to one blank line.
  RE2::GlobalReplace(&joined, kBlankLines, "\n\n");
  return std::string(trimUnicode(joined));
}

}  // namespace norvel::mail
