#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/package.h"
#include "office/writer.h"

namespace norvel::office {

namespace {

// A tokenizer of raw XML that keeps byte offsets and prefixes as written. It
// checks the syntax of each token but not that tags match, so an edit can
// touch the bytes of a few elements and copy every other byte unread.
class rawTokens {
 public:
  enum Kind { kEnd, kStartTag, kEndTag, kText };
  struct Token {
    Kind kind = kEnd;
    size_t start = 0;  // offset of the token's first byte
    size_t end = 0;    // offset after its last byte
    std::string_view prefix, local;
    bool selfClosing = false;
    // Start tags: the namespace declarations "xmlns:prefix" with their values.
    std::vector<std::pair<std::string_view, std::string_view>> decls;
    // Text: the raw bytes (entities undecoded) and whether it is CDATA.
    std::string_view raw;
    bool cdata = false;
  };

  explicit rawTokens(std::string_view data) : d_(data) {}

  // The next token; a syntax error stops the scan.
  Result<Token> next();

  // Character data with entities and character references decoded.
  Result<std::string> decode(const Token& t) const;

 private:
  Error syntax(size_t at, const std::string& what) const {
    size_t line = 1 + static_cast<size_t>(std::count(d_.begin(), d_.begin() + static_cast<long>(std::min(at, d_.size())), '\n'));
    return Error::New(str::Sprintf("XML syntax error on line %zu: %s", line, what.c_str()));
  }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool nameEnd(char c) {
    return space(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'';
  }
  void skipSpace() {
    while (i_ < d_.size() && space(d_[i_])) i_++;
  }
  std::string_view name() {
    size_t b = i_;
    while (i_ < d_.size() && !nameEnd(d_[i_])) i_++;
    return d_.substr(b, i_ - b);
  }
  static void split(std::string_view n, Token& t) {
    auto cut = str::Cut(n, ":");
    if (cut.found && !cut.before.empty() && !cut.after.empty()) {
      t.prefix = cut.before;
      t.local = cut.after;
    } else {
      t.local = n;
    }
  }
  // Moves past the next close; false at the end of the input.
  bool skipPast(std::string_view close) {
    size_t e = d_.find(close, i_);
    if (e == std::string_view::npos) return false;
    i_ = e + close.size();
    return true;
  }
  Result<Token> token();

  std::string_view d_;
  size_t i_ = 0;
};

// Comments, processing instructions and directives are skipped.
Result<rawTokens::Token> rawTokens::next() {
  for (;;) {
    size_t before = i_;
    NORVEL_ASSIGN_OR_RETURN(Token t, token());
    if (t.kind != kEnd || i_ >= d_.size() || i_ == before) return t;
  }
}

// One token, or an empty one (kind kEnd) after something skipped.
Result<rawTokens::Token> rawTokens::token() {
  Token t;
  if (i_ >= d_.size()) return t;
  t.start = i_;
  if (d_[i_] != '<') {
    size_t lt = d_.find('<', i_);
    if (lt == std::string_view::npos) lt = d_.size();
    t.kind = kText;
    t.raw = d_.substr(i_, lt - i_);
    i_ = lt;
    t.end = i_;
    return t;
  }
  std::string_view rest = d_.substr(i_);
  if (str::HasPrefix(rest, "<!--")) {
    i_ += 4;
    if (!skipPast("-->")) return syntax(d_.size(), "unexpected EOF in comment");
    return t;
  }
  if (str::HasPrefix(rest, "<![CDATA[")) {
    size_t e = d_.find("]]>", i_ + 9);
    if (e == std::string_view::npos) return syntax(d_.size(), "unexpected EOF in CDATA section");
    t.kind = kText;
    t.cdata = true;
    t.raw = d_.substr(i_ + 9, e - i_ - 9);
    i_ = e + 3;
    t.end = i_;
    return t;
  }
  if (str::HasPrefix(rest, "<?")) {
    i_ += 2;
    if (!skipPast("?>")) return syntax(d_.size(), "unexpected EOF in processing instruction");
    return t;
  }
  if (str::HasPrefix(rest, "<!")) {
    // A directive: nested brackets and quoted texts may hold '>'.
    int depth = 0;
    char quote = 0;
    for (i_ += 2; i_ < d_.size(); i_++) {
      char c = d_[i_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        depth++;
      } else if (c == '>') {
        if (depth-- == 0) {
          i_++;
          return t;
        }
      }
    }
    return syntax(d_.size(), "unexpected EOF in directive");
  }
  i_++;
  if (i_ < d_.size() && d_[i_] == '/') {
    i_++;
    std::string_view n = name();
    if (n.empty()) return syntax(i_, "expected element name after </");
    skipSpace();
    if (i_ >= d_.size() || d_[i_] != '>') {
      return syntax(i_, "invalid characters between </" + std::string(n) + " and >");
    }
    i_++;
    t.kind = kEndTag;
    split(n, t);
    t.end = i_;
    return t;
  }
  std::string_view n = name();
  if (n.empty()) return syntax(i_, "expected element name after <");
  t.kind = kStartTag;
  split(n, t);
  for (;;) {
    skipSpace();
    if (i_ >= d_.size()) return syntax(i_, "unexpected EOF");
    if (d_[i_] == '/') {
      if (i_ + 1 >= d_.size() || d_[i_ + 1] != '>') return syntax(i_, "expected /> in element");
      t.selfClosing = true;
      i_ += 2;
      break;
    }
    if (d_[i_] == '>') {
      i_++;
      break;
    }
    std::string_view an = name();
    if (an.empty()) return syntax(i_, "expected attribute name in element");
    skipSpace();
    if (i_ >= d_.size() || d_[i_] != '=') return syntax(i_, "attribute name without = in element");
    i_++;
    skipSpace();
    if (i_ >= d_.size() || (d_[i_] != '"' && d_[i_] != '\'')) {
      return syntax(i_, "unquoted or missing attribute value in element");
    }
    char q = d_[i_++];
    size_t e = d_.find(q, i_);
    if (e == std::string_view::npos) return syntax(d_.size(), "unexpected EOF");
    std::string_view value = d_.substr(i_, e - i_);
    if (value.find('<') != std::string_view::npos) return syntax(i_, "unescaped < inside quoted string");
    i_ = e + 1;
    if (str::HasPrefix(an, "xmlns:")) t.decls.emplace_back(an.substr(6), value);
  }
  t.end = i_;
  return t;
}

Result<std::string> rawTokens::decode(const Token& t) const {
  if (t.cdata) return std::string(t.raw);
  std::string out;
  std::string_view s = t.raw;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t semi = s.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > 12) {
      return syntax(t.start + amp, "invalid character entity " + std::string(s.substr(amp, 8)));
    }
    std::string_view ent = s.substr(amp + 1, semi - amp - 1);
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (str::HasPrefix(ent, "#")) {
      std::string_view num = ent.substr(1);
      int base = 10;
      if (str::HasPrefix(num, "x")) {
        num.remove_prefix(1);
        base = 16;
      }
      uint32_t v = 0;
      bool ok = !num.empty();
      for (char c : num) {
        int dv = c >= '0' && c <= '9'   ? c - '0'
                 : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
        if (dv < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(dv);
      }
      if (!ok || v > 0x10FFFF || v == 0 || (v >= 0xD800 && v <= 0xDFFF)) {
        return syntax(t.start + amp, "invalid character entity &" + std::string(ent) + ";");
      }
      utf8::Append(out, static_cast<char32_t>(v));
    } else {
      return syntax(t.start + amp, "invalid character entity &" + std::string(ent) + ";");
    }
    i = semi + 1;
  }
  return out;
}

// One rewrite of a text element.
struct change {
  const docxTextNode* node;
  std::string text;
};

}  // namespace

Result<std::vector<docxParagraph>> scanDocxParagraphs(std::string_view data) {
  rawTokens toks(data);
  std::string mainPrefix = "w";
  bool first = true;
  int skip = 0;  // depth inside a Fallback branch
  std::vector<docxParagraph> open;
  std::vector<docxParagraph> out;
  bool inText = false;
  int nested = 0;  // text elements opened inside the open one
  docxTextNode cur;
  for (;;) {
    NORVEL_ASSIGN_OR_RETURN(rawTokens::Token t, toks.next());
    if (t.kind == rawTokens::kEnd) break;
    if (t.kind == rawTokens::kText) {
      if (inText && skip == 0) {
        NORVEL_ASSIGN_OR_RETURN(std::string text, toks.decode(t));
        cur.text += text;
      }
      continue;
    }
    bool start = t.kind == rawTokens::kStartTag;
    if (start && first) {
      first = false;
      for (const auto& [prefix, value] : t.decls) {
        if (value == kWordMainNS) mainPrefix = std::string(prefix);
      }
    }
    // A self-closing tag is a start tag followed by its end tag.
    for (int pass = 0; pass < (start && t.selfClosing ? 2 : 1); pass++) {
      bool opening = start && pass == 0;
      if (skip > 0) {
        skip += opening ? 1 : -1;
        continue;
      }
      if (opening && t.local == "Fallback") {
        skip = 1;
        continue;
      }
      if (t.prefix != mainPrefix) continue;
      if (t.local == "p") {
        if (opening) {
          open.emplace_back();
        } else if (!open.empty()) {
          out.push_back(std::move(open.back()));
          open.pop_back();
        }
      } else if (t.local == "t") {
        if (opening) {
          if (inText) {
            nested++;
          } else if (!open.empty()) {
            inText = true;
            cur = docxTextNode{t.start, 0, std::string(t.prefix), ""};
          }
        } else if (inText) {
          if (nested > 0) {
            nested--;
          } else {
            inText = false;
            cur.end = t.end;
            if (!open.empty()) open.back().push_back(std::move(cur));
          }
        }
      }
    }
  }
  return out;
}

Result<std::string> editDocx(const std::string& path, std::string_view old,
                             std::string_view replacement) {
  auto za = openArchive(path);
  if (!za.ok()) {
    return i18n::E("打不开 {path}：不是有效的 docx（{err}）", {"path", path, "err", za.error()});
  }
  ooxmlPackage pkg = ooxmlPackage::adopt(*za);
  std::string main = pkg.mainPartOf(kWordDefaultMain);
  NORVEL_ASSIGN_OR_RETURN(std::string data, pkg.read(main));
  auto parsed = scanDocxParagraphs(data);
  if (!parsed.ok()) {
    return Error::Wrap(i18n::D("解析 {name} 失败", {"name", main}) + ": ", parsed.error());
  }
  const auto& paragraphs = *parsed;

  size_t total = 0;
  const docxParagraph* target = nullptr;
  size_t s = 0;
  for (const auto& p : paragraphs) {
    std::string joined;
    for (const auto& n : p) joined += n.text;
    size_t count = 0;
    for (size_t at = joined.find(old); at != std::string::npos;
         at = joined.find(old, at + old.size())) {
      if (count == 0 && total == 0) {
        target = &p;
        s = at;
      }
      count++;
    }
    total += count;
  }
  if (total == 0) {
    return i18n::E(
        "文档正文里找不到 old_text；先用 read_office 确认原文（它不能跨段落，也不能含 Markdown "
        "标记）");
  }
  if (total > 1) {
    return i18n::E("old_text 在文档里出现了 {n} 次，无法确定改哪一处；请带上更多上下文使其唯一",
                   {"n", total});
  }

  std::vector<change> changes;
  size_t g = s + old.size();
  size_t e = 0;
  for (const auto& n : *target) {
    size_t f = e + n.text.size();
    if (!n.text.empty() && s < f && e < g) {
      std::string text;
      if (changes.empty()) {
        text = n.text.substr(0, s - e);
        text.append(replacement);
      }
      if (g < f) text += n.text.substr(g - e);
      changes.push_back({&n, std::move(text)});
    }
    e = f;
  }
  // Ranges out of order or overlapping would splice one element into
  // another: such a document is refused rather than corrupted.
  for (size_t k = 1; k < changes.size(); k++) {
    if (changes[k].node->start < changes[k - 1].node->end) {
      return Error::Wrap(i18n::D("解析 {name} 失败", {"name", main}) + ": ",
                         Error::New("text elements overlap"));
    }
  }

  std::string updated;
  updated.reserve(data.size() + replacement.size() + 64);
  size_t from = 0;
  for (const auto& c : changes) {
    updated.append(data, from, c.node->start - from);
    updated += runTextXML(c.text, c.node->prefix);
    from = c.node->end;
  }
  updated.append(data, from, std::string::npos);
  return repackage(pkg, {{main, updated}}, {}, {});
}

}  // namespace norvel::office
