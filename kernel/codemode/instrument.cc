/*
 * Rewrites a script by calling a JavaScript function, built from two embedded sources, inside a
 * private interpreter. One Instrumenter serves the process, and its mutex lets one parse run at a
 * time. Run loads the engine, builds the interpreter if there is no usable one, and calls the
 * function; after a time-out it discards the interpreter, and the next call builds a new one.
 */
#include "codemode/instrument.h"

#include "base/mutex.h"
#include "codemode/engine.h"
#include "codemode/jsc.h"

extern "C" const char norvel_codemode_acorn[];
extern "C" const char norvel_codemode_instrument[];

namespace norvel::codemode {

namespace {

using jsc::Str;

// A parse that runs longer than this is given up (the parser is linear, so
// only a huge or hostile script gets here).
constexpr double kParseLimit = 30;

class Instrumenter {
 public:
  Result<std::string> Run(std::string_view source, std::string_view check) EXCLUDES(mu_) {
    NORVEL_RETURN_IF_ERROR(LoadEngine());
    MutexLock g(mu_);
    // fn_ is null before the first parse, after a time-out and after a failed load, so the next
    // call tries again.
    if (!fn_) NORVEL_RETURN_IF_ERROR(load());
    JSValueRef args[2] = {jsc::MakeString(ctx_, source), jsc::MakeString(ctx_, check)};
    JSValueRef exc = nullptr;
    timedOut_ = false;
    JSValueRef out = JSObjectCallAsFunction(ctx_, fn_, nullptr, 2, args, &exc);
    // Tested before exc, because making text of an exception would call into the stopped
    // interpreter.
    if (timedOut_) {
      // A stopped interpreter is not used again.
      JSValueUnprotect(ctx_, fn_);
      JSGlobalContextRelease(ctx_);
      ctx_ = nullptr;
      fn_ = nullptr;
      return Error::New("the script takes too long to parse");
    }
    if (exc) return Error::New(jsc::StringForm(ctx_, b_, exc));
    if (!out || !JSValueIsString(ctx_, out)) return Error::New("the parser gave no text");
    return Str::Adopt(JSValueToStringCopy(ctx_, out, nullptr)).utf8();
  }

 private:
  static bool giveUp(JSContextRef, void* self) {
    static_cast<Instrumenter*>(self)->timedOut_ = true;
    return true;
  }

  Error load() REQUIRES(mu_) {
    ctx_ = JSGlobalContextCreate(nullptr);
    if (!ctx_) return Error::New("no interpreter for the parser");
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx_), kParseLimit, giveUp, this);
    JSObjectRef global = JSContextGetGlobalObject(ctx_);
    // Saved first, since StringForm uses it to word a failure of either script below.
    b_.stringFn = jsc::AsObject(ctx_, jsc::Get(ctx_, global, "String"));
    JSValueRef exc = nullptr;
    Str parser(norvel_codemode_acorn);
    JSEvaluateScript(ctx_, parser.get(), nullptr, nullptr, 1, &exc);
    if (exc) return Error::New("parser: " + jsc::StringForm(ctx_, b_, exc));
    // The second source is an expression for a function; calling it with the global acorn, which
    // the first script has to define, returns the function kept in fn_.
    Str instrument(std::string(norvel_codemode_instrument) + "(acorn)");
    JSValueRef fn = JSEvaluateScript(ctx_, instrument.get(), nullptr, nullptr, 1, &exc);
    JSObjectRef f = jsc::AsObject(ctx_, fn);
    if (exc || !f) return Error::New("parser: " + (exc ? jsc::StringForm(ctx_, b_, exc) : "no function"));
    // fn_ is stored outside the stack that the collector scans, so it needs protection until the
    // interpreter is dropped.
    JSValueProtect(ctx_, f);
    fn_ = f;
    return Error();
  }

  Mutex mu_;
  JSGlobalContextRef ctx_ GUARDED_BY(mu_) = nullptr;
  JSObjectRef fn_ GUARDED_BY(mu_) = nullptr;
  jsc::Builtins b_ GUARDED_BY(mu_);
  // Set by the time limit's callback, on the parsing thread.
  bool timedOut_ = false;
};

Instrumenter& instrumenter() {
  // Kept for the life of the process: the parser is compiled once.
  static Instrumenter* i = new Instrumenter();
  return *i;
}

}  // namespace

Result<std::string> Instrument(std::string_view source, std::string_view check) {
  return instrumenter().Run(source, check);
}

std::vector<std::string> InstrumentMarks(std::string_view check) {
  std::string c(check);
  std::string mark = "/*" + c + "*/";
  // The bare call comes last because the first and fifth texts contain it: removing it earlier
  // would leave their other characters behind.
  return {"{" + mark + c + "();", "(" + mark + c + "(), ", mark + "}", mark + ")", ";" + c + "();",
          c + "();"};
}

}  // namespace norvel::codemode
