// The kernel's JSON codec.
//
// Reading: Document parses a text into a flat array of nodes that point into
// the source, so every value keeps its exact source text (raw members, ids
// echoed byte for byte) and strings are decoded only when asked for. Object
// members stay in source order, repeats included.
//
// Writing: Writer appends tokens to a string with one escaping rule set:
// < > & U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
//
// Records map to JSON through field tables; see json_record.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvel::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

// Name of a type as the decoding errors write it ("string", "number", ...).
const char* TypeName(Type t);

// The exact JSON text of a value; empty when absent. "null" is present.
struct Raw {
  std::string text;
  Raw() = default;
  explicit Raw(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool operator==(const Raw& o) const { return text == o.text; }
};

// A byte list, written as standard Base64 text.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  bool empty() const { return data.empty(); }
  size_t size() const { return data.size(); }
  bool operator==(const Bytes& o) const { return data == o.data; }
};

class Document;

// A read-only view of one value inside a Document.
class ValueRef {
 public:
  ValueRef() = default;
  bool valid() const { return doc_ != nullptr; }
  Type type() const;
  bool IsNull() const { return type() == Type::Null; }
  bool IsObject() const { return type() == Type::Object; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsString() const { return type() == Type::String; }
  bool IsNumber() const { return type() == Type::Number; }
  bool IsBool() const { return type() == Type::Bool; }

  // The exact source text of the value.
  std::string_view raw() const;

  bool GetBool() const;  // true only for the literal true
  // Decoded string (escapes resolved, invalid UTF-8 replaced). Empty for a
  // non-string.
  std::string GetString() const;
  // The number's text for a number, else empty.
  std::string_view NumberText() const;
  // Integer parsing of the literal itself: "1.0" and "1e2" do not read.
  bool GetInt64(int64_t* out) const;
  bool GetUint64(uint64_t* out) const;
  bool GetDouble(double* out) const;

  // Elements of an array / members of an object.
  size_t Size() const;
  ValueRef At(size_t i) const;  // array element (linear)

  struct Members GetMembers() const;
  struct Elements GetElements() const;

  // The last member whose name equals key exactly; invalid when none.
  ValueRef Find(std::string_view key) const;
  // Like Find, but falls back to a case-insensitive match.
  ValueRef FindFold(std::string_view key) const;

 private:
  friend class Document;
  friend class MemberIterator;
  friend class ElementIterator;
  ValueRef(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
  const Document* doc_ = nullptr;
  uint32_t idx_ = 0;
};

struct Member {
  ValueRef key;  // a string node
  ValueRef value;
  // The member name, decoded.
  std::string Name() const { return key.GetString(); }
  // The member name's source text without quotes (no escape decoding).
  std::string_view RawName() const;
};

class MemberIterator;
class ElementIterator;

struct Members {
  const Document* doc;
  uint32_t first;
  uint32_t count;
  MemberIterator begin() const;
  MemberIterator end() const;
};

struct Elements {
  const Document* doc;
  uint32_t first;
  uint32_t count;
  ElementIterator begin() const;
  ElementIterator end() const;
};

struct Node {
  Type type;
  uint8_t flags;    // strings: 1 = has escapes or non-ASCII bytes
  uint32_t begin;   // source offsets of the value's text
  uint32_t end;
  uint32_t size;    // nodes in this subtree, self included
  uint32_t count;   // array elements / object members
};

class Document {
 public:
  Document() = default;
  Document(Document&& o) noexcept { *this = std::move(o); }
  Document& operator=(Document&& o) noexcept {
    if (this != &o) {
      owns_ = o.owns_;
      owned_ = std::move(o.owned_);
      view_ = owns_ ? std::string_view(owned_) : o.view_;
      nodes_ = std::move(o.nodes_);
    }
    return *this;
  }

  // Parses exactly one JSON value (white space around it allowed). The
  // document owns the text.
  static Result<Document> Parse(std::string text);
  // Parses without copying; `text` must outlive the document.
  static Result<Document> ParseView(std::string_view text);

  ValueRef Root() const { return ValueRef(this, 0); }
  std::string_view Text() const { return view_; }

 private:
  friend class ValueRef;
  friend class Parser;
  friend class MemberIterator;
  friend class ElementIterator;
  bool owns_ = false;
  std::string owned_;
  std::string_view view_;
  std::vector<Node> nodes_;
};

class MemberIterator {
 public:
  MemberIterator(const Document* d, uint32_t idx, uint32_t left) : doc_(d), idx_(idx), left_(left) {}
  Member operator*() const;
  MemberIterator& operator++();
  bool operator!=(const MemberIterator& o) const { return left_ != o.left_; }

 private:
  const Document* doc_;
  uint32_t idx_;
  uint32_t left_;
};

class ElementIterator {
 public:
  ElementIterator(const Document* d, uint32_t idx, uint32_t left) : doc_(d), idx_(idx), left_(left) {}
  ValueRef operator*() const;
  ElementIterator& operator++();
  bool operator!=(const ElementIterator& o) const { return left_ != o.left_; }

 private:
  const Document* doc_;
  uint32_t idx_;
  uint32_t left_;
};

// Checks that text is exactly one JSON value; the error is the parser's.
Error Validate(std::string_view text);

// Re-encodes one JSON value compactly, with the writer's string escaping.
Result<std::string> Compact(std::string_view text);
// Appends the compact form of an already valid JSON value.
void AppendCompact(std::string& out, std::string_view validJSON);

// Appends a JSON string literal for s with the kernel's escaping rules.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Where quoting a text takes more than a copy of its bytes, noted while it
// is quoted once: the same text is then quoted again without a look at each
// byte. A plan fits only the bytes it was made from.
class QuotePlan {
 public:
  size_t HeldBytes() const { return steps_.capacity(); }

 private:
  friend void AppendQuoted(std::string& out, std::string_view s, QuotePlan& plan);
  friend void AppendQuotedByPlan(std::string& out, std::string_view s, const QuotePlan& plan);
  // From the end of one escape to the start of the next, as varints.
  std::string steps_;
};
// AppendQuoted that notes its plan for s in plan (which starts empty).
void AppendQuoted(std::string& out, std::string_view s, QuotePlan& plan);
// The literal AppendQuoted writes for s, from the plan made on the same bytes.
void AppendQuotedByPlan(std::string& out, std::string_view s, const QuotePlan& plan);

class Writer;

// A JSON text kept without some of the strings it was written from (see
// Writer::LeaveOut): the bytes around them, and for each where it goes and
// how it is quoted. Given the same strings again it is the whole text.
struct Skeleton {
  struct Gap {
    size_t at = 0;        // in text
    uint32_t string = 0;  // which of the strings
    QuotePlan plan;
  };
  std::string text;
  std::vector<Gap> gaps;  // ascending

  // Writes the whole text as the next value of w, quoting each string where
  // it goes and noting how: once, before the skeleton is shared.
  void WriteFirst(Writer& w, std::span<const std::string_view> strings);
  // The same again, by those notes: strings must hold the same bytes.
  void Write(Writer& w, std::span<const std::string_view> strings) const;
  size_t HeldBytes() const;
};

// Decodes a JSON string literal (with quotes) the way strings are read.
std::string Unquote(std::string_view literal);

// Builds JSON text token by token. Commas are placed automatically.
class Writer {
 public:
  Writer() { out_.reserve(256); }
  explicit Writer(std::string* into) : ext_(into) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Shortest text that reads back as the same value; NaN and infinities are
  // not JSON and set the writer's error.
  Writer& Double(double v);
  // Writes a JSON value given as text, compacted; empty text writes null.
  Writer& RawValue(std::string_view json);
  // Writes pre-validated compact JSON as it is.
  Writer& Verbatim(std::string_view json);

  const Error& error() const { return err_; }
  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }
  std::string& str() { return ext_ ? *ext_ : out_; }
  std::string Take() { return std::move(str()); }

  // From here on a string that is one of these (the very bytes in memory,
  // not an equal copy) is not written: where it goes is noted in *gaps
  // instead, for a Skeleton of str().
  void LeaveOut(std::span<const std::string_view> strings, std::vector<Skeleton::Gap>* gaps) {
    leaveOut_ = strings;
    gaps_ = gaps;
  }

 private:
  void sep();
  bool leftOut(std::string_view s);
  std::string out_;
  std::string* ext_ = nullptr;
  // One entry per open container: true when the next value needs a comma.
  std::vector<bool> stack_;
  bool afterKey_ = false;
  Error err_;
  std::span<const std::string_view> leaveOut_;
  std::vector<Skeleton::Gap>* gaps_ = nullptr;
};

// Shortest round-trip text of a finite double in the kernel's number form.
std::string FormatDouble(double v);

}  // namespace norvel::json
