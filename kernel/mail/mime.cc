/*
 * Converts between the bytes of mail messages and UTF-8 text, in both directions. On reading,
 * decodePart undoes the transfer encoding and then the charset, while decodeWords and paramValue
 * do the same for header text and parameters; other charsets than UTF-8 go through toUTF8, which
 * wraps iconv. Bad input is mostly replaced, dropped or passed through rather than reported. On
 * writing, encodeWords and formatParam produce pieces sized so that headerField, which folds at
 * blanks, can keep them within 76 characters a line. The date functions translate between SysTime
 * and the mail and IMAP forms.
 */
#include "mail/mime.h"

#include <iconv.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"

namespace norvel::mail {

namespace {

// Gives -1 for anything but a hex digit, which callers test so that a broken escape is not taken
// for the value 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

// WHATWG encoding labels and the converter names of their encodings. Labels
// of UTF-8 are answered before the table is consulted.
const std::unordered_map<std::string, std::string>& labelTable() {
  // The table is allocated with new and not deleted, so it stays usable during static destruction.
  // Keys are matched exactly, so a label has to be trimmed and lower-cased before the lookup.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    auto add = [t](const char* target, std::initializer_list<const char*> labels) {
      for (const char* l : labels) (*t)[l] = target;
    };
    add("IBM866", {"866", "cp866", "csibm866", "ibm866"});
    add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                       "iso_8859-2:1987", "l2", "latin2"});
    add("ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                       "iso_8859-3:1988", "l3", "latin3"});
    add("ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                       "iso_8859-4:1988", "l4", "latin4"});
    add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                       "iso88595", "iso_8859-5", "iso_8859-5:1988"});
    add("ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                       "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                       "iso_8859-6", "iso_8859-6:1987"});
    add("ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7",
                       "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987",
                       "sun_eu_greek"});
    add("ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
                       "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual",
                       "csiso88598i", "iso-8859-8-i", "logical"});
    add("ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6",
                        "latin6"});
    add("ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"});
    add("ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"});
    add("ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add("ISO-8859-16", {"iso-8859-16"});
    add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add("KOI8-U", {"koi8-ru", "koi8-u"});
    add("MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
    add("CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add("CP1250", {"cp1250", "windows-1250", "x-cp1250"});
    add("CP1251", {"cp1251", "windows-1251", "x-cp1251"});
    // As WHATWG has it, Latin-1 and ASCII labels mean CP1252: bytes 0x80 to 0x9F, control
    // characters in Latin-1, become curly quotes, the euro sign and the like. "us-ascii" is
    // missing here because isUTF8Label takes it first.
    add("CP1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                   "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                   "windows-1252", "x-cp1252"});
    add("CP1253", {"cp1253", "windows-1253", "x-cp1253"});
    add("CP1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                   "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
    add("CP1255", {"cp1255", "windows-1255", "x-cp1255"});
    add("CP1256", {"cp1256", "windows-1256", "x-cp1256"});
    add("CP1257", {"cp1257", "windows-1257", "x-cp1257"});
    add("CP1258", {"cp1258", "windows-1258", "x-cp1258"});
    add("MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"});
    // GBK is a superset of GB2312, so characters beyond the declared set still decode. The
    // Shift_JIS and EUC-KR labels below are widened in the same way.
    add("GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
                "iso-ir-58", "x-gbk"});
    add("GB18030", {"gb18030"});
    add("BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
    add("WINDOWS-31J", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis",
                        "windows-31j", "x-sjis"});
    add("CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                  "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
    add("UTF-16BE", {"unicodefffe", "utf-16be"});
    // Plain "utf-16" states no byte order and is read as little-endian.
    add("UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16",
                     "utf-16le"});
    return t;
  }();
  return *table;
}

// Expects a trimmed, lower-case label. An empty one counts as UTF-8, so text without a declared
// charset bypasses iconv and just loses its invalid bytes.
bool isUTF8Label(std::string_view l) {
  return l.empty() || l == "utf-8" || l == "utf8" || l == "us-ascii" || l == "unicode-1-1-utf-8" ||
         l == "unicode11utf8" || l == "unicode20utf8" || l == "x-unicode20utf8";
}

// Appends U+FFFD, whose three bytes are the 3 that toUTF8 makes room for.
void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Q-encoded text of an encoded word ("_" for blanks).
std::string decodeQ(std::string_view s, bool* ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // Both digits must lie inside s. For "=4" at the end, i + 2 equals the size, h stays -1 and
      // the whole word is rejected.
      int h = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (h < 0 || l < 0) {
        *ok = false;
        return out;
      }
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One encoded word "=?charset?enc?text?=", decoded; none when it is not one
// or its charset is unknown.
std::optional<std::string> decodeWord(std::string_view w) {
  if (w.size() < 8 || !str::HasPrefix(w, "=?") || !str::HasSuffix(w, "?=")) return std::nullopt;
  std::string_view inner = w.substr(2, w.size() - 4);
  size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = inner.find('?', q1 + 1);
  // The encoding is a single letter, so the second "?" has to stand two places after the first.
  if (q2 == std::string_view::npos || q2 != q1 + 2) return std::nullopt;
  std::string charset = str::ToLowerASCII(inner.substr(0, q1));
  // RFC 2231 lets a language follow the charset, as in "utf-8*en"; it is cut off before the
  // lookup.
  if (size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  char enc = inner[q1 + 1];
  std::string_view text = inner.substr(q2 + 1);
  if (text.find('?') != std::string_view::npos) return std::nullopt;
  std::string raw;
  if (enc == 'b' || enc == 'B') {
    auto d = base64::StdDecode(text);
    if (!d) return std::nullopt;
    raw = std::move(*d);
  } else if (enc == 'q' || enc == 'Q') {
    bool ok = true;
    raw = decodeQ(text, &ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (isUTF8Label(charset)) return dropInvalidUTF8(raw);
  auto conv = toUTF8(raw, charset);
  // A word without text decodes to nothing in any charset, so an unknown charset is no failure
  // here.
  if (!conv) return raw.empty() ? std::optional<std::string>(std::string()) : std::nullopt;
  return conv;
}

// Tells formatParam whether a value can go unquoted. Besides the listed separators, blanks,
// control characters and bytes above ASCII are refused.
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Punctuation an extended parameter value keeps unescaped.
constexpr std::string_view kAttrPunct = "!#$&+^`|";

// charset'language'percent-encoded text, decoded.
std::optional<std::string> decode2231(std::string_view v, bool withCharset) {
  // For example, "utf-8'en'%E2%82%AC" gives the euro sign; the language between the quotes is
  // ignored. Missing quotes or a broken escape give none, and paramValue then tries the other
  // forms of the parameter.
  std::string charset;
  if (withCharset) {
    size_t a = v.find('\'');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    charset = str::ToLowerASCII(v.substr(0, a));
    v = v.substr(b + 1);
  }
  std::string raw;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '%' && i + 2 < v.size()) {
      int h = hexDigit(v[i + 1]), l = hexDigit(v[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      raw += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (v[i] == '%') {
      return std::nullopt;
    } else {
      raw += v[i];
    }
  }
  if (!withCharset || isUTF8Label(charset)) return dropInvalidUTF8(raw);
  auto conv = toUTF8(raw, charset);
  // An unknown charset is not a failure: whatever is valid UTF-8 in the bytes is kept.
  return conv ? conv : std::optional<std::string>(dropInvalidUTF8(raw));
}

// Days since 1970-01-01 of a civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31, May (153 * 2 +
  // 2) / 5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Indexed by tm_wday and, for the months, tm_mon. Fixed tables keep the written dates in English
// whatever the locale.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Valid text is copied whole. Otherwise each byte that starts no valid character is skipped by
// itself and the scan resumes at the next one, so the text around the damage survives.
std::string dropInvalidUTF8(std::string_view s) {
  if (utf8::Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8::ValidLength(s.substr(i));
    if (n == 0) {
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Returns none when iconv has no converter for the charset, or when it stops with an unexpected
// error before any output. Undecodable bytes do not fail the text; they become U+FFFD.
std::optional<std::string> toUTF8(std::string_view data, std::string_view charset) {
  std::string label = str::ToLowerASCII(str::TrimSpace(charset));
  if (isUTF8Label(label)) return dropInvalidUTF8(data);
  std::string target;
  auto it = labelTable().find(label);
  // A label outside the table is tried under its own name, so charsets known to iconv alone still
  // work.
  target = it != labelTable().end() ? it->second : str::ToUpperASCII(label);
  iconv_t cd = ::iconv_open("UTF-8", target.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Four output bytes per input byte plus some slack is a first guess; E2BIG below doubles it.
  out.resize(data.size() * 4 + 16);
  char* in = const_cast<char*>(data.data());
  size_t inLeft = data.size();
  size_t used = 0;
  bool failed = false;
  while (inLeft > 0) {
    char* o = out.data() + used;
    size_t oLeft = out.size() - used;
    size_t r = ::iconv(cd, &in, &inLeft, &o, &oLeft);
    // iconv advances its pointers and counts even when it reports an error, so the progress is
    // recorded before the error is handled. o is derived again in each round because resize may
    // move the buffer.
    used = out.size() - oLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ is an invalid sequence, EINVAL one cut off by the end of the input. The byte after
    // the bad one is tried as a new start, so one broken character can leave several replacements.
    if (errno == EILSEQ || errno == EINVAL) {
      // One undecodable byte; the state restarts after it.
      if (used + 3 > out.size()) out.resize(out.size() * 2);
      out.resize(std::max(out.size(), used + 3));
      std::string rep;
      appendReplacement(rep);
      out.replace(used, 3, rep);
      used += 3;
      in++;
      inLeft--;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    failed = true;
    break;
  }
  // Flush a shift state.
  if (!failed) {
    // A converter may hold back a character until it sees what follows. The call without input
    // writes it out, and needs free space to do so.
    out.resize(std::max(out.size(), used + 16));
    char* o = out.data() + used;
    size_t oLeft = out.size() - used;
    ::iconv(cd, nullptr, nullptr, &o, &oLeft);
    used = out.size() - oLeft;
  }
  ::iconv_close(cd);
  out.resize(used);
  // An error after some output keeps the text converted so far.
  if (failed && used == 0) return std::nullopt;
  return dropInvalidUTF8(out);
}

// Decoding stops at the first fault and returns what came before it, so a damaged part still shows
// its beginning. If nothing was decoded by then, the data comes back as it was, as it does for
// 7bit, 8bit and unknown encodings; the caller is not told which case applied.
std::string decodeTransfer(std::string_view data, std::string_view encoding) {
  std::string enc = str::ToLowerASCII(str::TrimSpace(encoding));
  if (enc == "base64") {
    std::string out;
    out.reserve(data.size() * 3 / 4);
    // acc gathers 6 bits per character and bits counts those not yet written. "TWE=" gives 010011
    // 010110 000100: "M" is written after the second character, "a" after the third, and the last
    // 2 bits are dropped.
    uint32_t acc = 0;
    int bits = 0;
    bool ended = false;
    bool fault = false;
    for (char c : data) {
      if (c == '\r' || c == '\n') continue;
      int v;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else if (c == '=') {
        // After padding, more "=" and line breaks are tolerated, but another base64 character is a
        // fault, so a second run glued to the first is left out.
        ended = true;
        continue;
      } else {
        fault = true;
        break;
      }
      if (ended) {
        fault = true;
        break;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    if (fault && out.empty()) return std::string(data);
    return out;
  }
  if (enc == "quoted-printable") {
    std::string out;
    out.reserve(data.size());
    size_t i = 0;
    bool fault = false;
    while (i < data.size()) {
      // One line (without its break) and whether a break followed.
      size_t nl = data.find('\n', i);
      bool hasBreak = nl != std::string_view::npos;
      std::string_view line = data.substr(i, hasBreak ? nl - i : std::string_view::npos);
      i = hasBreak ? nl + 1 : data.size();
      // Blanks at the end of an encoded line are not part of the text and go before the scan. An
      // "=" followed by blanks thereby becomes the last character and counts as a soft break.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
      bool soft = false;
      for (size_t k = 0; k < line.size(); k++) {
        char c = line[k];
        if (c != '=') {
          out += c;
          continue;
        }
        if (k + 1 == line.size()) {
          soft = true;
          break;
        }
        int h = hexDigit(line[k + 1]);
        int l = k + 2 < line.size() ? hexDigit(line[k + 2]) : -1;
        if (h < 0 || l < 0) {
          fault = true;
          break;
        }
        out += static_cast<char>(h * 16 + l);
        k += 2;
      }
      if (fault) break;
      // A hard break comes out as CRLF even if the input had a bare LF. A soft break joins the
      // lines, and a last line without a break gets none.
      if (hasBreak && !soft) out += "\r\n";
    }
    if (fault && out.empty()) return std::string(data);
    return out;
  }
  return std::string(data);
}

// The order matters: the charset describes the bytes beneath the transfer encoding. With an
// unknown charset the valid UTF-8 among them is returned, so the caller gets text either way.
std::string decodePart(std::string_view data, std::string_view encoding, std::string_view charset) {
  std::string raw = decodeTransfer(data, encoding);
  std::string cs = str::ToLowerASCII(str::TrimSpace(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii") return dropInvalidUTF8(raw);
  auto conv = toUTF8(raw, cs);
  if (!conv) return dropInvalidUTF8(raw);
  return std::move(*conv);
}

// Blanks between two encoded words are dropped, because a writer has to insert them when it splits
// a long text; those beside plain text stay. "=?utf-8?q?a?= =?utf-8?q?b?= c" gives "ab c". A word
// that cannot be decoded is copied as it stands.
std::string decodeWords(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  bool prevEncoded = false;
  std::string pendingSpace;
  while (i < text.size()) {
    size_t start = text.find("=?", i);
    if (start == std::string_view::npos) {
      out += pendingSpace;
      out.append(text.substr(i));
      break;
    }
    std::string_view between = text.substr(i, start - i);
    // The word ends at the "?=" after its charset and encoding.
    size_t q1 = text.find('?', start + 2);
    size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    // The search starts behind q2 because the text may begin with "=": in "=?utf-8?q?=41?=" the
    // "?=" at q2 would otherwise end the word too early.
    size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
    if (end == std::string_view::npos) {
      out += pendingSpace;
      out.append(text.substr(i));
      break;
    }
    std::string_view word = text.substr(start, end + 2 - start);
    auto dec = decodeWord(word);
    bool onlySpace = str::TrimSpace(between).empty();
    if (dec) {
      if (!(prevEncoded && onlySpace)) {
        out += pendingSpace;
        out.append(between);
      }
      out += *dec;
      prevEncoded = true;
    } else {
      out += pendingSpace;
      out.append(between);
      out.append(word);
      prevEncoded = false;
    }
    pendingSpace.clear();
    i = end + 2;
  }
  return out;
}

// Printable ASCII and tab can stand in a header as they are; anything else, line breaks included,
// calls for encoding.
bool needsEncoding(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

// headerField breaks lines at spaces alone, so a longer run without one (a tab does not end it)
// could pass the 998 characters RFC 5322 allows per line. encodeWords encodes such text to gain
// places to break.
bool unfoldable(std::string_view text) {
  // The longest field name written with such text is "Subject: ".
  constexpr size_t kLongestWord = 998 - 16;
  size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? 0 : run + 1;
    if (run > kLongestWord) return true;
  }
  return false;
}

// A header line that holds encoded words is at most 76 characters long
// (RFC 2047), and so are the lines of parameter continuations. Folded lines
// begin with a blank; the first encoded word shares its line with the
// longest field name written with such text, "Subject: ".
constexpr size_t kEncodedLine = 76;
// A field name longer than this would push the first encoded word past the 76 characters.
constexpr size_t kLongestFieldName = 9;

// Text that can go out as it is comes back unchanged unless force is set. Otherwise it becomes
// encoded words joined by single blanks, at which headerField folds and which decodeWords drops
// again.
std::string encodeWords(std::string_view text, bool q, bool force) {
  if (!force && !needsEncoding(text) && !unfoldable(text)) return std::string(text);
  const std::string prefix = q ? "=?utf-8?q?" : "=?utf-8?b?";
  std::string out;
  // The first word may take 76 - 9 = 67 characters, later ones 75, since the folding blank uses
  // one. out stays empty until the first flush, so the limit has to be asked for anew at each
  // check.
  auto maxWord = [&] { return out.empty() ? kEncodedLine - kLongestFieldName : kEncodedLine - 1; };
  std::string cur;  // encoded text of the current word
  std::string pendingRaw;  // B: raw bytes of the current word
  auto flush = [&] {
    if (!q) cur = base64::StdEncode(pendingRaw);
    if (cur.empty()) return;
    if (!out.empty()) out += ' ';
    out += prefix + cur + "?=";
    cur.clear();
    pendingRaw.clear();
  };
  size_t i = 0;
  std::string s = dropInvalidUTF8(text);
  while (i < s.size()) {
    size_t n = utf8::ValidLength(std::string_view(s).substr(i));
    if (n == 0) n = 1;
    // A character is not split between words, since each word is decoded by itself: half of a
    // two-byte character in either word would be invalid UTF-8 and lost.
    std::string_view ch = std::string_view(s).substr(i, n);
    i += n;
    if (q) {
      std::string enc;
      for (unsigned char c : ch) {
        if (c == ' ') enc += '_';
        else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') enc += static_cast<char>(c);
        else {
          enc += '=';
          enc += kHex[c >> 4];
          enc += kHex[c & 15];
        }
      }
      if (prefix.size() + cur.size() + enc.size() + 2 > maxWord()) flush();
      cur += enc;
    } else {
      // The base64 length, padding included, if this character joins the word. After the 12
      // characters of the frame a first word has room for 52 encoded characters (39 bytes), a
      // later one for 60 (45 bytes).
      size_t encLen = (pendingRaw.size() + ch.size() + 2) / 3 * 4;
      if (prefix.size() + encLen + 2 > maxWord()) flush();
      pendingRaw.append(ch);
      cur = "x";  // not empty: flush encodes pendingRaw
    }
  }
  flush();
  return out;
}

// Expects CRLF between lines and keeps those breaks. A lone CR or LF is treated as data and
// becomes =0D or =0A.
std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i <= text.size()) {
    size_t br = text.find("\r\n", i);
    std::string_view line = text.substr(i, br == std::string_view::npos ? std::string_view::npos : br - i);
    size_t col = 0;
    for (size_t k = 0; k < line.size(); k++) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      bool last = k + 1 == line.size();
      char tok[4];
      size_t len;
      // A blank at the end of a line is written as =20 or =09, since decoders strip literal ones,
      // as decodeTransfer does.
      if ((c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        tok[0] = static_cast<char>(c);
        len = 1;
      } else {
        tok[0] = '=';
        tok[1] = kHex[c >> 4];
        tok[2] = kHex[c & 15];
        len = 3;
      }
      // Room for the soft break's "=" unless this is the line's last token.
      size_t room = last ? 76 : 75;
      // Tokens move to the next line whole, so an escape is not torn apart. At column 73 an escape
      // that is not the last token would end at 76 and leave no place for the "=", so the break
      // comes first.
      if (col + len > room) {
        out += "=\r\n";
        col = 0;
      }
      out.append(tok, len);
      col += len;
    }
    if (br == std::string_view::npos) break;
    out += "\r\n";
    i = br + 2;
  }
  return out;
}

// MIME allows base64 lines of at most 76 characters. Each line ends in CRLF, the last one too;
// empty data gives an empty string.
std::string base64Lines(std::string_view data) {
  std::string enc = base64::StdEncode(data);
  std::string out;
  out.reserve(enc.size() + enc.size() / 76 * 2 + 2);
  for (size_t i = 0; i < enc.size(); i += 76) {
    out.append(enc, i, 76);
    out += "\r\n";
  }
  return out;
}

namespace {

// name*=utf-8''value, percent-encoded; when that does not fit on a folded
// line of its own, RFC 2231 continuations (name*0*=utf-8''...;
// name*1*=...), each on a line of its own and holding whole characters.
std::string extendedParam(std::string_view name, std::string_view value) {
  const std::string charset = "utf-8''";
  std::string whole = url::PercentEscape(value, kAttrPunct);
  // Counts the folding blank, the name, "*=", the charset, the value and a closing ";". With the
  // name "filename" that is 19 characters besides the value, leaving 57 for it.
  if (1 + name.size() + 2 + charset.size() + whole.size() + 1 <= kEncodedLine) {
    return std::string(name) + "*=" + charset + whole;
  }
  std::string out, segment;
  int n = 0;
  // Segment 0 alone names the charset. The length depends on n, so head() is computed again for
  // each size check.
  auto head = [&] { return std::string(name) + "*" + std::to_string(n) + "*=" + (n == 0 ? charset : ""); };
  auto flush = [&] {
    if (!out.empty()) out += "; ";
    out += head() + segment;
    segment.clear();
    n++;
  };
  for (size_t i = 0; i < value.size();) {
    size_t len = utf8::ValidLength(value.substr(i));
    // A byte that starts no valid character is escaped by itself, which also keeps the loop
    // moving.
    if (len == 0) len = 1;
    std::string enc = url::PercentEscape(value.substr(i, len), kAttrPunct);
    i += len;
    // A folded line: the blank, the segment and its ";".
    if (!segment.empty() && 1 + head().size() + segment.size() + enc.size() + 1 > kEncodedLine) flush();
    segment += enc;
  }
  flush();
  return out;
}

}  // namespace

// Uses the simplest form that can hold the value: a bare token, a quoted string with quotes and
// backslashes escaped, or the extended form for non-ASCII and control characters. "a b.txt" is
// quoted, and an empty value, which is no token, becomes name="".
std::string formatParam(std::string_view name, std::string_view value) {
  bool ascii = true, token = !value.empty();
  for (unsigned char c : value) {
    if (c >= 0x80 || (c < ' ' && c != '\t') || c == 0x7f) ascii = false;
    if (!isTokenChar(c)) token = false;
  }
  std::string out(name);
  if (!ascii) return extendedParam(name, value);
  out += '=';
  if (token) return out + std::string(value);
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Tries name*, then the numbered continuations, then the plain name, because senders add a plain
// value as a fallback for older readers. Names in params have to be in lower case, since just the
// requested name is lowered here. An absent parameter gives "".
std::string paramValue(const std::vector<Param>& params, std::string_view name) {
  std::string lname = str::ToLowerASCII(name);
  std::optional<std::string> plain;
  for (const Param& p : params) {
    if (p.name == lname) {
      plain = decodeWords(p.value);
      break;
    }
  }
  for (const Param& p : params) {
    if (p.name == lname + "*") {
      // If this form does not decode, the search goes on to the continuations and the plain value.
      if (auto v = decode2231(p.value, true)) return *v;
    }
  }
  // Continuations: name*0[*], name*1[*], ...
  std::string assembled;
  // Bytes of the segments are collected first and converted once at the end, since a multi-byte
  // character may be split between two segments.
  std::string raw;
  bool any = false;
  std::string charset;
  for (int n = 0; n < 1000; n++) {
    std::string key = lname + "*" + std::to_string(n);
    const Param* found = nullptr;
    bool encoded = false;
    for (const Param& p : params) {
      if (p.name == key) found = &p;
      if (p.name == key + "*") {
        found = &p;
        // For the same number an encoded segment wins over a plain one.
        encoded = true;
        break;
      }
    }
    // Numbers must run from 0 without a gap; segments behind a missing one are ignored.
    if (!found) break;
    any = true;
    std::string_view v = found->value;
    if (encoded) {
      if (n == 0) {
        size_t a = v.find('\'');
        size_t b = a == std::string_view::npos ? a : v.find('\'', a + 1);
        if (b != std::string_view::npos) {
          charset = str::ToLowerASCII(v.substr(0, a));
          v = v.substr(b + 1);
        }
      }
      for (size_t i = 0; i < v.size(); i++) {
        // A malformed escape stays as literal text here, whereas decode2231 gives up on the value.
        int h = v[i] == '%' && i + 2 < v.size() ? hexDigit(v[i + 1]) : -1;
        int l = h >= 0 ? hexDigit(v[i + 2]) : -1;
        if (h >= 0 && l >= 0) {
          raw += static_cast<char>(h * 16 + l);
          i += 2;
        } else {
          raw += v[i];
        }
      }
    } else {
      raw.append(v);
    }
  }
  if (any) {
    if (charset.empty() || isUTF8Label(charset)) return dropInvalidUTF8(raw);
    auto conv = toUTF8(raw, charset);
    return conv ? *conv : dropInvalidUTF8(raw);
  }
  return plain ? *plain : std::string();
}

// Reads dates such as "Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", where day name, seconds and zone
// may be absent. The day name is skipped without being compared to the date. None is returned when
// another field is missing or unreadable.
std::optional<SysTime> parseDate(std::string_view text) {
  // Comments dropped, commas as blanks.
  std::string s;
  // Comments may nest, hence a depth and not a flag. A ")" outside a comment stays in the text.
  int depth = 0;
  for (char c : text) {
    if (c == '(') depth++;
    else if (c == ')' && depth > 0) depth--;
    else if (depth == 0) s += (c == ',' ? ' ' : c);
  }
  std::vector<std::string> f = str::Fields(s);
  size_t i = 0;
  if (i < f.size() && !f[i].empty() && !(f[i][0] >= '0' && f[i][0] <= '9')) i++;  // day name
  if (i + 4 > f.size()) return std::nullopt;
  auto day = str::ParseInt(f[i]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  int month = -1;
  std::string mon = str::ToLowerASCII(f[i + 1]).substr(0, 3);
  for (int m = 0; m < 12; m++) {
    if (str::ToLowerASCII(kMonthNames[m]) == mon) month = m + 1;
  }
  if (month < 0) return std::nullopt;
  auto year = str::ParseInt(f[i + 2]);
  if (!year) return std::nullopt;
  // Short years follow RFC 5322: 49 is 2049, 50 is 1950, and the three-digit 103 is 2003.
  if (f[i + 2].size() <= 2) *year += *year < 50 ? 2000 : 1900;
  else if (f[i + 2].size() == 3) *year += 1900;
  std::vector<std::string> hms = str::Split(f[i + 3], ":");
  if (hms.size() < 2 || hms.size() > 3) return std::nullopt;
  auto hh = str::ParseInt(hms[0]);
  auto mm = str::ParseInt(hms[1]);
  std::optional<int64_t> ss = hms.size() == 3 ? str::ParseInt(hms[2]) : std::optional<int64_t>(0);
  // Second 60 admits a leap second; the sum at the end carries it into the next minute.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  int64_t offset = 0;
  if (i + 4 < f.size()) {
    std::string z = f[i + 4];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5) {
      auto v = str::ParseInt(z.substr(1));
      // For "+0530" v is 530: 5 * 3600 + 30 * 60 = 19800 seconds.
      if (v) offset = (*v / 100 * 3600 + *v % 100 * 60) * (z[0] == '-' ? -1 : 1);
    } else {
      // A zone name not listed leaves the offset at 0, so the time is read as UTC, just as when no
      // zone is given.
      static const std::pair<const char*, int> kZones[] = {
          {"ut", 0}, {"gmt", 0}, {"z", 0}, {"utc", 0}, {"est", -5}, {"edt", -4}, {"cst", -6},
          {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
      std::string lz = str::ToLowerASCII(z);
      for (auto& [n, h] : kZones) {
        if (lz == n) offset = h * 3600;
      }
    }
  }
  int64_t days = daysFromCivil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day));
  // Local time is UTC plus the offset, so the offset is subtracted: 10:52 +0200 is 08:52 UTC.
  int64_t secs = days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset;
  return SysTime(std::chrono::seconds(secs));
}

namespace {

// The local time of t and its zone offset as "+hhmm".
struct LocalTime {
  struct tm tm {};
  std::string zone;
};
// Uses the time zone of the process, with the offset in force at t, daylight saving included.
LocalTime localTime(SysTime t) {
  LocalTime out;
  time_t tt = std::chrono::system_clock::to_time_t(t);
  localtime_r(&tt, &out.tm);
  long off = out.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first; otherwise both the hours and the minutes would come out negative.
  // -12600 seconds gives "-0330".
  if (off < 0) off = -off;
  out.zone = str::Sprintf("%c%02ld%02ld", sign, off / 3600, off % 3600 / 60);
  return out;
}

}  // namespace

// The form of a Date header, as in "Tue, 01 Jul 2003 10:52:37 +0200".
std::string formatDate(SysTime t) {
  LocalTime l = localTime(t);
  return str::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s", kDayNames[l.tm.tm_wday], l.tm.tm_mday,
                      kMonthNames[l.tm.tm_mon], l.tm.tm_year + 1900, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec,
                      l.zone.c_str());
}

// The date-time form of IMAP, as in "01-Jul-2003 10:52:37 +0200", without the quotes the protocol
// puts around it.
std::string internalDate(SysTime t) {
  LocalTime l = localTime(t);
  return str::Sprintf("%02d-%s-%04d %02d:%02d:%02d %s", l.tm.tm_mday, kMonthNames[l.tm.tm_mon],
                      l.tm.tm_year + 1900, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.zone.c_str());
}

// The date form of IMAP search keys, as in "1-Jul-2003". The day is the local one, which near
// midnight can differ from the day in UTC.
std::string searchDate(SysTime t) {
  LocalTime l = localTime(t);
  return str::Sprintf("%d-%s-%04d", l.tm.tm_mday, kMonthNames[l.tm.tm_mon], l.tm.tm_year + 1900);
}

// A line break inside a value would end the field and let the rest pass for further header lines,
// so CR and LF each become a blank.
std::string headerText(std::string_view text) {
  std::string v(text);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

// Splits the value into pieces that begin with their blank and starts a new line before a piece
// that would pass 76 characters. The blank then opens the continuation line, as folding requires,
// and unfolding restores the value.
std::string headerField(std::string_view name, std::string_view value) {
  std::string v = headerText(value);
  std::string out(name);
  out += ": ";
  size_t lineLen = out.size();
  size_t i = 0;
  bool first = true;
  while (i < v.size()) {
    size_t sp = v.find(' ', i + 1);
    std::string_view piece = std::string_view(v).substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    // The first piece stays beside the field name. A lone blank, as in a run of blanks, is not
    // moved either, since it could leave a line of nothing but white space. A word longer than 76
    // characters is not cut and gets an overlong line.
    if (!first && piece.size() > 1 && piece[0] == ' ' && lineLen + piece.size() > 76) {
      out += "\r\n";
      lineLen = 0;
    }
    out.append(piece);
    lineLen += piece.size();
    first = false;
    i += piece.size();
  }
  return out + "\r\n";
}

}  // namespace norvel::mail
