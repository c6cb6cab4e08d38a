/*
 * Parses JSON text into a flat vector of nodes, reads values out of it and writes JSON back.
 * Parser stores a container before its contents, with offsets into the text and the size of its
 * subtree, so iterators step over a value by adding that size; strings and numbers are decoded
 * when asked for. Because nodes hold offsets, the text has to live as long as they are read.
 * Writer appends to one string and places the commas itself, and Skeleton replays output whose
 * strings were left out, filling them in by stored escape plans.
 */
#include "base/json.h"
#include "base/json_scan.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace norvel::json {

const char* TypeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

namespace {

constexpr int kMaxDepth = 10000;

// Character classes for the string scanner: 0 = plain ASCII, 1 = stop.
struct StringTable {
  uint8_t t[256];
  constexpr StringTable() : t() {
    for (int i = 0; i < 256; i++) t[i] = 0;
    for (int i = 0; i < 0x20; i++) t[i] = 1;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    // Bytes from 0x80 up stop the scan too, so that parseString can flag the literal as needing a
    // decode.
    for (int i = 0x80; i < 256; i++) t[i] = 1;
  }
};
constexpr StringTable kStr;

// Characters the writer must escape (or check, for bytes >= 0x80).
struct EscapeTable {
  uint8_t t[256];
  constexpr EscapeTable() : t() {
    for (int i = 0; i < 256; i++) t[i] = 0;
    for (int i = 0; i < 0x20; i++) t[i] = 1;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    t[static_cast<unsigned char>('<')] = 1;
    t[static_cast<unsigned char>('>')] = 1;
    t[static_cast<unsigned char>('&')] = 1;
    // These bytes are candidates at first: appendQuoted lets valid UTF-8 through and escapes
    // invalid bytes, U+2028 and U+2029.
    for (int i = 0x80; i < 256; i++) t[i] = 1;
  }
};
constexpr EscapeTable kEsc;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  // Control bytes, DEL and bytes from 0x80 up are shown in hex, so that a message stays printable:
  // 0x07 reads '\x07'.
  if (u < 0x20 || u >= 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
  }
  return std::string("'") + c + "'";
}

}  // namespace

// Makes one pass from left to right, with pos_ at the next unread byte. A method that reads a
// token expects pos_ at its first byte and, on success, leaves it just past the end; unexpected
// quotes the byte at pos_, so pos_ has to stand on the offending byte before it is called.
class Parser {
 public:
  // With no node vector the parser only checks the syntax.
  Parser(std::string_view s, std::vector<Node>* nodes) : s_(s), nodes_(nodes) {}

  Error Run() {
    // Nodes keep their offsets in 32 bits, so a longer text could not be addressed.
    if (s_.size() >= std::numeric_limits<uint32_t>::max()) {
      return Error::New("json: input too large");
    }
    if (nodes_ != nullptr) {
      // The reservation below is a guess from the text's length, 29 nodes for 100 bytes and 504
      // for 8000; a denser text still makes the vector grow.
      nodes_->clear();
      // A small document (a stream's event, say) is mostly short tokens.
      nodes_->reserve(s_.size() <= 4096 ? s_.size() / 4 + 4 : s_.size() / 16 + 4);
    }
    skipSpace();
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    NORVEL_RETURN_IF_ERROR(parseValue());
    skipSpace();
    // White space is all that may follow the value: "1 2" fails here at the 2.
    if (pos_ < s_.size()) {
      return Error::New("invalid character " + quoteChar(s_[pos_]) + " after top-level value");
    }
    return Error();
  }

 private:
  // Refers to the container's node by index, since a pointer would dangle once the vector
  // reallocates.
  struct Frame {
    uint32_t node;
    bool object;
  };
  // The open containers: most documents nest a few levels, which take no
  // allocation.
  class FrameStack {
   public:
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    // n_ counts both parts together: the 32nd frame is the last one inline, the 33rd the first in
    // spill_. The stack must not be empty.
    Frame& back() { return n_ <= kInline ? inline_[n_ - 1] : spill_.back(); }
    void push_back(Frame f) {
      if (n_ < kInline) {
        inline_[n_] = f;
      } else {
        spill_.push_back(f);
      }
      n_++;
    }
    void pop_back() {
      n_--;
      // Tested after the decrement: going from 33 frames to 32 takes one off spill_, going from 32
      // to 31 leaves it alone.
      if (n_ >= kInline) spill_.pop_back();
    }

   private:
    static constexpr size_t kInline = 32;
    Frame inline_[kInline];
    std::vector<Frame> spill_;
    size_t n_ = 0;
  };

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) pos_++;
  }

  Error unexpected(const char* context) {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid character " + quoteChar(s_[pos_]) + " " + context);
  }

  // A node starts with size 1, which is already right for a scalar, and with an end equal to its
  // begin; the caller sets the end once it is known. With no vector, scratch_ is overwritten each
  // time and the index is 0.
  uint32_t push(Type t, uint32_t begin) {
    if (nodes_ == nullptr) {
      scratch_ = Node{t, 0, begin, begin, 1, 0};
      return 0;
    }
    nodes_->push_back(Node{t, 0, begin, begin, 1, 0});
    return static_cast<uint32_t>(nodes_->size() - 1);
  }
  // The reference holds until the next push, which may reallocate the vector.
  Node& node(uint32_t i) { return nodes_ == nullptr ? scratch_ : (*nodes_)[i]; }
  size_t nodeCount() const { return nodes_ == nullptr ? 0 : nodes_->size(); }

  // Iterative so that deep nesting cannot exhaust the stack.
  Error parseValue() {
    // The outer loop reads one value or opens a container; the inner loop runs when a value is
    // complete and either closes containers or finds a comma. In [1,[2]] it is entered after the 1
    // and after the 2, and from there closes both arrays.
    FrameStack stack;
    for (;;) {
      // Parse one value at pos_ (the start of a value).
      skipSpace();
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      char c = s_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        // Checked before the push, so 10000 open containers pass and one more fails.
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
          return Error::New("exceeded max depth");
        }
        bool obj = c == '{';
        uint32_t n = push(obj ? Type::Object : Type::Array, static_cast<uint32_t>(pos_));
        stack.push_back({n, obj});
        pos_++;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == (obj ? '}' : ']')) {
          pos_++;
          // An empty container is complete at once: opened stays false and the loop below counts
          // it in its parent.
          closeTop(stack);
        } else if (obj) {
          // The key is consumed here, so the outer loop finds pos_ before a value in objects and
          // arrays alike.
          NORVEL_RETURN_IF_ERROR(parseKey());
          opened = true;
        } else {
          opened = true;
        }
      } else {
        NORVEL_RETURN_IF_ERROR(parseScalar());
      }
      if (opened) continue;
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return Error();
        Frame& top = stack.back();
        // Counts the value just completed, so an object's count is its number of pairs, not of
        // keys and values together.
        node(top.node).count++;
        skipSpace();
        if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
        char d = s_[pos_];
        if (d == ',') {
          pos_++;
          if (top.object) {
            skipSpace();
            NORVEL_RETURN_IF_ERROR(parseKey());
          }
          // The outer loop now demands a value, which is why [1,] fails at its bracket; {"a":1,}
          // has already failed in parseKey.
          break;
        }
        if (d == (top.object ? '}' : ']')) {
          pos_++;
          closeTop(stack);
          // The closed container is now itself a complete value of the one below it, so the loop
          // goes round to count it there.
          continue;
        }
        return unexpected(top.object ? "after object key:value pair" : "after array element");
      }
    }
  }

  void closeTop(FrameStack& stack) {
    Frame f = stack.back();
    stack.pop_back();
    Node& n = node(f.node);
    // The caller has already moved pos_ past the closing bracket. In {"a":[1,2]} the object is
    // node 0, the key 1, the array 2 and the numbers 3 and 4, so the array's size is 5 - 2 = 3 and
    // the object's 5 - 0 = 5.
    n.end = static_cast<uint32_t>(pos_);
    n.size = static_cast<uint32_t>(nodeCount() - f.node);
  }

  Error parseKey() {
    skipSpace();
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    if (s_[pos_] != '"') return unexpected("looking for beginning of object key string");
    // The key becomes a string node directly before its value's node, the layout that
    // MemberIterator steps through.
    NORVEL_RETURN_IF_ERROR(parseString());
    skipSpace();
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    if (s_[pos_] != ':') return unexpected("after object key");
    pos_++;
    return Error();
  }

  Error parseScalar() {
    char c = s_[pos_];
    switch (c) {
      case '"':
        return parseString();
      case 't':
        return literal("true", Type::Bool);
      case 'f':
        return literal("false", Type::Bool);
      case 'n':
        return literal("null", Type::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
        return unexpected("looking for beginning of value");
    }
  }

  Error literal(std::string_view word, Type t) {
    uint32_t begin = static_cast<uint32_t>(pos_);
    for (size_t i = 0; i < word.size(); i++) {
      if (pos_ + i >= s_.size()) {
        pos_ += i;
        return Error::New("unexpected end of JSON input");
      }
      if (s_[pos_ + i] != word[i]) {
        // Moves to the mismatch, so that the message quotes it: "trux" reports 'x' where 'e' was
        // expected.
        pos_ += i;
        return unexpected(("in literal " + std::string(word) + " (expecting " +
                           quoteChar(word[i]) + ")")
                              .c_str());
      }
    }
    pos_ += word.size();
    uint32_t n = push(t, begin);
    node(n).end = static_cast<uint32_t>(pos_);
    return Error();
  }

  Error parseNumber() {
    uint32_t begin = static_cast<uint32_t>(pos_);
    if (s_[pos_] == '-') {
      pos_++;
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("in numeric literal");
    }
    // A leading zero ends the integer part. For "01" the number is 0, and the 1 is then refused by
    // whatever the caller expects next.
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("after decimal point in numeric literal");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return unexpected("in exponent of numeric literal");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    }
    uint32_t n = push(Type::Number, begin);
    node(n).end = static_cast<uint32_t>(pos_);
    return Error();
  }

  Error parseString() {
    uint32_t begin = static_cast<uint32_t>(pos_);
    pos_++;  // opening quote
    // Stays 0 for plain ASCII without escapes, which lets GetString copy the bytes without
    // decoding them.
    uint8_t flags = 0;
    const size_t n = s_.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s_.data());
    for (;;) {
      while (pos_ < n && kStr.t[p[pos_]] == 0) pos_++;
      if (pos_ >= n) return Error::New("unexpected end of JSON input");
      unsigned char c = p[pos_];
      if (c == '"') {
        pos_++;
        break;
      }
      if (c == '\\') {
        flags = 1;
        pos_++;
        if (pos_ >= n) return Error::New("unexpected end of JSON input");
        char e = static_cast<char>(p[pos_]);
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            pos_++;
            break;
          case 'u':
            pos_++;
            // Checks the four digits and nothing more; surrogate halves are paired or replaced
            // later, in unquoteInto.
            for (int i = 0; i < 4; i++) {
              if (pos_ >= n) return Error::New("unexpected end of JSON input");
              char h = static_cast<char>(p[pos_]);
              bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
              if (!hex) return unexpected("in \\u hexadecimal character escape");
              pos_++;
            }
            break;
          default:
            return unexpected("in string escape code");
        }
        continue;
      }
      if (c < 0x20) return unexpected("in string literal");
      // Non-ASCII: decoded later (invalid sequences become U+FFFD).
      flags = 1;
      pos_++;
    }
    uint32_t nd = push(Type::String, begin);
    node(nd).end = static_cast<uint32_t>(pos_);
    node(nd).flags = flags;
    return Error();
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Node>* nodes_;
  Node scratch_{};
};

Result<Document> Document::Parse(std::string text) {
  Document d;
  d.owns_ = true;
  d.owned_ = std::move(text);
  d.view_ = d.owned_;
  Parser p(d.view_, &d.nodes_);
  if (Error e = p.Run()) return e;
  return d;
}

// Works on the caller's bytes without copying them, so text must stay in place while the document
// or a ValueRef into it is read.
Result<Document> Document::ParseView(std::string_view text) {
  Document d;
  d.view_ = text;
  Parser p(d.view_, &d.nodes_);
  if (Error e = p.Run()) return e;
  return d;
}

// Finds where the first value ends without validating it, for text that may go on after it or stop
// too early: {"a":"}"} followed by more gives 9, as brackets inside strings do not count. The
// result is npos when there is nothing but white space or when a container or string is still
// open.
size_t FirstValueEnd(std::string_view s) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && space(s[i])) i++;
  if (i == s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); i++) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          i++;
        } else if (ch == '"') {
          inString = false;
          // At depth 0 the string is the whole value, not a part of a container.
          if (depth == 0) return i + 1;
        }
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        depth++;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A literal or number ends at white space, a delimiter or the end.
  while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '[' &&
         s[i] != '{' && s[i] != '"') {
    i++;
  }
  // A number or literal that reaches the end of the text counts as ended there, although later
  // input could still extend it.
  return i;
}

Error Validate(std::string_view text) {
  Parser p(text, nullptr);
  return p.Run();
}

// --- ValueRef ---

Type ValueRef::type() const { return doc_->nodes_[idx_].type; }

std::string_view ValueRef::raw() const {
  const Node& n = doc_->nodes_[idx_];
  return doc_->view_.substr(n.begin, n.end - n.begin);
}

bool ValueRef::GetBool() const {
  const Node& n = doc_->nodes_[idx_];
  // The parser has checked the whole word, so its first letter is enough.
  return n.type == Type::Bool && doc_->view_[n.begin] == 't';
}

namespace {

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the body of a validated string literal (without quotes).
void unquoteInto(std::string& out, std::string_view body) {
  out.reserve(out.size() + body.size());
  size_t i = 0;
  const size_t n = body.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      // Reading ahead without a bounds check relies on the literal being validated: a backslash
      // has its escape letter after it, and a u its four hex digits.
      char e = body[i + 1];
      switch (e) {
        case '"': out.push_back('"'); i += 2; break;
        case '\\': out.push_back('\\'); i += 2; break;
        case '/': out.push_back('/'); i += 2; break;
        case 'b': out.push_back('\b'); i += 2; break;
        case 'f': out.push_back('\f'); i += 2; break;
        case 'n': out.push_back('\n'); i += 2; break;
        case 'r': out.push_back('\r'); i += 2; break;
        case 't': out.push_back('\t'); i += 2; break;
        case 'u': {
          uint32_t r = 0;
          for (int k = 0; k < 4; k++) r = (r << 4) | hexVal(body[i + 2 + k]);
          i += 6;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate needs its low half right after it.
            if (i + 6 <= n && body[i] == '\\' && body[i + 1] == 'u') {
              uint32_t lo = 0;
              for (int k = 0; k < 4; k++) lo = (lo << 4) | hexVal(body[i + 2 + k]);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          utf8::Append(out, r);
          break;
        }
        default:
          out.push_back(e);
          i += 2;
      }
      continue;
    }
    if (c < 0x80) {
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(body[j]) < 0x80 && body[j] != '\\') j++;
      out.append(body.data() + i, j - i);
      i = j;
      continue;
    }
    size_t len = utf8::ValidLength(body.substr(i));
    if (len == 0) {
      // Replaces a single byte and tries again at the next one, so a broken sequence can yield
      // several U+FFFD.
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(body.data() + i, len);
      i += len;
    }
  }
}

}  // namespace

std::string ValueRef::GetString() const {
  const Node& n = doc_->nodes_[idx_];
  if (n.type != Type::String) return std::string();
  // Leaves out both quotes: a literal spanning offsets 5 to 9 has its body at 6, two bytes long.
  std::string_view body = doc_->view_.substr(n.begin + 1, n.end - n.begin - 2);
  if (n.flags == 0) return std::string(body);
  std::string out;
  unquoteInto(out, body);
  return out;
}

// The argument needs both quotes and a body the parser would accept, since unquoteInto does not
// check it again; a text too short for two quotes gives an empty string.
std::string Unquote(std::string_view literal) {
  if (literal.size() < 2) return std::string();
  std::string out;
  unquoteInto(out, literal.substr(1, literal.size() - 2));
  return out;
}

std::string_view ValueRef::NumberText() const {
  if (type() != Type::Number) return std::string_view();
  return raw();
}

bool ValueRef::GetInt64(int64_t* out) const {
  if (type() != Type::Number) return false;
  std::string_view t = raw();
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // from_chars stops at a point or exponent, so 1.0 and 1e3 are refused although they are whole
  // numbers. On this path and on overflow, out keeps its old value.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  *out = v;
  return true;
}

bool ValueRef::GetUint64(uint64_t* out) const {
  if (type() != Type::Number) return false;
  std::string_view t = raw();
  // Refuses -0 as well, which GetInt64 reads as 0.
  if (!t.empty() && t[0] == '-') return false;
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  *out = v;
  return true;
}

bool ValueRef::GetDouble(double* out) const {
  if (type() != Type::Number) return false;
  std::string_view t = raw();
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ptr != t.data() + t.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone here: ask strtod whether it overflowed
    // (an error) or underflowed (reads as zero).
    std::string copy(t);
    // The copy supplies the terminating NUL that strtod needs. 1e400 comes back infinite and is
    // refused, while 1e-400 comes back as 0 and is accepted.
    double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return false;
    v = d;
  } else if (r.ec != std::errc()) {
    return false;
  }
  *out = v;
  return true;
}

size_t ValueRef::Size() const {
  const Node& n = doc_->nodes_[idx_];
  if (n.type != Type::Array && n.type != Type::Object) return 0;
  return n.count;
}

// Walks from the first element, because subtrees differ in size and no index leads straight to the
// i-th. Looping with At is therefore quadratic, and GetElements is the way to visit a whole array.
// An i past the end gives a default ValueRef.
ValueRef ValueRef::At(size_t i) const {
  size_t k = 0;
  for (ValueRef v : GetElements()) {
    if (k++ == i) return v;
  }
  return ValueRef();
}

std::string_view Member::RawName() const {
  std::string_view r = key.raw();
  return r.substr(1, r.size() - 2);
}

// A value of another type gives an empty range, so a caller can loop without checking the type
// first.
Members ValueRef::GetMembers() const {
  const Node& n = doc_->nodes_[idx_];
  if (n.type != Type::Object) return Members{doc_, idx_ + 1, 0};
  return Members{doc_, idx_ + 1, n.count};
}

MemberIterator Members::begin() const { return MemberIterator(doc, first, count); }
// The index 0 is not the position after the last member, so it is the number left, not the index,
// that can mark the end.
MemberIterator Members::end() const { return MemberIterator(doc, 0, 0); }

Member MemberIterator::operator*() const {
  return Member{ValueRef(doc_, idx_), ValueRef(doc_, idx_ + 1)};
}

// In {"a":[1,2],"b":0} the first key is node 1 and its array node 2 with size 3, so the next key
// is at 1 + 1 + 3 = 5.
MemberIterator& MemberIterator::operator++() {
  // skip the key (one node) and the value's subtree
  idx_ += 1 + doc_->nodes_[idx_ + 1].size;
  left_--;
  return *this;
}

Elements ValueRef::GetElements() const {
  const Node& n = doc_->nodes_[idx_];
  if (n.type != Type::Array) return Elements{doc_, idx_ + 1, 0};
  return Elements{doc_, idx_ + 1, n.count};
}

ElementIterator Elements::begin() const { return ElementIterator(doc, first, count); }
ElementIterator Elements::end() const { return ElementIterator(doc, 0, 0); }

ValueRef ElementIterator::operator*() const { return ValueRef(doc_, idx_); }

ElementIterator& ElementIterator::operator++() {
  idx_ += doc_->nodes_[idx_].size;
  left_--;
  return *this;
}

namespace {
bool keyEquals(const Member& m, std::string_view key) {
  std::string_view rn = m.RawName();
  // A name without a backslash is compared as raw bytes, which spares building a decoded string
  // for each member.
  if (rn.find('\\') == std::string_view::npos) return rn == key;
  return m.Name() == key;
}
}  // namespace

ValueRef ValueRef::Find(std::string_view key) const {
  ValueRef found;
  for (auto m : GetMembers()) {
    // Runs on after a match, so the last of several equal names wins: {"a":1,"a":2} gives 2.
    if (keyEquals(m, key)) found = m.value;
  }
  return found;
}

ValueRef ValueRef::FindFold(std::string_view key) const {
  // An exact match wins over one that differs in case, even if the latter comes later in the
  // object.
  ValueRef exact = Find(key);
  if (exact.valid()) return exact;
  ValueRef found;
  for (auto m : GetMembers()) {
    if (utf8::EqualFold(m.Name(), key)) found = m.value;
  }
  return found;
}

// --- writing ---

namespace {

// Whether any of the eight bytes in x is one the table above marks.
inline bool anyEscaped(uint64_t x) {
  // Tests eight bytes at once. hasZero is non-zero when some byte of v is 0, so XOR with a
  // repeated character turns it into a search for that character. Subtracting 0x20 finds control
  // bytes the same way: 0x0A - 0x20 sets the high bit, 0x41 - 0x20 does not. A borrow can mark a
  // neighbouring byte too, so the result says that a byte is marked, not which one.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t r = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh);
  r |= hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'));
  r |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
  return r != 0;
}

#if defined(__SSE2__)
// Which of the sixteen bytes at p the escape table marks, a bit each.
inline uint32_t escapedMask16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, bytes from 0x80 up are below 0x20 too.
  __m128i r = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // Bit k stands for byte k, so the lowest set bit, which nextMarked takes with ctz, is the
  // earliest marked byte.
  return static_cast<uint32_t>(_mm_movemask_epi8(r));
}

// From i, the first byte of p[0, n) the escape table marks; n or past it
// when there is none.
inline size_t nextMarked(const unsigned char* p, size_t i, size_t n) {
  for (; i + 16 <= n; i += 16) {
    if (uint32_t m = escapedMask16(p + i)) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  if (i >= n) return n;
  // A short rest, padded with plain bytes.
  unsigned char rest[16];
  // Loading sixteen bytes straight from p + i would read past the text. The padding is unmarked,
  // so a set bit still lies below n.
  std::memset(rest, 'a', sizeof rest);
  std::memcpy(rest, p + i, n - i);
  uint32_t m = escapedMask16(rest);
  return m ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
}
#endif

}  // namespace

namespace {

// Writes the escape AppendQuoted writes for the character at p[i], which
// needs one; returns how many bytes it stands for.
inline size_t appendEscape(std::string& out, const unsigned char* p, size_t i, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char c = p[i];
  if (c < 0x80) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    return 1;
  }
  // U+2028 and U+2029 are valid UTF-8: any other byte here starts no valid
  // sequence.
  if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
    out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
    return 3;
  }
  // Callers must step over valid UTF-8 before they get here, or its first byte would be replaced
  // as well.
  out.append("\\ufffd");
  return 1;
}

// Stores seven bits a byte, low ones first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void putVarint(std::string& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Moves at past the number it reads, and stops at the end of the input if the last byte still
// announces another.
size_t getVarint(std::string_view in, size_t& at) {
  size_t v = 0;
  for (int shift = 0; at < in.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// With kPlan, steps gets the plan of what is escaped.
template <bool kPlan>
void appendQuoted(std::string& out, std::string_view s, std::string* steps) {
  // The bytes from start to i are text that needs no change and is not yet copied; they go out in
  // one append when an escape or the end is reached.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  size_t start = 0;
  while (i < n) {
    // Plain text is skipped sixteen bytes at a time straight to the next
    // byte to look at, or eight at a time, and a short rest at once.
#if defined(__SSE2__)
    i = nextMarked(p, i, n);
    if (i >= n) break;
#else
    for (uint64_t x; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      if (anyEscaped(x)) break;
    }
    if (i >= n) break;
    if (n - i < 8) {
      // Fills the missing bytes with the letter a, which is never marked, so the same test serves
      // a rest shorter than eight bytes.
      uint64_t x = 0x6161616161616161ULL;
      std::memcpy(&x, p + i, n - i);
      if (!anyEscaped(x)) break;
    }
#endif
    unsigned char c = p[i];
    // The eight-byte test tells that a marked byte is near, not where, so plain bytes before it
    // are stepped over singly.
    if (kEsc.t[c] == 0) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8::ValidLength(s.substr(i));
      const bool separator =
          len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      // Valid characters stay in the pending run. An invalid byte, where len is 0, and the two
      // separators go on to be escaped.
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    // Records the distance from the end of the last escape: ab"c< gives the steps 2 and 1. Text
    // after the last escape needs no step.
    if constexpr (kPlan) putVarint(*steps, i - start);
    i += appendEscape(out, p, i, n);
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { appendQuoted<false>(out, s, nullptr); }

void AppendQuoted(std::string& out, std::string_view s, QuotePlan& plan) {
  plan.steps_.clear();
  appendQuoted<true>(out, s, &plan.steps_);
  // A plan is kept for later writes, so spare capacity is given back.
  plan.steps_.shrink_to_fit();
}

// Repeats a quoting without searching the text: each step is the length of an unchanged run, and
// the byte after it is escaped. s must be the text the plan was made from. An empty plan means
// that nothing needs an escape, so s is then copied as it is.
void AppendQuotedByPlan(std::string& out, std::string_view s, const QuotePlan& plan) {
  const size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const std::string_view steps = plan.steps_;
  size_t at = 0;
  for (size_t k = 0; k < steps.size();) {
    const size_t gap = getVarint(steps, k);
    // A plan made on other bytes is never followed out of the text or to a
    // byte that needs no escape: the text is quoted afresh instead.
    if (gap >= n - at || kEsc.t[p[at + gap]] == 0) {
      // Drops what this call has written so far, so that the fresh quoting does not follow half a
      // string.
      out.resize(mark);
      AppendQuoted(out, s);
      return;
    }
    out.append(s.data() + at, gap);
    at += gap;
    at += appendEscape(out, p, at, n);
  }
  out.append(s.data() + at, n - at);
  out.push_back('"');
}

namespace {

// The first piece goes through the writer, for the separator before it.
template <class Gaps, class Quote>
void writeSkeleton(Writer& w, std::string_view text, Gaps& gaps,
                   std::span<const std::string_view> strings, Quote quote) {
  // The gaps must be in ascending order of at, an offset into the text without the strings. In
  // {"a":,"b":1} a string left out after the first colon has at 5.
  const size_t first = gaps.empty() ? text.size() : gaps.front().at;
  w.Verbatim(text.substr(0, first));
  std::string& out = w.str();
  size_t from = first;
  for (auto& g : gaps) {
    out.append(text.substr(from, g.at - from));
    // A gap whose string number is beyond the given span is written as an empty string.
    quote(out, g, g.string < strings.size() ? strings[g.string] : std::string_view());
    // A gap takes up no bytes in the text, so the next piece starts right where it stands.
    from = g.at;
  }
  out.append(text.substr(from));
}

}  // namespace

// Quotes the strings in full and stores in each gap the plan that Write follows. It therefore has
// to run before Write, and with the same strings.
void Skeleton::WriteFirst(Writer& w, std::span<const std::string_view> strings) {
  writeSkeleton(w, text, gaps, strings,
                [](std::string& out, Gap& g, std::string_view s) { AppendQuoted(out, s, g.plan); });
}

void Skeleton::Write(Writer& w, std::span<const std::string_view> strings) const {
  writeSkeleton(w, text, gaps, strings, [](std::string& out, const Gap& g, std::string_view s) {
    AppendQuotedByPlan(out, s, g.plan);
  });
}

// Adds up capacities instead of lengths, since the whole allocation is held; the Skeleton object
// itself is not included.
size_t Skeleton::HeldBytes() const {
  size_t n = text.capacity() + gaps.capacity() * sizeof(Gap);
  for (const Gap& g : gaps) n += g.plan.HeldBytes();
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Drops white space between tokens and copies the rest, so { "a" : 1 } becomes {"a":1}. The input
// must be valid JSON: the string loops rely on closed quotes and complete escapes.
void AppendCompact(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size());
  size_t i = 0;
  const size_t n = v.size();
  while (i < n) {
    char c = v[i];
    if (isSpace(c)) {
      i++;
      continue;
    }
    if (c != '"') {
      size_t j = i + 1;
      while (j < n && v[j] != '"' && !isSpace(v[j])) j++;
      out.append(v.data() + i, j - i);
      i = j;
      continue;
    }
    // A string literal: copy it, re-escaping what the writer escapes.
    size_t j = i + 1;
    bool plain = true;
    while (j < n && v[j] != '"') {
      unsigned char u = static_cast<unsigned char>(v[j]);
      if (u == '\\') {
        // Skips the escaped byte too, so that \" does not pass for the closing quote.
        j += 2;
        continue;
      }
      if (u == '<' || u == '>' || u == '&' || u >= 0x80) plain = false;
      j++;
    }
    j++;  // closing quote
    // A literal with nothing to rewrite is copied whole, quotes included; one marked character
    // sends it through the slower loop.
    if (plain) {
      out.append(v.data() + i, j - i);
    } else {
      // Keep existing escapes; escape only the characters the writer would.
      static const char kHex[] = "0123456789abcdef";
      std::string_view lit = v.substr(i, j - i);
      out.push_back('"');
      size_t k = 1;
      while (k + 1 < lit.size()) {
        unsigned char u = static_cast<unsigned char>(lit[k]);
        if (u == '\\') {
          out.append(lit.data() + k, 2);
          k += 2;
          continue;
        }
        if (u == '<' || u == '>' || u == '&') {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
          k++;
          continue;
        }
        if (u >= 0x80) {
          // The closing quote is kept out of the view, so a character cut short before it counts
          // as invalid.
          size_t len = utf8::ValidLength(lit.substr(k, lit.size() - 1 - k));
          if (len == 0) {
            out.append("\\ufffd");
            k++;
            continue;
          }
          if (len == 3 && u == 0xE2 && static_cast<unsigned char>(lit[k + 1]) == 0x80 &&
              (static_cast<unsigned char>(lit[k + 2]) == 0xA8 ||
               static_cast<unsigned char>(lit[k + 2]) == 0xA9)) {
            out.append(static_cast<unsigned char>(lit[k + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            k += 3;
            continue;
          }
          out.append(lit.data() + k, len);
          k += len;
          continue;
        }
        out.push_back(static_cast<char>(u));
        k++;
      }
      out.push_back('"');
    }
    i = j;
  }
}

Result<std::string> Compact(std::string_view text) {
  // AppendCompact does no checking of its own, so this has to come first.
  if (Error e = Validate(text)) return e;
  std::string out;
  AppendCompact(out, text);
  return out;
}

std::string FormatDouble(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Values from 1e-6 to just below 1e21 are written without an exponent: 1e20 is a 1 with twenty
  // zeros, 1e21 is 1e+21. Zero is singled out because it would otherwise fall under the lower
  // bound.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, as the shortest form writes it.
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-7 arrives as 1e-07 and loses its zero
    // here; 1e-10 has no zero in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    } else if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '+' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

// Has to run before each value or key is written. stack_ holds one flag per open container, true
// once it has an element: in [1,2] the first call sets the flag and the second writes the comma. A
// value right after its key takes no comma and leaves the flag alone.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) str().push_back(',');
    stack_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  sep();
  str().push_back('{');
  stack_.push_back(false);
  return *this;
}

// Must match an earlier BeginObject, as stack_ is popped without a check. The parent's flag was
// already set when the object began, so it needs no update.
Writer& Writer::EndObject() {
  str().push_back('}');
  stack_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  sep();
  str().push_back('[');
  stack_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  str().push_back(']');
  stack_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  sep();
  AppendQuoted(str(), k);
  str().push_back(':');
  // Tells the next sep that the coming value belongs to this key.
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  sep();
  // sep has run by now, so a string left out still has its comma in the text, and its gap lies
  // right behind that. Empty strings are written at once.
  if (gaps_ && !s.empty() && leftOut(s)) return *this;
  AppendQuoted(str(), s);
  return *this;
}

// Recognises a string by address and length, not by content: the caller has to pass the very view
// it listed in leaveOut_, and equal text stored elsewhere is written out as usual. The gap's
// offset counts from the start of the writer's output.
bool Writer::leftOut(std::string_view s) {
  for (size_t k = 0; k < leaveOut_.size(); k++) {
    if (leaveOut_[k].data() == s.data() && leaveOut_[k].size() == s.size()) {
      gaps_->push_back({str().size(), static_cast<uint32_t>(k), {}});
      return true;
    }
  }
  return false;
}

Writer& Writer::Bool(bool b) {
  sep();
  str().append(b ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  sep();
  str().append("null");
  return *this;
}

Writer& Writer::Int(int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str().append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  str().append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  sep();
  // JSON has no form for NaN or infinity. The error goes to SetError, and null keeps the text well
  // formed.
  if (!std::isfinite(v)) {
    SetError(Error::New("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    str().append("null");
    return *this;
  }
  str().append(FormatDouble(v));
  return *this;
}

Writer& Writer::RawValue(std::string_view json) {
  sep();
  if (json.empty()) {
    str().append("null");
    return *this;
  }
  // Checked before anything is appended, so a bad value leaves null in the output and not a
  // fragment that would break what surrounds it.
  if (Error e = Validate(json)) {
    SetError(Error::Wrap("json: invalid raw value: ", e));
    str().append("null");
    return *this;
  }
  AppendCompact(str(), json);
  return *this;
}

// Neither checks nor compacts its argument, unlike RawValue; writeSkeleton depends on that, since
// its first piece may be just the beginning of a value.
Writer& Writer::Verbatim(std::string_view json) {
  sep();
  str().append(json);
  return *this;
}

}  // namespace norvel::json
