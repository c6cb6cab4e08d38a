// The small part of the JavaScriptCore C interface the worker uses, with
// owning string handles and the conversions from interpreter values to host
// text. Everything here runs on the thread that owns the interpreter.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace norvel::codemode::jsc {

// An owned JSStringRef.
class Str {
 public:
  explicit Str(std::string_view utf8);
  // Takes ownership of s (may be null).
  static Str Adopt(JSStringRef s);
  Str(Str&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Str& operator=(Str&&) = delete;
  Str(const Str&) = delete;
  ~Str();
  JSStringRef get() const { return s_; }
  std::string utf8() const;

 private:
  Str() = default;
  JSStringRef s_ = nullptr;
};

std::string ToUTF8(JSStringRef s);
JSValueRef MakeString(JSContextRef ctx, std::string_view utf8);
JSValueRef Get(JSContextRef ctx, JSObjectRef obj, std::string_view name);
// Sets a property; attributes as the library defines them.
void Set(JSContextRef ctx, JSObjectRef obj, std::string_view name, JSValueRef value,
         JSPropertyAttributes attrs = kJSPropertyAttributeNone);
// The value as an object, or null.
JSObjectRef AsObject(JSContextRef ctx, JSValueRef v);

// Functions of the standard library taken before any script runs, so that
// a script replacing them does not change what the host sees.
struct Builtins {
  JSObjectRef objectKeys = nullptr;      // Object.keys
  JSObjectRef objectToString = nullptr;  // Object.prototype.toString
  JSObjectRef promiseCtor = nullptr;     // Promise
  JSObjectRef promiseThen = nullptr;     // Promise.prototype.then
  JSObjectRef typeErrorCtor = nullptr;   // TypeError
  JSObjectRef errorCtor = nullptr;       // Error
  JSObjectRef functionProto = nullptr;   // Function.prototype
  JSObjectRef stringFn = nullptr;        // String
  JSObjectRef defineProperty = nullptr;  // Object.defineProperty
  JSObjectRef proxyCtor = nullptr;       // Proxy
};

// The value as JSON text in the script encoding (compact, members sorted by
// name, < > & escaped); an error for functions, symbols, big integers,
// non-finite numbers, cycles and nesting deeper than 1000 levels. Undefined
// becomes null.
Result<std::string> ScriptJSON(JSContextRef ctx, const Builtins& b, JSValueRef v);
// The interpreter's string form of a value; never fails.
std::string StringForm(JSContextRef ctx, const Builtins& b, JSValueRef v);
// The printed form: "" for undefined and null, strings as they are, other
// values as script JSON, else their string form.
std::string Stringify(JSContextRef ctx, const Builtins& b, JSValueRef v);
// The text of a thrown value: its string form and its stack trace.
std::string ExceptionText(JSContextRef ctx, const Builtins& b, JSValueRef exc);

}  // namespace norvel::codemode::jsc
