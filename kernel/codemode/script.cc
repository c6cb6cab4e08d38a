// One run of a script: a fresh JavaScriptCore context group with the code
// mode globals, an event loop fed by tool tasks and timers, and a watchdog
// that stops the interpreter once the run has used its time budget, grown
// the process by too much memory, or been cancelled.
//
// Two ways of stopping cover what a script can do. The library's
// execution-time callback stops code that runs long in one go. Promise jobs
// run one after another, each entered afresh, and the library's limit
// starts again with each: a loop through await or then never runs long in
// one go. For those the script is prepared (instrument.h) with a check at
// the start of every function body and loop body, which throws once the
// run is being stopped. Code made at run time would escape the checks, so
// eval and the Function constructors are off.
//
// The interpreter is touched only by the task that called Run. Tool calls,
// timers and the watchdog run elsewhere and reach it by posting jobs or,
// for the watchdog, by raising the stop flag that the library's
// execution-time callback reads. That callback is only consulted between
// steps of script code: one long built-in call (a huge split or join, say)
// cannot be interrupted and is stopped at the next check after it returns.
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "codemode/engine.h"
#include "codemode/instrument.h"
#include "codemode/internal.h"
#include "codemode/jsc.h"
#include "codemode/runtime.h"
#include "i18n/i18n.h"
#include "tools/output.h"

namespace norvel::codemode {

namespace {

using jsc::Str;

constexpr size_t kPreviewCap = 24576;
constexpr size_t kMaxArguments = 1 << 20;
constexpr size_t kMaxTimers = 200;
constexpr int64_t kMaxTimerDelay = 60000;
constexpr auto kWatchdogTick = std::chrono::milliseconds(100);

// Called with the stop flag's buffer and the marks of the check: makes the
// check, and has Function.prototype.toString leave the marks out.
constexpr const char* kPrelude = R"JS((function (buffer, marks) {
  'use strict';
  const flag = new Uint8Array(buffer);
  const stop = new Error('the script is being stopped');
  const apply = Reflect.apply, split = String.prototype.split, join = Array.prototype.join;
  const text = Function.prototype.toString;
  Object.defineProperty(Function.prototype, 'toString', {
    value: {toString() {
      let s = apply(text, this, []);
      for (let i = 0; i < marks.length; i++) s = apply(join, apply(split, s, [marks[i]]), ['']);
      return s;
    }}.toString,
    writable: true, configurable: true});
  return function () { if (flag[0] !== 0) throw stop; };
}))JS";
// How often the library asks whether to stop a running script.
constexpr double kCheckInterval = 0.05;

const Error& exitSignal() {
  static const Error e = Error::New("codemode: exit");
  return e;
}

const std::set<std::string_view>& reservedNames() {
  static const std::set<std::string_view> names = {
      "then",     "catch", "finally", "constructor", "prototype", "toJSON", "toString",
      "valueOf", "inspect", "length", "name",        "call",      "apply",  "bind"};
  return names;
}

bool identifierPath(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(s[0]) && s[0] != '_') return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return false;
  }
  return true;
}

// --- host classes -------------------------------------------------------------------

enum class FnKind {
  Tool,
  MissingTool,
  Text,
  Notify,
  YieldControl,
  Exit,
  Store,
  Load,
  SetTimeout,
  ClearTimeout,
  Media,
  Fulfilled,
  Rejected,
  RawText,
  // Traps of the proxy that is `tools`.
  ToolsGet,
  ToolsHas,
  ToolsRefuse,
  ToolsKeys,
  ToolsDescriptor,
};

struct HostFn {
  FnKind kind;
  std::string name;  // identifier, asked name, media kind or raw text
};

JSValueRef hostCall(JSContextRef ctx, JSObjectRef fn, JSObjectRef self, size_t argc,
                    const JSValueRef argv[], JSValueRef* exc);

JSClassRef hostFnClass() {
  static JSClassRef cls = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "Function";
    d.callAsFunction = hostCall;
    d.finalize = [](JSObjectRef o) { delete static_cast<HostFn*>(JSObjectGetPrivate(o)); };
    return JSClassCreate(&d);
  }();
  return cls;
}

// The object in the "value" property of a host-error object.
JSClassRef hostErrorClass() {
  static JSClassRef cls = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "HostError";
    d.finalize = [](JSObjectRef o) { delete static_cast<Error*>(JSObjectGetPrivate(o)); };
    return JSClassCreate(&d);
  }();
  return cls;
}

// Its private data is the run.
JSClassRef globalClass() {
  static JSClassRef cls = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "global";
    return JSClassCreate(&d);
  }();
  return cls;
}

// --- the job queue -----------------------------------------------------------------

// Jobs run on the interpreter's task and return the exception they met.
using Job = std::function<JSValueRef()>;

class JobQueue {
 public:
  explicit JobQueue(size_t toolCap) : cap_(toolCap) {}

  // Waits for room; false when ctx ended first.
  bool PostTool(const Context& ctx, Job job) {
    {
      MutexLock g(mu_);
      if (tools_ < cap_ && !ctx.Done()) {
        tools_++;
        items_.push_back(Entry{0, std::move(job)});
        cv_.NotifyAll();
        return true;
      }
    }
    Registration reg = ctx.OnDone([this] { wake(); });
    MutexLock g(mu_);
    while (tools_ >= cap_ && !ctx.Done()) cv_.Wait(mu_);
    if (ctx.Done()) return false;
    tools_++;
    items_.push_back(Entry{0, std::move(job)});
    cv_.NotifyAll();
    return true;
  }
  // From the timer thread; never waits.
  void PostTimer(int64_t id) {
    MutexLock g(mu_);
    items_.push_back(Entry{id, nullptr});
    cv_.NotifyAll();
  }
  struct Entry {
    int64_t timer = 0;
    Job job;
  };
  std::optional<Entry> Next(const Context& ctx) {
    Registration reg;
    MutexLock g(mu_);
    if (items_.empty()) {
      g.Unlock();
      reg = ctx.OnDone([this] { wake(); });
      g.Lock();
    }
    while (items_.empty() && !ctx.Done()) cv_.Wait(mu_);
    if (items_.empty()) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    if (!e.timer) tools_--;
    cv_.NotifyAll();
    return e;
  }
  void Clear() {
    MutexLock g(mu_);
    items_.clear();
    tools_ = 0;
  }

 private:
  void wake() {
    MutexLock g(mu_);
    cv_.NotifyAll();
  }
  Mutex mu_;
  CondVar cv_;
  std::deque<Entry> items_ GUARDED_BY(mu_);
  size_t tools_ GUARDED_BY(mu_) = 0;
  size_t cap_;
};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// --- one run ------------------------------------------------------------------------

class ScriptRun {
 public:
  ScriptRun(Runtime& rt, const Context& ctx)
      : rt_(rt),
        outer_(ctx),
        catalog_(rt.toolsFor(ctx)),
        hooks_(hooksFrom(ctx)),
        queue_(static_cast<size_t>(std::max<int64_t>(rt.limits().MaxCalls, 1))) {
    auto [c, cancel] = WithCancel(ctx);
    runCtx_ = c;
    cancelRun_ = cancel;
    auto [s, cancelStop] = WithCancel(runCtx_);
    stopCtx_ = s;
    cancelStop_ = cancelStop;
    out_.Complete = true;
  }
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;
  ~ScriptRun() { cleanUp(); }

  tools::ToolOutput execute(std::string_view code);

  // Host entry points, on the interpreter's task.
  JSValueRef call(JSContextRef ctx, const HostFn& fn, JSObjectRef self, size_t argc,
                  const JSValueRef argv[], JSValueRef* exc);
  JSValueRef toolMember(JSValueRef key);
  bool hasToolMember(JSValueRef key);
  JSObjectRef makeTools();

  static bool shouldTerminate(JSContextRef ctx, void* self);

 private:
  // Setting up and tearing down.
  Error install();
  void cleanUp();
  void watchdog();
  void interrupt(const std::string& reason);
  std::string stopReason();
  // The run context's error or the stop reason, once either is there.
  Error stopped();
  // The script ready to run, with its stop checks.
  Result<std::string> prepare(std::string_view code);

  // Interpreter entries with their time counted.
  template <class F>
  auto timed(F&& f) {
    runningSince_.store(nowNanos());
    auto r = f();
    int64_t since = runningSince_.exchange(0);
    used_.fetch_add(nowNanos() - since);
    return r;
  }

  // Results.
  std::string preview();
  std::string finish(const std::string& preview);
  Error scriptError(JSValueRef exc);
  std::string describe(JSValueRef v);
  bool isExit(JSValueRef v);

  // Globals.
  void emit(const std::string& text);
  JSValueRef callTool(JSContextRef ctx, const std::string& ident, JSValueRef arg);
  void startCalls(bool mayRunHere);
  JSValueRef completeTool(const std::string& ident, JSObjectRef resolve, JSObjectRef reject,
                          const tools::ToolOutput& out, const std::string& note);
  Result<std::string> encodeArguments(JSValueRef v);
  JSValueRef toolValue(const std::string& text);
  JSValueRef setTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exc);
  void clearTimer(size_t argc, const JSValueRef argv[]);
  JSValueRef fireTimer(int64_t id);
  JSValueRef store(size_t argc, const JSValueRef argv[], JSValueRef* exc);
  JSValueRef load(size_t argc, const JSValueRef argv[], JSValueRef* exc);
  JSValueRef media(const std::string& kind, JSValueRef arg, JSValueRef* exc);
  std::string missingToolMessage(const std::string& name);

  // Values.
  JSObjectRef makeFn(FnKind kind, std::string name = "");
  JSObjectRef hostError(const Error& err);
  JSValueRef typeError(const std::string& message);
  JSValueRef str(std::string_view s) { return jsc::MakeString(ctx_, s); }
  JSValueRef undefined() { return JSValueMakeUndefined(ctx_); }
  void protect(JSValueRef v);
  void unprotect(JSValueRef v);

  Runtime& rt_;
  Context outer_;
  Context runCtx_;
  CancelFunc cancelRun_;
  Context stopCtx_;
  CancelFunc cancelStop_;
  std::shared_ptr<const Catalog> catalog_;
  Hooks hooks_;
  tools::OutputBuffer out_;

  // Interpreter.
  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  jsc::Builtins b_;
  std::unordered_map<JSValueRef, int> protected_;
  std::map<std::string, std::pair<JSObjectRef, const Tool*>> entries_;
  std::vector<std::string> names_;

  // Counters, touched on the interpreter's task except the atomics.
  std::atomic<int64_t> calls_{0};
  int64_t pending_ = 0;
  TaskGroup tasks_;
  // Tool calls made but not started yet.
  std::vector<std::function<void()>> unstarted_;
  JobQueue queue_;
  struct TimerEntry {
    uint64_t scheduled = 0;
    JSObjectRef callback = nullptr;
  };
  std::map<int64_t, TimerEntry> timers_;
  int64_t nextTimer_ = 0;

  // The script's promise.
  enum class State { Pending, Fulfilled, Rejected };
  State state_ = State::Pending;
  JSValueRef settled_ = nullptr;

  // Budget, memory and stopping.
  std::atomic<int64_t> runningSince_{0};
  std::atomic<int64_t> used_{0};
  size_t baseline_ = 0;
  std::string budgetText_;
  std::atomic<bool> stopFlag_{false};
  // Read by the prepared script's check, through an array buffer.
  std::atomic<uint8_t> stopByte_{0};
  // The check's name, unguessable by the script.
  std::string check_;
  Mutex stopMu_;
  std::string stopReason_ GUARDED_BY(stopMu_);
  std::atomic<bool> finished_{false};
  Context watchCtx_;
  CancelFunc cancelWatch_;
  Task watchdog_;
  bool cleaned_ = false;
};

ScriptRun* runOf(JSContextRef ctx) {
  return static_cast<ScriptRun*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
}

JSValueRef hostCall(JSContextRef ctx, JSObjectRef fn, JSObjectRef self, size_t argc,
                    const JSValueRef argv[], JSValueRef* exc) {
  auto* h = static_cast<HostFn*>(JSObjectGetPrivate(fn));
  ScriptRun* run = runOf(ctx);
  if (!h || !run) return JSValueMakeUndefined(ctx);
  return run->call(ctx, *h, self, argc, argv, exc);
}

bool ScriptRun::shouldTerminate(JSContextRef, void* self) {
  auto* run = static_cast<ScriptRun*>(self);
  if (run->stopFlag_.load()) return true;
  run->startCalls(false);
  // A callback that declines is not asked again unless the limit is set
  // anew.
  JSContextGroupSetExecutionTimeLimit(run->group_, kCheckInterval, shouldTerminate, self);
  return false;
}

// --- values ---------------------------------------------------------------------------

void ScriptRun::protect(JSValueRef v) {
  if (!v) return;
  JSValueProtect(ctx_, v);
  protected_[v]++;
}

void ScriptRun::unprotect(JSValueRef v) {
  auto it = protected_.find(v);
  if (!v || it == protected_.end()) return;
  JSValueUnprotect(ctx_, v);
  if (--it->second == 0) protected_.erase(it);
}

JSObjectRef ScriptRun::makeFn(FnKind kind, std::string name) {
  JSObjectRef f = JSObjectMake(ctx_, hostFnClass(), new HostFn{kind, std::move(name)});
  JSObjectSetPrototype(ctx_, f, b_.functionProto);
  return f;
}

JSObjectRef ScriptRun::hostError(const Error& err) {
  JSValueRef msg = str(err.Message());
  JSObjectRef e = JSObjectMakeError(ctx_, 1, &msg, nullptr);
  JSObjectRef value = JSObjectMake(ctx_, hostErrorClass(), new Error(err));
  jsc::Set(ctx_, e, "value", value, kJSPropertyAttributeDontEnum);
  return e;
}

JSValueRef ScriptRun::typeError(const std::string& message) {
  JSValueRef msg = str(message);
  return JSObjectCallAsConstructor(ctx_, b_.typeErrorCtor, 1, &msg, nullptr);
}

bool ScriptRun::isExit(JSValueRef v) {
  JSObjectRef o = jsc::AsObject(ctx_, v);
  if (!o) return false;
  JSValueRef value = jsc::Get(ctx_, o, "value");
  if (!value || !JSValueIsObjectOfClass(ctx_, value, hostErrorClass())) return false;
  auto* err = static_cast<Error*>(JSObjectGetPrivate(jsc::AsObject(ctx_, value)));
  return err && err->Is(exitSignal());
}

std::string ScriptRun::describe(JSValueRef v) {
  if (!v) return i18n::D("未知错误");
  auto j = jsc::ScriptJSON(ctx_, b_, v);
  if (j.ok()) {
    auto doc = json::Document::ParseView(*j);
    if (doc.ok() && doc->Root().IsObject()) {
      json::ValueRef m = doc->Root().Find("message");
      if (m.valid() && m.IsString()) return m.GetString();
    }
  }
  return jsc::StringForm(ctx_, b_, v);
}

Error ScriptRun::scriptError(JSValueRef exc) {
  if (stopFlag_.load()) return Error::New(stopReason());
  if (isExit(exc)) return Error();
  return i18n::E("脚本出错：{error}", {"error", jsc::ExceptionText(ctx_, b_, exc)});
}

// --- results --------------------------------------------------------------------------

std::string ScriptRun::preview() {
  auto [c, cancel] = WithTimeout(WithoutCancel(outer_), std::chrono::seconds(10));
  std::string p = tools::OutputPreview(c, out_.String(), std::min(rt_.limits().MaxOutput, kPreviewCap),
                                       out_.Complete, rt_.SaveOutput);
  cancel();
  return p;
}

std::string ScriptRun::finish(const std::string& preview) {
  std::string text = preview;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) return text;
  return i18n::D("（脚本执行完成，没有输出；调用了 {calls} 次工具）", {"calls", calls_.load()});
}

void ScriptRun::emit(const std::string& text) {
  out_.Write(text);
  if (hooks_.Output) {
    OutputItem item;
    item.Type = "text";
    item.Text = text;
    hooks_.Output(item);
  }
}

// --- stopping -------------------------------------------------------------------------

void ScriptRun::interrupt(const std::string& reason) {
  {
    MutexLock g(stopMu_);
    if (stopFlag_.load()) return;
    stopReason_ = reason;
    stopFlag_.store(true);
    stopByte_.store(1);
  }
  cancelStop_();
}

Error ScriptRun::stopped() {
  if (runCtx_.Done()) return runCtx_.Err();
  if (stopFlag_.load()) return Error::New(stopReason());
  return Error();
}

std::string ScriptRun::stopReason() {
  MutexLock g(stopMu_);
  return stopReason_;
}

void ScriptRun::watchdog() {
  for (;;) {
    bool ended = watchCtx_.WaitFor(kWatchdogTick);
    if (finished_.load()) return;
    if (ended) {
      interrupt(i18n::D("上层已取消"));
      return;
    }
    int64_t since = runningSince_.load();
    int64_t used = used_.load() + (since ? nowNanos() - since : 0);
    if (std::chrono::nanoseconds(used) > rt_.limits().Budget) {
      interrupt(budgetText_);
      return;
    }
    size_t rss = ResidentBytes();
    if (baseline_ && rss > baseline_ && rss - baseline_ > rt_.limits().MaxMemoryGrowth) {
      interrupt(i18n::D("脚本占用内存超过 {limit}，已中断",
                        {"limit", formatBytes(rt_.limits().MaxMemoryGrowth)}));
      return;
    }
  }
}

void ScriptRun::cleanUp() {
  if (cleaned_) return;
  cleaned_ = true;
  finished_.store(true);
  if (cancelWatch_) cancelWatch_();
  watchdog_.Join();
  for (auto& [id, t] : timers_) {
    timers::Cancel(t.scheduled);
    unprotect(t.callback);
  }
  timers_.clear();
  cancelRun_();
  tasks_.Wait();
  unstarted_.clear();
  queue_.Clear();
  if (ctx_) {
    for (auto& [v, n] : protected_) {
      for (int i = 0; i < n; i++) JSValueUnprotect(ctx_, v);
    }
    protected_.clear();
    JSObjectSetPrivate(JSContextGetGlobalObject(ctx_), nullptr);
    JSGlobalContextRelease(ctx_);
    ctx_ = nullptr;
  }
  if (group_) {
    JSContextGroupRelease(group_);
    group_ = nullptr;
  }
}

// --- installing -----------------------------------------------------------------------

Error ScriptRun::install() {
  JSObjectRef global = JSContextGetGlobalObject(ctx_);
  if (!JSObjectSetPrivate(global, this)) return Error::New("global object refuses host data");
  auto object = [&](JSValueRef v) { return jsc::AsObject(ctx_, v); };
  JSObjectRef objectCtor = object(jsc::Get(ctx_, global, "Object"));
  JSObjectRef promise = object(jsc::Get(ctx_, global, "Promise"));
  JSObjectRef function = object(jsc::Get(ctx_, global, "Function"));
  if (!objectCtor || !promise || !function) return Error::New("interpreter without built-ins");
  b_.objectKeys = object(jsc::Get(ctx_, objectCtor, "keys"));
  JSObjectRef objectProto = object(jsc::Get(ctx_, objectCtor, "prototype"));
  b_.objectToString = objectProto ? object(jsc::Get(ctx_, objectProto, "toString")) : nullptr;
  b_.promiseCtor = promise;
  JSObjectRef promiseProto = object(jsc::Get(ctx_, promise, "prototype"));
  b_.promiseThen = promiseProto ? object(jsc::Get(ctx_, promiseProto, "then")) : nullptr;
  b_.typeErrorCtor = object(jsc::Get(ctx_, global, "TypeError"));
  b_.errorCtor = object(jsc::Get(ctx_, global, "Error"));
  b_.functionProto = object(jsc::Get(ctx_, function, "prototype"));
  b_.stringFn = object(jsc::Get(ctx_, global, "String"));
  b_.defineProperty = object(jsc::Get(ctx_, objectCtor, "defineProperty"));
  b_.proxyCtor = object(jsc::Get(ctx_, global, "Proxy"));
  for (JSObjectRef o : {b_.objectKeys, b_.objectToString, b_.promiseCtor, b_.promiseThen,
                        b_.typeErrorCtor, b_.errorCtor, b_.functionProto, b_.stringFn,
                        b_.defineProperty, b_.proxyCtor}) {
    if (!o) return Error::New("interpreter without built-ins");
    protect(o);
  }
  // Code made at run time would not have the stop checks.
  Str noEval("eval and new Function are not available in code mode");
  JSGlobalContextSetEvalEnabled(ctx_, false, noEval.get());
  // Scripts get no console.
  Str console("console");
  JSObjectDeleteProperty(ctx_, global, console.get(), nullptr);

  json::Writer all;
  all.BeginArray();
  for (const Tool& t : *catalog_) {
    if (t.Ident.empty() || entries_.count(t.Ident)) continue;
    JSObjectRef f = makeFn(FnKind::Tool, t.Ident);
    protect(f);
    entries_[t.Ident] = {f, &t};
    names_.push_back(t.Ident);
    all.BeginObject().Key("description").String(t.Description).Key("name").String(t.Ident).EndObject();
  }
  all.EndArray();
  const JSPropertyAttributes fixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;
  JSObjectRef toolsObject = makeTools();
  if (!toolsObject) return Error::New("tools object could not be made");
  jsc::Set(ctx_, global, "tools", toolsObject, fixed);
  Str allText(all.Take());
  JSValueRef list = JSValueMakeFromJSONString(ctx_, allText.get());
  if (!list) return Error::New("tool list is not JSON");
  jsc::Set(ctx_, global, "ALL_TOOLS", list, fixed);
  const std::pair<const char*, FnKind> fns[] = {
      {"text", FnKind::Text},       {"notify", FnKind::Notify},
      {"yield_control", FnKind::YieldControl},
      {"exit", FnKind::Exit},       {"store", FnKind::Store},
      {"load", FnKind::Load},       {"setTimeout", FnKind::SetTimeout},
      {"clearTimeout", FnKind::ClearTimeout}};
  for (const auto& [name, kind] : fns) jsc::Set(ctx_, global, name, makeFn(kind, name), fixed);
  for (const char* kind : {"image", "audio", "generatedImage"}) {
    jsc::Set(ctx_, global, kind, makeFn(FnKind::Media, kind), fixed);
  }

  // The prepared script's stop check, and function texts without its marks.
  JSValueRef exc = nullptr;
  JSObjectRef flag = JSObjectMakeArrayBufferWithBytesNoCopy(ctx_, &stopByte_, 1, nullptr, nullptr, &exc);
  json::Writer marks;
  marks.BeginArray();
  for (const auto& m : InstrumentMarks(check_)) marks.String(m);
  marks.EndArray();
  Str marksText(marks.Take());
  Str prelude(kPrelude);
  JSObjectRef make = jsc::AsObject(ctx_, JSEvaluateScript(ctx_, prelude.get(), nullptr, nullptr, 1, &exc));
  JSValueRef args[2] = {flag, JSValueMakeFromJSONString(ctx_, marksText.get())};
  if (!flag || !make || !args[1] || exc) return Error::New("stop check could not be made");
  JSValueRef check = JSObjectCallAsFunction(ctx_, make, nullptr, 2, args, &exc);
  if (!check || exc) return Error::New("stop check could not be made");
  // A global constant: not a property of the global object, so the script
  // can neither list it nor, not knowing its name, shadow or change it.
  std::string handover = check_ + "_";
  jsc::Set(ctx_, global, handover, check);
  Str bind("const " + check_ + " = " + handover + "; delete globalThis." + handover + ";");
  JSEvaluateScript(ctx_, bind.get(), nullptr, nullptr, 1, &exc);
  if (exc) return Error::New("stop check could not be made");
  return Error();
}

Result<std::string> ScriptRun::prepare(std::string_view code) {
  std::string wrapped = "(async () => {\n" + StripFences(code) + "\n})()";
  auto out = Instrument(wrapped, check_);
  if (out.ok()) return out;
  // The engine reports a syntax error in its own words; a script it takes
  // but the parser cannot read does not run unchecked.
  Str s(wrapped);
  if (!JSCheckScriptSyntax(ctx_, s.get(), nullptr, 1, nullptr)) return wrapped;
  return Error::New("code mode cannot prepare this script: " + out.error().Message());
}

// --- the tool bridge --------------------------------------------------------------------

// The property name a trap received; none for symbols.
std::optional<std::string> propertyName(JSContextRef ctx, JSValueRef key) {
  if (!key || !JSValueIsString(ctx, key)) {
    if (key && JSValueIsNumber(ctx, key)) {
      Str s = Str::Adopt(JSValueToStringCopy(ctx, key, nullptr));
      return s.utf8();
    }
    return std::nullopt;
  }
  Str s = Str::Adopt(JSValueToStringCopy(ctx, key, nullptr));
  return s.utf8();
}

JSValueRef ScriptRun::toolMember(JSValueRef key) {
  auto prop = propertyName(ctx_, key);
  if (!prop) return undefined();
  const std::string& name = *prop;
  auto it = entries_.find(name);
  if (it != entries_.end()) return it->second.first;
  if (str::HasPrefix(name, "tools.") && name.size() > 6) {
    auto p = entries_.find(name.substr(6));
    if (p != entries_.end()) return p->second.first;
  }
  if (!name.empty() && !reservedNames().count(name) && identifierPath(name)) {
    return makeFn(FnKind::MissingTool, name);
  }
  return undefined();
}

bool ScriptRun::hasToolMember(JSValueRef key) {
  auto prop = propertyName(ctx_, key);
  if (!prop) return false;
  const std::string& name = *prop;
  if (entries_.count(name)) return true;
  return str::HasPrefix(name, "tools.") && name.size() > 6 && entries_.count(name.substr(6));
}

std::string ScriptRun::missingToolMessage(const std::string& name) {
  std::string msg = i18n::D("没有名为 {name} 的工具", {"name", name});
  if (str::HasPrefix(name, "tools.")) msg += i18n::D("（tools[名字] 里的名字不带 tools. 前缀）");
  std::string q = utf8::ToLower(str::TrimPrefix(name, "tools."));
  std::vector<std::pair<size_t, std::string>> scored;
  if (!q.empty()) {
    for (const auto& id : names_) {
      std::string l = utf8::ToLower(id);
      size_t p = 0;
      while (p < l.size() && p < q.size() && l[p] == q[p]) p++;
      size_t score = (str::Contains(l, q) || str::Contains(q, l)) ? q.size() : p;
      if (score > 2) scored.emplace_back(score, id);
    }
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> best;
  for (size_t i = 0; i < scored.size() && i < 3; i++) best.push_back(scored[i].second);
  if (!best.empty()) {
    msg += i18n::D("；最接近的是 {candidates}", {"candidates", str::Join(best, i18n::D("、"))});
  } else {
    msg += i18n::D("；用 ALL_TOOLS 查有哪些工具");
  }
  return msg;
}

Result<std::string> ScriptRun::encodeArguments(JSValueRef v) {
  if (!v || JSValueIsUndefined(ctx_, v) || JSValueIsNull(ctx_, v)) return std::string("{}");
  if (JSValueIsString(ctx_, v)) {
    std::string s = jsc::StringForm(ctx_, b_, v);
    std::string_view t = str::TrimSpace(s);
    if (str::HasPrefix(t, "{") && !json::Validate(t)) return std::string(t);
    return i18n::E("工具参数要传一个对象，收到的是字符串：{text}", {"text", clip(s, 40)});
  }
  auto j = jsc::ScriptJSON(ctx_, b_, v);
  if (!j.ok()) return Error::New(i18n::D("参数没法转成 JSON") + ": " + j.error().Message());
  if (j->size() > kMaxArguments) return Error::New("tool arguments exceed 1 MiB");
  if (!str::HasPrefix(*j, "{")) return i18n::E("工具参数必须是一个对象");
  return j;
}

JSValueRef ScriptRun::toolValue(const std::string& text) {
  std::string_view t = str::TrimSpace(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[') || json::Validate(t)) return str(text);
  Str s(t);
  JSValueRef v = JSValueMakeFromJSONString(ctx_, s.get());
  if (!v) return str(text);
  if (JSObjectRef o = jsc::AsObject(ctx_, v)) {
    // The value reads as the parsed JSON and prints as the tool's own text.
    JSObjectRef desc = JSObjectMake(ctx_, nullptr, nullptr);
    jsc::Set(ctx_, desc, "value", makeFn(FnKind::RawText, std::string(t)));
    jsc::Set(ctx_, desc, "configurable", JSValueMakeBoolean(ctx_, true));
    JSValueRef args[3] = {o, str("toString"), desc};
    JSObjectCallAsFunction(ctx_, b_.defineProperty, nullptr, 3, args, nullptr);
  }
  return v;
}

JSValueRef ScriptRun::callTool(JSContextRef ctx, const std::string& ident, JSValueRef arg) {
  JSObjectRef resolve = nullptr, reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, nullptr);
  if (!promise) return undefined();
  auto refuse = [&](const std::string& text) {
    JSValueRef v = str(text);
    JSObjectCallAsFunction(ctx, reject, nullptr, 1, &v, nullptr);
    return promise;
  };
  int64_t n = ++calls_;
  if (n > rt_.limits().MaxCalls) {
    return refuse(i18n::D("工具调用次数超过上限 {max}", {"max", rt_.limits().MaxCalls}));
  }
  auto args = encodeArguments(arg);
  if (!args.ok()) return refuse(args.error().Message());
  if (runCtx_.Done()) return refuse(runCtx_.Err().Message());
  const Tool* tool = entries_.at(ident).second;
  protect(resolve);
  protect(reject);
  pending_++;
  unstarted_.push_back([this, tool, ident, args = std::move(args).value(), resolve, reject] {
    tools::ToolOutput out;
    Gate& gate = rt_.gate();
    if (!gate.Lock(runCtx_, tool->ParallelSafe)) {
      out = runCtx_.Err();
    } else {
      if (runCtx_.Done()) {
        out = runCtx_.Err();
      } else if (!tool->Call) {
        out = Error::New("tool " + ident + " cannot be called");
      } else {
        try {
          out = tool->Call(runCtx_, args);
        } catch (const std::exception& e) {
          out = Error::New(e.what());
        }
      }
      gate.Unlock(tool->ParallelSafe);
    }
    std::string note;
    if (!out.error && out.text.size() > kPreviewCap && rt_.SaveOutput) {
      auto id = rt_.SaveOutput(runCtx_, out.text, true);
      if (id.ok()) {
        note = str::Sprintf(
            "Retained oversized result from tools.%s: output_id=%s; use read_tool_output to "
            "inspect omitted fields. Retention is capped at 8 MiB; inspect complete before "
            "assuming this is the whole source.\n",
            ident.c_str(), id->c_str());
      } else {
        note = "Partial evidence: oversized tool result could not be retained: " +
               id.error().Message() + "\n";
      }
    }
    queue_.PostTool(runCtx_, [this, ident, resolve, reject, out = std::move(out),
                              note = std::move(note)] {
      return completeTool(ident, resolve, reject, out, note);
    });
  });
  return promise;
}

// Calls start when the script next waits: a lone call with nothing else
// that could happen meanwhile (no other call, no timer) runs on this task,
// since the interpreter would only wait for it and two thread switches are
// most of a short call's cost; the others get tasks of their own. A script
// that keeps computing starts its calls from the library's periodic check.
void ScriptRun::startCalls(bool mayRunHere) {
  if (unstarted_.empty()) return;
  std::vector<std::function<void()>> calls;
  calls.swap(unstarted_);
  if (mayRunHere && calls.size() == 1 && pending_ == 1 && timers_.empty()) {
    calls[0]();
    return;
  }
  for (auto& c : calls) tasks_.Spawn("codemode-tool", std::move(c));
}

JSValueRef ScriptRun::completeTool(const std::string& ident, JSObjectRef resolve, JSObjectRef reject,
                             const tools::ToolOutput& out, const std::string& note) {
  pending_--;
  JSValueRef exc = nullptr;
  if (out.error) {
    JSObjectRef e = hostError(out.error);
    jsc::Set(ctx_, e, "tool", str(ident));
    jsc::Set(ctx_, e, "output", str(utf8::PrefixBytes(out.text, kPreviewCap)));
    JSValueRef v = e ? static_cast<JSValueRef>(e) : undefined();
    JSObjectCallAsFunction(ctx_, reject, nullptr, 1, &v, &exc);
  } else {
    if (!note.empty()) emit(note);
    JSValueRef v = toolValue(out.text);
    JSObjectCallAsFunction(ctx_, resolve, nullptr, 1, &v, &exc);
  }
  unprotect(resolve);
  unprotect(reject);
  return exc;
}

// A proxy over an empty object whose traps answer from the catalog: reads
// of unknown identifiers give the missing-tool function, changes are
// refused.
JSObjectRef ScriptRun::makeTools() {
  JSObjectRef handler = JSObjectMake(ctx_, nullptr, nullptr);
  jsc::Set(ctx_, handler, "get", makeFn(FnKind::ToolsGet));
  jsc::Set(ctx_, handler, "has", makeFn(FnKind::ToolsHas));
  jsc::Set(ctx_, handler, "set", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "deleteProperty", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "defineProperty", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "ownKeys", makeFn(FnKind::ToolsKeys));
  jsc::Set(ctx_, handler, "getOwnPropertyDescriptor", makeFn(FnKind::ToolsDescriptor));
  JSValueRef args[2] = {JSObjectMake(ctx_, nullptr, nullptr), handler};
  return JSObjectCallAsConstructor(ctx_, b_.proxyCtor, 2, args, nullptr);
}

// --- the other globals ------------------------------------------------------------------

JSValueRef ScriptRun::setTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  JSObjectRef cb = argc > 0 ? jsc::AsObject(ctx, argv[0]) : nullptr;
  if (!cb || !JSObjectIsFunction(ctx, cb)) {
    *exc = typeError("callback must be a function");
    return undefined();
  }
  double d = 0;
  if (argc > 1 && JSValueIsNumber(ctx, argv[1])) d = JSValueToNumber(ctx, argv[1], nullptr);
  if (std::isnan(d) || d < 0) d = 0;
  if (d > kMaxTimerDelay) {
    *exc = typeError("timer delay exceeds 60000 ms");
    return undefined();
  }
  if (timers_.size() >= kMaxTimers) {
    *exc = typeError("too many pending timers");
    return undefined();
  }
  int64_t id = ++nextTimer_;
  protect(cb);
  JobQueue* q = &queue_;
  uint64_t scheduled = timers::Schedule(Clock::now() + Millis(static_cast<int64_t>(d)),
                                        [q, id] { q->PostTimer(id); });
  timers_[id] = TimerEntry{scheduled, cb};
  return JSValueMakeNumber(ctx, static_cast<double>(id));
}

void ScriptRun::clearTimer(size_t argc, const JSValueRef argv[]) {
  if (argc == 0 || !JSValueIsNumber(ctx_, argv[0])) return;
  double d = JSValueToNumber(ctx_, argv[0], nullptr);
  if (std::isnan(d)) return;
  auto it = timers_.find(static_cast<int64_t>(d));
  if (it == timers_.end()) return;
  timers::Cancel(it->second.scheduled);
  unprotect(it->second.callback);
  timers_.erase(it);
}

JSValueRef ScriptRun::fireTimer(int64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return nullptr;  // cleared after it fired
  JSObjectRef cb = it->second.callback;
  timers_.erase(it);
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx_, cb, nullptr, 0, nullptr, &exc);
  unprotect(cb);
  return exc;
}

JSValueRef ScriptRun::store(size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  std::string key = jsc::StringForm(ctx_, b_, argc > 0 ? argv[0] : undefined());
  JSValueRef thrown = nullptr;
  JSStringRef json = JSValueCreateJSONString(ctx_, argc > 1 ? argv[1] : undefined(), 0, &thrown);
  if (thrown) {
    if (json) JSStringRelease(json);
    *exc = thrown;
    return undefined();
  }
  if (!json) {
    *exc = typeError("value is not JSON serializable");
    return undefined();
  }
  Str owned = Str::Adopt(json);
  std::string value = owned.utf8();
  Error err = hooks_.Store ? hooks_.Store(key, value) : rt_.put(key, value);
  if (err) *exc = typeError(err.Message());
  return undefined();
}

JSValueRef ScriptRun::load(size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  std::string key = jsc::StringForm(ctx_, b_, argc > 0 ? argv[0] : undefined());
  std::optional<std::string> value;
  if (hooks_.Load) {
    auto r = hooks_.Load(key);
    if (!r.ok()) {
      *exc = hostError(r.error());
      return undefined();
    }
    value = *r;
  } else {
    value = rt_.get(key);
  }
  if (!value) return undefined();
  Str s(*value);
  JSValueRef v = JSValueMakeFromJSONString(ctx_, s.get());
  return v ? v : undefined();
}

JSValueRef ScriptRun::media(const std::string& kind, JSValueRef arg, JSValueRef* exc) {
  MediaArg m;
  if (JSValueIsString(ctx_, arg)) {
    m.text = jsc::StringForm(ctx_, b_, arg);
  } else if (JSValueIsObject(ctx_, arg) && !JSValueIsArray(ctx_, arg)) {
    auto j = jsc::ScriptJSON(ctx_, b_, arg);
    if (j.ok()) m.record = std::move(j).value();
  }
  auto item = mediaItem(kind, m);
  if (!item.ok()) {
    *exc = typeError(item.error().Message());
    return undefined();
  }
  if (!hooks_.Output) {
    *exc = typeError("media output is unavailable in this execution");
    return undefined();
  }
  if (Error e = hooks_.Output(*item)) *exc = hostError(e);
  return undefined();
}

JSValueRef ScriptRun::call(JSContextRef ctx, const HostFn& fn, JSObjectRef, size_t argc,
                     const JSValueRef argv[], JSValueRef* exc) {
  JSValueRef arg0 = argc > 0 ? argv[0] : undefined();
  switch (fn.kind) {
    case FnKind::Tool:
      return callTool(ctx, fn.name, arg0);
    case FnKind::MissingTool:
      *exc = typeError(missingToolMessage(fn.name));
      return undefined();
    case FnKind::Text:
      emit(jsc::Stringify(ctx_, b_, arg0) + "\n");
      return undefined();
    case FnKind::Notify:
      emit(jsc::Stringify(ctx_, b_, arg0) + "\n");
      if (hooks_.Yield) hooks_.Yield();
      return undefined();
    case FnKind::YieldControl:
      if (hooks_.Yield) hooks_.Yield();
      return undefined();
    case FnKind::Exit:
      *exc = hostError(exitSignal());
      return undefined();
    case FnKind::Store:
      return store(argc, argv, exc);
    case FnKind::Load:
      return load(argc, argv, exc);
    case FnKind::SetTimeout:
      return setTimer(ctx, argc, argv, exc);
    case FnKind::ClearTimeout:
      clearTimer(argc, argv);
      return undefined();
    case FnKind::Media:
      return media(fn.name, arg0, exc);
    case FnKind::Fulfilled:
    case FnKind::Rejected:
      if (state_ == State::Pending) {
        state_ = fn.kind == FnKind::Fulfilled ? State::Fulfilled : State::Rejected;
        settled_ = arg0;
        protect(settled_);
      }
      return undefined();
    case FnKind::RawText:
      return str(fn.name);
    case FnKind::ToolsGet:
      return toolMember(argc > 1 ? argv[1] : undefined());
    case FnKind::ToolsHas:
      return JSValueMakeBoolean(ctx, hasToolMember(argc > 1 ? argv[1] : undefined()));
    case FnKind::ToolsRefuse:
      return JSValueMakeBoolean(ctx, false);
    case FnKind::ToolsKeys: {
      std::vector<JSValueRef> keys;
      for (const auto& n : names_) keys.push_back(str(n));
      return JSObjectMakeArray(ctx, keys.size(), keys.data(), nullptr);
    }
    case FnKind::ToolsDescriptor: {
      JSValueRef key = argc > 1 ? argv[1] : undefined();
      if (!hasToolMember(key)) return undefined();
      JSObjectRef desc = JSObjectMake(ctx, nullptr, nullptr);
      jsc::Set(ctx, desc, "value", toolMember(key));
      jsc::Set(ctx, desc, "enumerable", JSValueMakeBoolean(ctx, true));
      jsc::Set(ctx, desc, "configurable", JSValueMakeBoolean(ctx, true));
      return desc;
    }
  }
  return undefined();
}

// --- the run ----------------------------------------------------------------------------

tools::ToolOutput ScriptRun::execute(std::string_view code) {
  baseline_ = ResidentBytes();
  std::random_device random;
  check_ = str::Sprintf("$stop%08x%08x", random(), random());
  group_ = JSContextGroupCreate();
  ctx_ = group_ ? JSGlobalContextCreateInGroup(group_, globalClass()) : nullptr;
  if (!ctx_) return Error::New(i18n::D("脚本无法执行") + ": no interpreter");
  if (Error e = install()) return Error::New(i18n::D("脚本无法执行") + ": " + e.Message());
  auto prepared = prepare(code);
  if (!prepared.ok()) return Error::New(i18n::D("脚本无法执行") + ": " + prepared.error().Message());
  budgetText_ = i18n::D("脚本运行超过 {budget}，已中断", {"budget", formatDuration(rt_.limits().Budget)});
  JSContextGroupSetExecutionTimeLimit(group_, kCheckInterval, shouldTerminate, this);
  auto [wc, cancelWatch] = WithCancel(runCtx_);
  watchCtx_ = wc;
  cancelWatch_ = cancelWatch;
  watchdog_ = Spawn("codemode-watch", [this] { watchdog(); });

  Str source(*prepared);
  JSValueRef exc = nullptr;
  JSValueRef value = timed([&]() -> JSValueRef {
    return JSEvaluateScript(ctx_, source.get(), nullptr, nullptr, 1, &exc);
  });
  if (Error e = stopped()) return {preview(), e};
  if (exc) return {preview(), timed([&] { return scriptError(exc); })};
  if (!value || !JSValueIsInstanceOfConstructor(ctx_, value, b_.promiseCtor, nullptr)) {
    return {preview(), i18n::E("脚本没有返回预期的结果")};
  }
  JSValueRef handlers[2] = {makeFn(FnKind::Fulfilled), makeFn(FnKind::Rejected)};
  exc = nullptr;
  timed([&] {
    return JSObjectCallAsFunction(ctx_, b_.promiseThen, jsc::AsObject(ctx_, value), 2, handlers,
                                  &exc);
  });
  if (Error e = stopped()) return {preview(), e};
  if (exc) return {preview(), timed([&] { return scriptError(exc); })};

  for (;;) {
    if (state_ == State::Rejected) break;
    if (pending_ == 0 && (state_ != State::Pending || timers_.empty())) break;
    startCalls(true);
    auto entry = queue_.Next(stopCtx_);
    if (!entry) {
      if (runCtx_.Done()) return {preview(), runCtx_.Err()};
      return {preview(), Error::New(stopReason())};
    }
    if (runCtx_.Done()) return {preview(), runCtx_.Err()};
    JSValueRef jobExc = timed([&] { return entry->timer ? fireTimer(entry->timer) : entry->job(); });
    if (Error e = stopped()) return {preview(), e};
    if (jobExc) return {preview(), timed([&] { return scriptError(jobExc); })};
  }

  // Reading the result can run the script's code too (getters, toJSON).
  switch (state_) {
    case State::Pending:
      return {preview(),
              i18n::E("脚本结束时仍有未完成的等待，可能 await 了一个不会返回的东西")};
    case State::Fulfilled:
      if (!JSValueIsUndefined(ctx_, settled_) && !JSValueIsNull(ctx_, settled_)) {
        std::string text = timed([&] { return jsc::Stringify(ctx_, b_, settled_); });
        if (Error e = stopped()) return {preview(), e};
        emit(text);
      }
      return finish(preview());
    case State::Rejected: {
      std::optional<std::string> reason = timed([&]() -> std::optional<std::string> {
        if (isExit(settled_)) return std::nullopt;
        return describe(settled_);
      });
      if (Error e = stopped()) return {preview(), e};
      if (!reason) return finish(preview());
      return {preview(), i18n::E("脚本抛出异常：{error}", {"error", *reason})};
    }
  }
  return {preview(), Error()};
}

}  // namespace

tools::ToolOutput Runtime::runLocal(const Context& ctx, std::string_view code) {
  if (Error e = LoadEngine()) return e;
  ScriptRun run(*this, ctx);
  tools::ToolOutput out = run.execute(code);
  return out;
}

}  // namespace norvel::codemode
