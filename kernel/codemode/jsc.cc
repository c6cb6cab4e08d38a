/*
 * Moves text and values between the host's UTF-8 and the interpreter. Script values leave by
 * routes that build on one another: strict JSON from the recursive Encoder, a lenient string form
 * that falls back step by step, and a printed form that tries the first and then the second. The
 * engine has to be loaded before an interpreter is touched, and the Builtins passed in supply the
 * script functions that these routes call.
 */
#include "codemode/jsc.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace norvel::codemode::jsc {

// The copy supplies the terminating NUL a string_view lacks; text after an embedded NUL is lost,
// which is why MakeString takes another way for it.
Str::Str(std::string_view utf8) {
  std::string z(utf8);
  s_ = JSStringCreateWithUTF8CString(z.c_str());
}

// Takes over the reference without retaining it, so it suits calls that return a string the caller
// owns, such as JSValueToStringCopy.
Str Str::Adopt(JSStringRef s) {
  Str out;
  out.s_ = s;
  return out;
}

Str::~Str() {
  if (s_) JSStringRelease(s_);
}

std::string Str::utf8() const { return ToUTF8(s_); }

// The engine's own conversion stops at an unpaired surrogate; here each
// becomes U+FFFD and the rest of the text is kept.
std::string ToUTF8(JSStringRef s) {
  if (!s) return "";
  const JSChar* u = JSStringGetCharactersPtr(s);
  size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char32_t c = u[i];
    // A pair becomes one code point: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, all in hex.
    // The i + 1 < n test keeps a high half at the end from reading past the text.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    }
    utf8::Append(out, c);  // a lone surrogate as U+FFFD
  }
  return out;
}

JSValueRef MakeString(JSContextRef ctx, std::string_view utf8) {
  // Texts with NUL bytes need the UTF-16 constructor.
  if (utf8.find('\0') == std::string_view::npos) {
    Str s(utf8);
    return JSValueMakeString(ctx, s.get());
  }
  std::u16string u;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t r = c;
    size_t n = 1;
    // Each multi-byte branch first checks that its trailing bytes lie inside the text. E2 82 AC
    // gives 2000 | 80 | 2C = 20AC in hex; a stray continuation byte becomes U+FFFD.
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      r = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) |
          (utf8[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      r = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      r = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      n = 2;
    } else if (c >= 0x80) {
      r = 0xFFFD;
    }
    if (r >= 0x10000) {
      r -= 0x10000;
      u.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(r));
    }
    i += n;
  }
  JSStringRef s =
      JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(u.data()), u.size());
  JSValueRef v = JSValueMakeString(ctx, s);
  // The value holds its own reference to the text, so the one from the create call is given back.
  JSStringRelease(s);
  return v;
}

// An exception thrown by a getter is dropped here; code that must report it calls
// JSObjectGetProperty itself, as Encoder::record does.
JSValueRef Get(JSContextRef ctx, JSObjectRef obj, std::string_view name) {
  Str n(name);
  return JSObjectGetProperty(ctx, obj, n.get(), nullptr);
}

void Set(JSContextRef ctx, JSObjectRef obj, std::string_view name, JSValueRef value,
         JSPropertyAttributes attrs) {
  // Making an object fails (null) once the run is being stopped.
  if (obj == nullptr) return;
  Str n(name);
  JSObjectSetProperty(ctx, obj, n.get(), value, attrs, nullptr);
}

JSObjectRef AsObject(JSContextRef ctx, JSValueRef v) {
  // JSValueToObject would wrap a primitive, turning a string into a String object, so the type is
  // tested first.
  if (!v || !JSValueIsObject(ctx, v)) return nullptr;
  return JSValueToObject(ctx, v, nullptr);
}

namespace {

// The outermost value has depth 0, so containers at depths 0 to 999 pass; the limit bounds the
// native recursion.
constexpr int kMaxDepth = 1000;

class Encoder {
 public:
  Encoder(JSContextRef ctx, const Builtins& b) : ctx_(ctx), b_(b) {}

  Error encode(JSValueRef v, int depth) {
    switch (JSValueGetType(ctx_, v)) {
      case kJSTypeUndefined:
      case kJSTypeNull:
        w_.Null();
        return Error();
      case kJSTypeBoolean:
        w_.Bool(JSValueToBoolean(ctx_, v));
        return Error();
      case kJSTypeNumber:
        return number(JSValueToNumber(ctx_, v, nullptr));
      case kJSTypeString: {
        Str s = Str::Adopt(JSValueToStringCopy(ctx_, v, nullptr));
        w_.String(s.utf8());
        return Error();
      }
      case kJSTypeSymbol:
        return Error::New("json: unsupported type: symbol");
      case kJSTypeObject:
        return object(v, depth);
      default:
        return Error::New("json: unsupported type: bigint");
    }
  }

  std::string take() { return w_.Take(); }

 private:
  Error number(double d) {
    if (!std::isfinite(d)) {
      return Error::New("json: unsupported value: " +
                        std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    // Whole numbers go out as integers: 3.0 takes the Int branch, 1e20 the Double one. The bound
    // stays under 2^63, about 9.22e18, so the cast cannot overflow.
    if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      w_.Int(static_cast<int64_t>(d));
    } else {
      w_.Double(d);
    }
    return Error();
  }

  Error object(JSValueRef v, int depth) {
    if (depth >= kMaxDepth) return Error::New("json: nesting too deep");
    JSObjectRef o = JSValueToObject(ctx_, v, nullptr);
    if (!o) return Error::New("json: unsupported value");
    if (JSObjectIsFunction(ctx_, o)) return Error::New("json: unsupported type: function");
    // The set holds only the objects on the path from the root, since each is erased when its
    // members are done: [a, a] passes, while an a that contains itself fails.
    if (!visiting_.insert(o).second) return Error::New("json: unsupported value: encountered a cycle");
    Error err = JSValueIsArray(ctx_, v) ? array(o, depth) : record(o, depth);
    visiting_.erase(o);
    return err;
  }

  Error array(JSObjectRef o, int depth) {
    JSValueRef exc = nullptr;
    JSValueRef lenV = Get(ctx_, o, "length");
    double len = JSValueToNumber(ctx_, lenV, &exc);
    if (exc || !(len >= 0)) return Error::New("json: unsupported array");
    w_.BeginArray();
    for (double i = 0; i < len; i++) {
      exc = nullptr;
      JSValueRef el = JSObjectGetPropertyAtIndex(ctx_, o, static_cast<unsigned>(i), &exc);
      if (exc) return Error::New(StringForm(ctx_, b_, exc));
      NORVEL_RETURN_IF_ERROR(encode(el, depth + 1));
    }
    w_.EndArray();
    return Error();
  }

  Error record(JSObjectRef o, int depth) {
    JSValueRef exc = nullptr;
    JSValueRef arg = o;
    // Object.keys gives own enumerable string names only. toJSON is not consulted, and a member
    // that is undefined is written as null instead of being left out as JSON.stringify does.
    JSValueRef keysV = JSObjectCallAsFunction(ctx_, b_.objectKeys, nullptr, 1, &arg, &exc);
    if (exc || !keysV) return Error::New(exc ? StringForm(ctx_, b_, exc) : "json: no keys");
    JSObjectRef keys = AsObject(ctx_, keysV);
    if (!keys) return Error::New("json: no keys");
    double n = JSValueToNumber(ctx_, Get(ctx_, keys, "length"), nullptr);
    std::vector<std::pair<std::string, JSValueRef>> members;
    for (double i = 0; i < n; i++) {
      JSValueRef k = JSObjectGetPropertyAtIndex(ctx_, keys, static_cast<unsigned>(i), nullptr);
      Str ks = Str::Adopt(JSValueToStringCopy(ctx_, k, nullptr));
      exc = nullptr;
      JSValueRef val = JSObjectGetProperty(ctx_, o, ks.get(), &exc);
      if (exc) return Error::New(StringForm(ctx_, b_, exc));
      members.emplace_back(ks.utf8(), val);
    }
    // Byte order of the UTF-8 names, so B comes before a; the order of creation has no effect on
    // the text.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w_.BeginObject();
    for (const auto& [k, val] : members) {
      w_.Key(k);
      NORVEL_RETURN_IF_ERROR(encode(val, depth + 1));
    }
    w_.EndObject();
    return Error();
  }

  JSContextRef ctx_;
  const Builtins& b_;
  json::Writer w_;
  std::set<JSObjectRef> visiting_;
};

}  // namespace

Result<std::string> ScriptJSON(JSContextRef ctx, const Builtins& b, JSValueRef v) {
  Encoder e(ctx, b);
  NORVEL_RETURN_IF_ERROR(e.encode(v, 0));
  return e.take();
}

std::string StringForm(JSContextRef ctx, const Builtins& b, JSValueRef v) {
  JSValueRef exc = nullptr;
  if (b.stringFn) {
    // String() accepts symbols as well; it throws for an object such as Object.create(null), which
    // the second attempt renders as [object Object] when objectToString is set.
    JSValueRef r = JSObjectCallAsFunction(ctx, b.stringFn, nullptr, 1, &v, &exc);
    if (r && !exc && JSValueIsString(ctx, r)) {
      Str s = Str::Adopt(JSValueToStringCopy(ctx, r, nullptr));
      return s.utf8();
    }
  }
  // An object without a usable toString (such as `tools`).
  JSObjectRef o = AsObject(ctx, v);
  if (o && b.objectToString) {
    exc = nullptr;
    JSValueRef r = JSObjectCallAsFunction(ctx, b.objectToString, o, 0, nullptr, &exc);
    if (r && !exc) {
      Str t = Str::Adopt(JSValueToStringCopy(ctx, r, nullptr));
      return t.utf8();
    }
  }
  return "[object]";
}

std::string Stringify(JSContextRef ctx, const Builtins& b, JSValueRef v) {
  if (!v || JSValueIsUndefined(ctx, v) || JSValueIsNull(ctx, v)) return "";
  if (JSValueIsString(ctx, v)) {
    Str s = Str::Adopt(JSValueToStringCopy(ctx, v, nullptr));
    return s.utf8();
  }
  auto j = ScriptJSON(ctx, b, v);
  // One bad part makes ScriptJSON refuse the whole value: an object holding a function prints as
  // its string form, normally [object Object], and NaN prints as NaN.
  if (j.ok()) return *j;
  return StringForm(ctx, b, v);
}

std::string ExceptionText(JSContextRef ctx, const Builtins& b, JSValueRef exc) {
  std::string text = StringForm(ctx, b, exc);
  JSObjectRef o = AsObject(ctx, exc);
  if (!o) return text;
  JSValueRef stack = Get(ctx, o, "stack");
  if (stack && JSValueIsString(ctx, stack)) {
    Str s = Str::Adopt(JSValueToStringCopy(ctx, stack, nullptr));
    std::string st = s.utf8();
    // JavaScriptCore's stack lacks the message, hence both. An empty stack falls through to the
    // line number; a thrown plain string has returned already.
    if (!st.empty()) return text + "\n" + st;
  }
  JSValueRef line = Get(ctx, o, "line");
  if (line && JSValueIsNumber(ctx, line)) {
    text += " (line " + std::to_string(static_cast<int64_t>(JSValueToNumber(ctx, line, nullptr))) +
            ")";
  }
  return text;
}

}  // namespace norvel::codemode::jsc
