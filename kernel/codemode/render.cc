// JSON Schema as a TypeScript type for the exec description and the
// discovery tools. Schemas come from outside (MCP servers), so the work is
// bounded: results are remembered per schema node, and rendering stops as
// soon as a piece grows past the size that would be shown.
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "codemode/catalog.h"

namespace norvel::codemode {

namespace {

constexpr size_t kMaxRendered = 4096;
constexpr int kMaxDepth = 8;
constexpr size_t kMaxEnumShown = 24;

// A number the way the shortest %v form writes it: plain decimal for
// exponents -4..5, else mantissa and a signed two-digit exponent.
std::string formatNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03". The code below takes that apart into the digits "12345" and the
  // exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  std::string sign;
  if (s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars reads a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 1500000 has exponent 6 and comes out as "1.5e+06", while 123456 has exponent 5 and stays
  // plain.
  if (exp < -4 || exp > 5) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    std::string ex = std::to_string(std::abs(exp));
    if (ex.size() < 2) ex = "0" + ex;
    return sign + m + "e" + (exp < 0 ? "-" : "+") + ex;
  }
  // For 0.00012 the exponent is -4, so three zeros go between the point and the digits "12".
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t whole = static_cast<size_t>(exp) + 1;
  // The exponent plus one is the count of digits before the point. 1200 has the digits "12" and
  // needs 4, so two zeros are added; 1234.5 is split after its fourth digit instead.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Whether a property name can stand unquoted: "max_size" can, "max-size" and "2nd" cannot.
// Non-ASCII letters count as not bare, so such names are quoted.
bool bareKey(std::string_view k) {
  auto first = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (k.empty() || !first(k[0])) return false;
  for (char c : k.substr(1)) {
    if (!first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string key(std::string_view k) {
  if (k.empty()) return "\"\"";
  if (bareKey(k)) return std::string(k);
  return str::Quote(k);
}

// Turns one parsed schema into a type by recursion: render guards and remembers, compute picks the
// form, and the helpers call render again for nested schemas. Use one Renderer per document and
// keep the document alive meanwhile, since the memo is keyed by addresses in its text. After
// render, ask over() before using the result.
class Renderer {
 public:
  // Rendering of schema at depth; typeOverride replaces its "type".
  std::string render(json::ValueRef schema, int depth, json::ValueRef typeOverride = {}) {
    if (over_) return "";
    if (depth > kMaxDepth || !schema.IsObject()) return "unknown";
    // Depth is part of the key because the same node shows less the nearer it is to the depth
    // limit. The override is part of it because a schema with a list of types is rendered once for
    // each of them.
    auto memoKey = std::make_tuple(schema.raw().data(),
                                   typeOverride.valid() ? typeOverride.raw().data() : nullptr,
                                   depth);
    auto hit = memo_.find(memoKey);
    if (hit != memo_.end()) return hit->second;
    std::string out = compute(schema, depth, typeOverride);
    // Once set, this stays set: later render calls return "" at once, and unionOf and object give
    // up too, so a huge schema stops costing work.
    if (out.size() > kMaxRendered) over_ = true;
    memo_[memoKey] = out;
    return out;
  }
  bool over() const { return over_; }

 private:
  std::string compute(json::ValueRef schema, int depth, json::ValueRef typeOverride) {
    json::ValueRef type = typeOverride.valid() ? typeOverride : schema.Find("type");
    // A list of types becomes a union of the same schema under each type: ["string", "null"] gives
    // "string | null". If the schema also has an enum, each copy renders the same text and unionOf
    // keeps one.
    if (type.valid() && type.IsArray()) {
      std::vector<std::pair<json::ValueRef, json::ValueRef>> copies;
      for (auto el : type.GetElements()) copies.emplace_back(schema, el);
      return unionOf(copies, depth);
    }
    json::ValueRef en = schema.Find("enum");
    // Checked before the plain type, so {"type": "string", "enum": ["a", "b"]} shows its values
    // and not just "string".
    if (en.valid() && en.IsArray() && en.Size() > 0) return enumeration(en);
    for (std::string_view k : {"oneOf", "anyOf"}) {
      json::ValueRef alt = schema.Find(k);
      if (alt.valid() && alt.IsArray()) {
        std::vector<std::pair<json::ValueRef, json::ValueRef>> members;
        for (auto el : alt.GetElements()) members.emplace_back(el, json::ValueRef());
        return unionOf(members, depth);
      }
    }
    std::string t;
    if (type.valid() && type.IsString()) {
      t = type.GetString();
    } else if (schema.Find("properties").valid()) {
      t = "object";
    }
    if (t == "null") return "null";
    if (t == "string") return "string";
    if (t == "number" || t == "integer") return "number";
    if (t == "boolean") return "boolean";
    if (t == "array") {
      json::ValueRef items = schema.Find("items");
      if (!items.valid()) return "unknown[]";
      std::string r = render(items, depth + 1);
      // Without the parentheses, "string | null" followed by [] would make an array of the last
      // member only. The test looks at characters, so a quoted enum value containing "|" gets them
      // too, which does not change the meaning.
      if (r.find('|') != std::string::npos || r.find('{') != std::string::npos) {
        return "(" + r + ")[]";
      }
      return r + "[]";
    }
    if (t == "object") return object(schema, depth);
    return "unknown";
  }

  std::string unionOf(const std::vector<std::pair<json::ValueRef, json::ValueRef>>& members,
                      int depth) {
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (const auto& [schema, type] : members) {
      std::string r = render(schema, depth + 1, type);
      if (over_) return "";
      // Different schemas can render alike, as integer and number do; the first stays in its place
      // and repeats are dropped.
      if (seen.insert(r).second) parts.push_back(std::move(r));
    }
    if (parts.empty()) return "unknown";
    return str::Join(parts, " | ");
  }

  std::string enumeration(json::ValueRef en) {
    std::vector<std::string> values;
    size_t total = 0;
    for (auto v : en.GetElements()) {
      std::string text;
      switch (v.type()) {
        case json::Type::Number: {
          double d = 0;
          if (!v.GetDouble(&d)) continue;
          text = formatNumber(d);
          break;
        }
        case json::Type::String:
          text = str::Quote(v.GetString());
          break;
        case json::Type::Bool:
          text = v.GetBool() ? "true" : "false";
          break;
        case json::Type::Null:
          text = "null";
          break;
        default:
          continue;
      }
      // Counts every value that can be shown, while the list stops growing at 25. With 30 values,
      // 24 are printed and the note says 30; with exactly 24 there is no note. Arrays, objects and
      // unreadable numbers are skipped uncounted.
      total++;
      if (values.size() < kMaxEnumShown + 1) values.push_back(std::move(text));
    }
    if (values.empty()) return "unknown";
    if (total <= kMaxEnumShown) return str::Join(values, " | ");
    values.resize(kMaxEnumShown);
    return str::Join(values, " | ") + str::Sprintf(" | string /* %zu values in total */", total);
  }

  std::string object(json::ValueRef schema, int depth) {
    json::ValueRef props = schema.Find("properties");
    if (!props.valid() || !props.IsObject() || props.Size() == 0) return "Record<string, unknown>";
    std::set<std::string> required;
    json::ValueRef req = schema.Find("required");
    if (req.valid() && req.IsArray()) {
      for (auto r : req.GetElements()) {
        if (r.IsString()) required.insert(r.GetString());
      }
    }
    // Sorted by name; a repeated name keeps its last schema.
    std::map<std::string, json::ValueRef> byName;
    for (auto m : props.GetMembers()) byName[m.Name()] = m.value;
    std::vector<std::string> parts;
    for (const auto& [name, sub] : byName) {
      std::string r = render(sub, depth + 1);
      if (over_) return "";
      // A name missing from the required list gets a question mark: "{ id: number; note?: string
      // }". Required names that have no property add nothing.
      parts.push_back(key(name) + (required.count(name) ? "" : "?") + ": " + r);
    }
    return "{ " + str::Join(parts, "; ") + " }";
  }

  std::map<std::tuple<const char*, const char*, int>, std::string> memo_;
  bool over_ = false;
};

}  // namespace

std::string RenderType(std::string_view schema) {
  if (schema.empty()) return "unknown";
  auto doc = json::Document::ParseView(schema);
  if (!doc.ok()) return "unknown";
  Renderer r;
  std::string out = r.render(doc->Root(), 0);
  // An oversized type is replaced as a whole, because a cut one would be broken syntax or hide
  // members.
  if (r.over() || out.size() > kMaxRendered) return "unknown";
  return out;
}

}  // namespace norvel::codemode
