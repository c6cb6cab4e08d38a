/*
 * Reads one mail address into a display name and an addr-spec, and writes such a pair back as
 * header text. Parser is a cursor over the text: its methods move i_ past what they accept, and it
 * only views the text, which must outlive it. parseAddress first tries a bare address and, since
 * addrSpec puts the cursor back on failure, can then read the same text as a name with an address
 * in angle brackets. The local part is held unquoted in between, so formatAddress decides anew
 * whether it needs quotes.
 */
#include "mail/address.h"

#include "base/strings.h"
#include "mail/mime.h"

namespace norvel::mail {

namespace {

bool isSpecial(char c) {
  return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
}

// Visible ASCII or any byte of a multi-byte character.
bool isVchar(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

bool isAtext(char c, bool dot) {
  // The dot is settled before isSpecial, which lists it too. With dot set, "bob.lee" is taken
  // whole; without it the run stops after "bob".
  if (c == '.') return dot;
  if (isSpecial(c)) return false;
  return isVchar(static_cast<unsigned char>(c));
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool empty() const { return i_ >= s_.size(); }
  // No bounds check: callers must know that the text is not used up.
  char peek() const { return s_[i_]; }
  bool consume(char c) {
    if (!empty() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (!empty() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) i_++;
  }
  // Folding white space and comments; false for an unterminated comment.
  bool skipCFWS() {
    skipSpace();
    while (!empty() && peek() == '(') {
      std::string ignored;
      if (!comment(&ignored)) return false;
      skipSpace();
    }
    return true;
  }
  // Takes a comment without its outer parentheses; nested ones are kept and counted. "(a (b) c)"
  // gives "a (b) c", as the inner ')' only brings depth back to 1. A backslash takes the next
  // character as text, uncounted.
  bool comment(std::string* out) {
    if (!consume('(')) return false;
    int depth = 1;
    while (!empty()) {
      char c = s_[i_++];
      if (c == '\\' && !empty()) {
        *out += s_[i_++];
        continue;
      }
      if (c == '(') depth++;
      if (c == ')' && --depth == 0) return true;
      *out += c;
    }
    return false;
  }

  // Returns the text between the quotes with escapes resolved, which may be empty. An unclosed
  // string puts the cursor back; a line break inside one does not.
  Result<std::string> quotedString() {
    size_t start = i_;
    if (!consume('"')) return Error::New("mail: missing quoted string");
    std::string out;
    while (!empty()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (empty()) break;
        out += s_[i_++];
        continue;
      }
      if (c == '\r' || c == '\n') return Error::New("mail: bad character in quoted-string");
      out += c;
    }
    i_ = start;
    return Error::New("mail: unclosed quoted-string");
  }

  Result<std::string> atom(bool dot) {
    size_t start = i_;
    while (!empty() && isAtext(peek(), dot)) i_++;
    if (i_ == start) return Error::New("mail: invalid string");
    std::string a(s_.substr(start, i_ - start));
    // Checked after the cursor has moved, so a caller that wants another try must restore it
    // itself, as addrSpec does.
    if (dot && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string::npos)) {
      return Error::New("mail: invalid string");
    }
    return a;
  }

  Result<std::string> addrSpec() {
    size_t start = i_;
    // Each failing exit puts the cursor back to where it started; parseAddress relies on that to
    // read the same text again as a name.
    auto fail = [&](Error e) -> Result<std::string> {
      i_ = start;
      return e;
    };
    std::string local;
    if (!skipCFWS()) return fail(Error::New("mail: misformatted parenthetical comment"));
    if (empty()) return fail(Error::New("mail: no addr-spec"));
    if (peek() == '"') {
      auto q = quotedString();
      if (!q.ok()) return fail(q.error());
      local = *q;
    } else {
      auto a = atom(true);
      if (!a.ok()) return fail(a.error());
      local = *a;
    }
    if (!skipCFWS()) return fail(Error::New("mail: misformatted parenthetical comment"));
    if (!consume('@')) return fail(Error::New("mail: missing @ in addr-spec"));
    if (!skipCFWS()) return fail(Error::New("mail: misformatted parenthetical comment"));
    if (empty()) return fail(Error::New("mail: no domain in addr-spec"));
    std::string domain;
    if (peek() == '[') {
      size_t d = i_;
      while (!empty() && peek() != ']') {
        if (peek() == '[' && i_ != d) return fail(Error::New("mail: bad character in domain-literal"));
        i_++;
      }
      if (!consume(']')) return fail(Error::New("mail: unclosed domain-literal"));
      domain = std::string(s_.substr(d, i_ - d));
    } else {
      auto a = atom(true);
      if (!a.ok()) return fail(a.error());
      domain = *a;
    }
    return local + "@" + domain;
  }

  // Words of a display name, encoded words decoded.
  Result<std::string> phrase() {
    std::string out;
    bool prevEncoded = false;
    bool any = false;
    for (;;) {
      if (!skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
      if (empty()) break;
      std::string word;
      bool encoded = false;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q.ok()) return q.error();
        word = *q;
      } else if (isAtext(peek(), true)) {
        // Dots are allowed in display names (obs-phrase).
        std::string w;
        while (!empty() && isAtext(peek(), true)) w += s_[i_++];
        if (w.empty()) return Error::New("mail: invalid string");
        if (str::HasPrefix(w, "=?") && str::HasSuffix(w, "?=")) {
          std::string d = decodeWords(w);
          // Text that decodes to itself is treated as an ordinary word and keeps the blank before
          // it.
          if (d != w) {
            encoded = true;
            w = d;
          }
        }
        word = w;
      } else {
        break;
      }
      // Blanks between two neighbouring encoded words belong to the encoding and are dropped, so a
      // long name split over several words joins up again. Other neighbours get one blank, however
      // many were written.
      if (any && !(prevEncoded && encoded)) out += ' ';
      out += word;
      prevEncoded = encoded;
      any = true;
    }
    if (!any) return Error::New("mail: missing word in phrase");
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// True when the local part can be written as a dot-atom.
bool dotAtom(std::string_view s) {
  // The same dot rules as in atom(), so a local part written without quotes can be read back.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : s) {
    if (!isAtext(c, true)) return false;
  }
  return true;
}

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<ParsedAddress> parseAddress(std::string_view text) {
  Parser p(text);
  if (!p.skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
  if (p.empty()) return Error::New("mail: no address");
  ParsedAddress out;
  auto spec = p.addrSpec();
  if (spec.ok()) {
    out.Address = *spec;
    p.skipSpace();
    if (!p.empty() && p.peek() == '(') {
      std::string c;
      if (!p.comment(&c)) return Error::New("mail: misformatted parenthetical comment");
      out.Name = decodeWords(std::string(str::TrimSpace(c)));
    }
  } else {
    if (p.peek() != '<') {
      auto name = p.phrase();
      if (!name.ok()) return name.error();
      out.Name = *name;
    }
    if (!p.skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
    if (!p.consume('<')) return Error::New("mail: no angle-addr");
    auto inner = p.addrSpec();
    if (!inner.ok()) return inner.error();
    if (!p.consume('>')) return Error::New("mail: unclosed angle-addr");
    out.Address = *inner;
  }
  if (!p.skipCFWS()) return Error::New("mail: misformatted parenthetical comment");
  // Anything left over, such as the comma of a list, makes the text invalid.
  if (!p.empty()) return Error::New("mail: expected single address");
  return out;
}

std::string formatAddress(const ParsedAddress& a) {
  std::string addr = a.Address;
  size_t at = addr.rfind('@');
  if (at != std::string::npos && !dotAtom(std::string_view(addr).substr(0, at))) {
    addr = quoteString(std::string_view(addr).substr(0, at)) + addr.substr(at);
  }
  std::string bracketed = "<" + addr + ">";
  if (a.Name.empty()) return bracketed;
  if (!needsEncoding(a.Name)) {
    std::string quoted = quoteString(a.Name);
    // A quoted name that cannot be folded would make an overlong line, so it falls through to
    // encoded words even though it is plain.
    if (!unfoldable(quoted)) return quoted + " " + bracketed;
  }
  // A name with one of these characters is written in B words instead of Q.
  bool special = a.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos;
  return encodeWords(a.Name, !special, true) + " " + bracketed;
}

}  // namespace norvel::mail
