// Records <-> JSON through field tables.
//
// A record lists its fields once, in order, with their JSON keys and rules:
//
//   struct Usage {
//     int64_t inputTokens = 0;
//     std::optional<Usage> usage;
//     NORVEL_JSON_FIELDS(
//         json::Field("inputTokens", &Usage::inputTokens),
//         json::Field("usage", &Usage::usage, json::Optional));
//   };
//
// Rules: Always (written even when empty), IfSet (left out when false, 0,
// empty text, empty list or map, absent optional; a nested record is never
// left out), NonZero (left out when equal to its zero value; a record is zero
// when every field is), Optional (std::optional / shared_ptr; left out when
// absent, so absent and zero are told apart).
//
// Decoding: a member matches the field whose key equals its name, else the
// first whose key equals it ignoring case; unknown members are ignored;
// repeats apply over earlier values; null leaves a plain field unchanged and
// empties an optional, list or map; integers take only integer literals in
// range; Bytes read from Base64.
//
// Other types can join by providing, found by argument-dependent lookup:
//   void JsonEncode(json::Writer&, const T&);
//   Error JsonDecode(json::ValueRef, T&);
//   bool JsonIsZero(const T&);            (optional)
//
// A record that many sources encode or decode has its codec compiled once:
// NORVEL_JSON_CODEC(T) after the record, in its header's namespace, declares
// those three functions, and NORVEL_JSON_CODEC_DEFINE(T) in one source of that
// namespace defines them from the field table. Others that meet the record,
// or a list or optional of it, call them instead of compiling the codec (and
// those of the records inside it) again. The result is the same either way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/boxed.h"
#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace norvel::json {

// NullIfEmpty: always written, as null when the list or map is empty (the
// stored form of a list that was never set).
enum Rule : uint8_t { Always, IfSet, NonZero, Optional, NullIfEmpty };

template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  Rule rule;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*m, Rule r = Always) {
  return FieldSpec<C, M>{key, m, r};
}

// The table is a generic lambda that hands the fields to a visitor, so it
// is built only where a codec is compiled, not in every source that sees the
// record.
#define NORVEL_JSON_FIELDS(...)                             \
  static constexpr auto JsonFields() {                      \
    return [](auto&& visit) { return visit(__VA_ARGS__); }; \
  }

#define NORVEL_JSON_CODEC(T)                                      \
  void JsonEncode(::norvel::json::Writer& w, const T& v);         \
  ::norvel::Error JsonDecode(::norvel::json::ValueRef v, T& out); \
  bool JsonIsZero(const T& v)

#define NORVEL_JSON_CODEC_DEFINE(T)                                               \
  void JsonEncode(::norvel::json::Writer& w, const T& v) {                        \
    ::norvel::json::detail::encodeRecord(w, v);                                   \
  }                                                                               \
  ::norvel::Error JsonDecode(::norvel::json::ValueRef v, T& out) {                \
    return ::norvel::json::detail::decodeRecordValue(v, out);                     \
  }                                                                               \
  bool JsonIsZero(const T& v) { return ::norvel::json::detail::isZeroRecord(v); } \
  static_assert(true)

namespace detail {

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};

template <class T, class = void>
struct HasCustomEncode : std::false_type {};
template <class T>
struct HasCustomEncode<T, std::void_t<decltype(JsonEncode(std::declval<Writer&>(),
                                                          std::declval<const T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasCustomDecode : std::false_type {};
template <class T>
struct HasCustomDecode<T, std::void_t<decltype(JsonDecode(std::declval<ValueRef>(),
                                                          std::declval<T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasCustomZero : std::false_type {};
template <class T>
struct HasCustomZero<T, std::void_t<decltype(JsonIsZero(std::declval<const T&>()))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOrderedMap : std::false_type {};
template <class V, class C, class A>
struct IsOrderedMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

Error typeError(ValueRef v, std::string_view field, const char* want);

}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v);
template <class T>
Error Decode(ValueRef v, T& out);
template <class T>
bool IsEmpty(const T& v);
template <class T>
bool IsZero(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInt<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> ||
                       std::is_same_v<T, Bytes>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (HasCustomZero<T>::value && !HasFields<T>::value) {
    return JsonIsZero(v);
  } else {
    return false;  // records are never left out by IfSet
  }
}

namespace detail {

// A record is zero when every field is.
template <class T>
bool isZeroRecord(const T& v) {
  bool zero = true;
  T::JsonFields()([&](const auto&... f) { ((zero = zero && IsZero(v.*(f.member))), ...); });
  return zero;
}

}  // namespace detail

template <class T>
bool IsZero(const T& v) {
  using namespace detail;
  if constexpr (HasCustomZero<T>::value) {
    return JsonIsZero(v);
  } else if constexpr (HasFields<T>::value) {
    return isZeroRecord(v);
  } else {
    return IsEmpty(v);
  }
}

namespace detail {

template <class T>
void encodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  T::JsonFields()(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              switch (f.rule) {
                case IfSet:
                  if (IsEmpty(m)) return;
                  break;
                case NonZero:
                  if (IsZero(m)) return;
                  break;
                case Optional:
                  if constexpr (IsOptional<std::decay_t<decltype(m)>>::value ||
                                IsSharedPtr<std::decay_t<decltype(m)>>::value) {
                    if (!m) return;
                  } else {
                    if (IsEmpty(m)) return;
                  }
                  break;
                case NullIfEmpty:
                  if (IsEmpty(m)) {
                    w.Key(f.key);
                    w.Null();
                    return;
                  }
                  break;
                case Always:
                  break;
              }
              w.Key(f.key);
              Encode(w, m);
            }(),
            ...);
      });
  w.EndObject();
}

inline bool asciiEqualFold(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b || static_cast<unsigned char>(key[i]) >= 0x80) return false;
  }
  return true;
}

template <class T>
Error decodeRecord(ValueRef v, T& out) {
  constexpr auto fields = T::JsonFields();
  constexpr size_t n = fields([](const auto&... f) { return sizeof...(f); });
  std::string_view keys[n > 0 ? n : 1];
  {
    size_t i = 0;
    fields([&](const auto&... f) { ((keys[i++] = f.key), ...); });
  }
  Error first;
  for (auto m : v.GetMembers()) {
    std::string_view raw = m.RawName();
    std::string decoded;
    std::string_view name = raw;
    if (raw.find('\\') != std::string_view::npos || !utf8::Valid(raw)) {
      decoded = m.Name();
      name = decoded;
    }
    size_t idx = n;
    for (size_t i = 0; i < n; i++) {
      if (keys[i] == name) {
        idx = i;
        break;
      }
    }
    if (idx == n) {
      // Field keys are ASCII; an ASCII name matches one only by ASCII case.
      bool ascii = true;
      for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      for (size_t i = 0; i < n; i++) {
        if (ascii ? asciiEqualFold(keys[i], name) : utf8::EqualFold(keys[i], name)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == n) continue;
    size_t i = 0;
    fields([&](const auto&... f) {
      (
          [&] {
            if (i++ != idx) return;
            Error e = Decode(m.value, out.*(f.member));
            if (e && !first) {
              first = Error::WithCause(
                  "json: cannot unmarshal into field " + std::string(f.key) + ": " + e.Message(),
                  e);
            }
          }(),
          ...);
    });
  }
  return first;
}

// A record's value: null leaves it unchanged.
template <class T>
Error decodeRecordValue(ValueRef v, T& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return typeError(v, "", "object");
  return decodeRecord(v, out);
}

}  // namespace detail

template <class T>
void Encode(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (HasCustomEncode<T>::value) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInt<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.String(base64::StdEncode(v.data));
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      w.Null();
    } else {
      Encode(w, *v);
    }
  } else if constexpr (IsOrderedMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else if constexpr (IsStringMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.BeginObject();
    for (auto* kv : items) {
      w.Key(kv->first);
      Encode(w, kv->second);
    }
    w.EndObject();
  } else if constexpr (HasFields<T>::value) {
    encodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Error Decode(ValueRef v, T& out) {
  using namespace detail;
  if constexpr (HasCustomDecode<T>::value) {
    return JsonDecode(v, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text.assign(v.raw());
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Decode(v, *out);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Error();
    }
    auto fresh = out ? std::make_shared<typename T::element_type>(*out)
                     : std::make_shared<typename T::element_type>();
    Error e = Decode(v, *fresh);
    out = std::move(fresh);
    return e;
  } else {
    if (v.IsNull()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      if constexpr (std::is_same_v<T, Bytes>) out.data.clear();
      return Error();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.IsBool()) return typeError(v, "", "bool");
      out = v.GetBool();
      return Error();
    } else if constexpr (kIsInt<T>) {
      if (!v.IsNumber()) return typeError(v, "", "integer");
      if constexpr (std::is_signed_v<T>) {
        int64_t x;
        if (!v.GetInt64(&x) || x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            x > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return typeError(v, "", "integer");
        }
        out = static_cast<T>(x);
      } else {
        uint64_t x;
        if (!v.GetUint64(&x) || x > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return typeError(v, "", "unsigned integer");
        }
        out = static_cast<T>(x);
      }
      return Error();
    } else if constexpr (std::is_floating_point_v<T>) {
      double x;
      if (!v.IsNumber() || !v.GetDouble(&x)) return typeError(v, "", "number");
      out = static_cast<T>(x);
      return Error();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.IsString()) return typeError(v, "", "string");
      out = v.GetString();
      return Error();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!v.IsString()) return typeError(v, "", "bytes");
      auto d = base64::StdDecode(v.GetString());
      if (!d) return Error::New("illegal base64 data");
      out.data = std::move(*d);
      return Error();
    } else if constexpr (IsVector<T>::value) {
      if (!v.IsArray()) return typeError(v, "", "array");
      out.clear();
      out.reserve(v.Size());
      Error first;
      for (ValueRef e : v.GetElements()) {
        typename T::value_type item{};
        Error err = Decode(e, item);
        if (err && !first) first = err;
        out.push_back(std::move(item));
      }
      return first;
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.IsObject()) return typeError(v, "", "object");
      Error first;
      for (auto m : v.GetMembers()) {
        typename T::mapped_type item{};
        Error err = Decode(m.value, item);
        if (err && !first) first = err;
        out[m.Name()] = std::move(item);
      }
      return first;
    } else if constexpr (HasFields<T>::value) {
      if (!v.IsObject()) return typeError(v, "", "object");
      return decodeRecord(v, out);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
      return Error();
    }
  }
}

namespace detail {

// Seeded in each process: whoever chooses the texts cannot aim at the
// hash of another.
struct Hasher {
  uint64_t h = hashSeed();
  static uint64_t hashSeed();
  void mix(uint64_t x) {
    h = (h ^ x) * 0x9E3779B97F4A7C15ULL;
    h = (h << 31) | (h >> 33);
  }
  void text(std::string_view s);
};

// Whether a field adds nothing to its record's hash: it is empty, and no
// other empty value is written otherwise (as -0.0 or a custom zero may be).
template <class T>
bool unhashed(const T& v) {
  if constexpr (std::is_floating_point_v<T> || (HasCustomZero<T>::value && !HasFields<T>::value)) {
    return false;
  } else {
    return IsEmpty(v);
  }
}

template <class T>
void hashInto(Hasher& h, const T& v) {
  if constexpr (HasFields<T>::value) {
    // Most fields of a record are empty: only the others count, by place.
    // The table is built once, not on every call.
    static constexpr auto table = T::JsonFields()([](auto... f) { return std::make_tuple(f...); });
    uint64_t k = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                k++;
                const auto& m = v.*(f.member);
                if (unhashed(m)) return;
                h.mix(k);
                hashInto(h, m);
              }(),
              ...);
        },
        table);
    h.mix(~uint64_t{0});
  } else if constexpr (std::is_same_v<T, bool>) {
    h.mix(v ? 2 : 1);
  } else if constexpr (kIsInt<T>) {
    h.mix(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    h.mix(bits);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    h.text(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    h.text(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    h.text(v.data);
  } else if constexpr (IsVector<T>::value) {
    h.mix(v.size());
    for (const auto& e : v) hashInto(h, e);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    h.mix(v ? 1 : 0);
    if (v) hashInto(h, *v);
  } else if constexpr (IsStringMap<T>::value) {
    // Alike whatever order the entries are met in.
    uint64_t sum = 0;
    for (const auto& [k, e] : v) {
      Hasher one;
      one.text(k);
      hashInto(one, e);
      sum += one.h;
    }
    h.mix(v.size());
    h.mix(sum);
  } else if constexpr (HasCustomEncode<T>::value) {
    Writer w;
    JsonEncode(w, v);
    h.text(w.str());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// A hash of all a value's JSON form is written from (a record with a field
// table by its fields, whatever their rules), to tell whether a value
// changed without keeping a copy of it: equal values hash alike in one
// process, different ones almost never do.
template <class T>
uint64_t Hash(const T& v) {
  detail::Hasher h;
  detail::hashInto(h, v);
  return h.h;
}

// The JSON text of a value. Fails only for values JSON cannot hold (NaN,
// infinities, invalid raw text).
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Encode(w, v);
  if (w.error()) return w.error();
  return w.Take();
}

// Decodes text into out (fields not in the text keep their values).
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto doc = Document::ParseView(text);
  if (!doc.ok()) return doc.error();
  return Decode(doc->Root(), out);
}

template <class T>
Result<T> Parse(std::string_view text) {
  T out{};
  if (Error e = Unmarshal(text, out)) return e;
  return out;
}

}  // namespace norvel::json
