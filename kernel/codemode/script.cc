// One run of a script in the worker: a fresh JavaScriptCore context group
// with the code-mode globals, and an event loop fed by the kernel's replies
// and by the run's own timers. What the interpreter cannot do itself (call
// a tool, keep a value, hand over output) it asks the kernel for. A script
// that has used its time is ended by the watchdog thread here, which ends
// the whole process, whatever the script is doing; the kernel ends the
// worker for every other reason.
//
// The interpreter is touched only by this process's main thread. Tool calls
// go out when the script next waits; those of a script that keeps
// computing after it made them are sent by a thread of their own. At most
// kCallsInFlight of them are out unanswered: the kernel reads no further
// from a worker past that, and the rest wait here.
#include "codemode/script.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "codemode/internal.h"
#include "codemode/jsc.h"
#include "i18n/i18n.h"

namespace norvel::codemode {

// --- the clock ------------------------------------------------------------------------

bool ScriptClock::Set(bool running) {
  // Only the owning thread's waits and work count. A call from another thread changes nothing and
  // answers false.
  if (std::this_thread::get_id() != owner_) return false;
  std::lock_guard<std::mutex> g(mu_);
  bool before = running_;
  if (running != running_) {
    TimePoint now = Clock::now();
    // Closes the span that ends now. Running from 0 to 30 ms, paused until 80 and running again,
    // the clock shows 50 ms at 100: 30 in total_ and 20 in the open span.
    if (running_) total_ += now - since_;
    since_ = now;
    running_ = running;
  }
  // The former state, so that a caller can put it back.
  return before;
}

// May be asked while the owner is running, as the watchdog does, so the span still open is added
// without being closed.
Duration ScriptClock::Used() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_ ? total_ + (Clock::now() - since_) : total_;
}

// --- the channel ----------------------------------------------------------------------

Result<size_t> Channel::Input::Read(char* buf, size_t n) {
  // A read broken off by a signal is tried again. Any other failure is given as 0 bytes, the same
  // as end of input.
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return size_t{0};
  }
}

Channel::Channel() : lines_(in_, 4096, kMaxWorkerLine) {}

// Writes the whole line, however many short writes it takes. If the pipe fails there is nobody
// left to tell, so the process ends. The caller holds sendMu_, or two lines could mix.
void Channel::write(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(0);
    done += static_cast<size_t>(w);
  }
}

// One record becomes one line, written under sendMu_, since the main thread and the sending thread
// both come here.
void Channel::Send(const WorkerRecord& r) {
  std::string line = json::Marshal(r).value();
  line.push_back('\n');
  std::unique_lock<std::mutex> g(sendMu_);
  // Looked at with the mutex held: a sender that was queued for it when End began gives way here
  // instead of writing.
  if (ending_.load()) {
    // The last line is going out, and the process with it.
    g.unlock();
    // A mutex and condition nobody else knows, so this thread sleeps until the process exits.
    // sendMu_ was let go first because End needs it.
    std::mutex never;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(never);
    for (;;) cv.wait(lk);
  }
  write(line);
}

// Writes a line made beforehand and ends the process; it does not return. A line another thread is
// in the middle of is finished first, because that thread holds sendMu_.
void Channel::End(const std::string& line) {
  // Set before the mutex is asked for, so that threads ahead in the queue see it and let this one
  // through.
  ending_ = true;
  // Held until the process is gone.
  sendMu_.lock();
  write(line);
  ::_exit(0);
}

// The next line, or nothing once the deadline has passed. Without a deadline it returns a line or
// the process ends, which is why Await may use the result unchecked.
std::optional<std::string> Channel::Next(std::optional<TimePoint> until) {
  // Input already read into lines_ is invisible to ppoll, which would sleep although there is
  // something to hand out.
  if (until && !lines_.Buffered()) {
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
      // To the nanosecond: a timer due within the next millisecond is
      // waited for, not polled for.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
      // ppoll refuses a negative time. A deadline already past becomes a look without waiting.
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      // 1,500,000,000 ns becomes 1 second and 500,000,000 ns.
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      int n = ::ppoll(&p, 1, &ts, nullptr);
      if (n == 0) return std::nullopt;
      // After a signal the time left is worked out anew, so interruptions do not stretch the wait.
      if (n > 0 || errno != EINTR) break;
    }
  }
  // End of input means the other end is gone, and the worker goes with it.
  if (!lines_.Scan()) ::_exit(0);
  return std::string(lines_.Line());
}

// Turns a line into a reply, or into nothing while the reply is still arriving in pieces. Pieces
// are gathered by id, so those of several replies may alternate.
std::optional<Reply> Channel::take(const std::string& line) {
  Reply r;
  if (json::Unmarshal(line, r)) ::_exit(0);  // not the kernel speaking
  if (!r.more.empty()) {
    // Pieces "ab" and "cd" followed by a last record with text "e" give one reply with text
    // "abcde".
    pieces_[r.id] += r.more;
    return std::nullopt;
  }
  auto it = pieces_.find(r.id);
  if (it != pieces_.end()) {
    r.text = it->second + r.text;
    pieces_.erase(it);
  }
  return r;
}

// Blocks until the reply with this id is whole. It serves store, load and media, which must answer
// the script before they return.
Reply Channel::Await(int64_t id) {
  for (;;) {
    auto r = take(*Next(std::nullopt));
    if (!r) continue;
    if (r->id == id) return std::move(*r);
    // A tool's reply that arrives meanwhile cannot be handled in the middle of a host call, so it
    // is kept, in order, for NextReply.
    early_.push_back(std::move(*r));
  }
}

std::optional<Reply> Channel::NextReply(std::optional<TimePoint> until) {
  // Replies set aside by Await go first: no new input will announce them, so waiting on the pipe
  // could leave them lying.
  if (!early_.empty()) {
    Reply r = std::move(early_.front());
    early_.pop_front();
    return r;
  }
  // A piece of a longer reply does not end the wait; the same deadline holds for the next line.
  for (;;) {
    auto line = Next(until);
    if (!line) return std::nullopt;
    if (auto r = take(*line)) return r;
  }
}

// --- the interpreter -------------------------------------------------------------------

namespace {

using jsc::Str;

// Bounds the output attached to a failed tool call's error object, in bytes.
constexpr size_t kPreviewCap = 24576;
// Timers waiting at one time; one that fires or is cleared makes room again.
constexpr size_t kMaxTimers = 200;
// In milliseconds.
constexpr int64_t kMaxTimerDelay = 60000;
// How often the calls of a script that keeps computing are sent.
constexpr auto kSendInterval = std::chrono::milliseconds(50);
// An error's text beyond this is cut: the done record must fit its line.
constexpr size_t kMaxErrorText = 1 << 20;

// WebAssembly.compile and WebAssembly.instantiate on the synchronous
// constructors, taken before any script can replace them.
constexpr const char* kWasmPromises = R"js((() => {
  const W = globalThis.WebAssembly;
  if (!W) return;
  const P = Promise, Module = W.Module, Instance = W.Instance;
  const own = {
    compile(bytes) {
      return new P(resolve => resolve(new Module(bytes)));
    },
    instantiate(source, ...rest) {
      const imports = rest[0];
      return new P(resolve => {
        if (source instanceof Module) return resolve(new Instance(source, imports));
        const module = new Module(source);
        resolve({module, instance: new Instance(module, imports)});
      });
    },
  };
  for (const name of ['compile', 'instantiate']) {
    Object.defineProperty(W, name, {value: own[name], writable: true, configurable: true});
  }
})())js";

// The error that exit() throws. hostError wraps it for the script and isExit knows it again, so
// that leaving early is not reported as a failure.
const Error& exitSignal() {
  static const Error e = Error::New("codemode: exit");
  return e;
}

// Names the language or printing code asks of objects by itself. With a function under "then", for
// example, awaiting `tools` would treat it as a promise. They are held back only when no tool in
// the catalog has the name.
const std::set<std::string_view>& reservedNames() {
  static const std::set<std::string_view> names = {
      "then",     "catch", "finally", "constructor", "prototype", "toJSON", "toString",
      "valueOf", "inspect", "length", "name",        "call",      "apply",  "bind"};
  return names;
}

// ASCII only: a letter or underscore first, then also digits and dots. "files.read_2" passes;
// "2files" and "read-file" do not.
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
  // The kind picks the branch in ScriptRun::call; one engine class serves all of them.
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
  // The two handlers put on the script's own promise.
  Fulfilled,
  Rejected,
  // The toString of a parsed tool result, which gives back the tool's text.
  RawText,
  // Traps of the proxy that is `tools`.
  ToolsGet,
  ToolsHas,
  ToolsRefuse,
  ToolsKeys,
  ToolsDescriptor,
};

// Made by makeFn and owned by the engine's function object, whose finalizer deletes it.
struct HostFn {
  FnKind kind;
  std::string name;  // identifier, asked name, media kind or raw text
};

JSValueRef hostCall(JSContextRef ctx, JSObjectRef fn, JSObjectRef self, size_t argc,
                    const JSValueRef argv[], JSValueRef* exc);

JSClassRef hostFnClass() {
  // Made once and kept for the life of the process.
  static JSClassRef cls = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "Function";
    d.callAsFunction = hostCall;
    // Runs when the collector drops the function, or at the latest when its context goes.
    d.finalize = [](JSObjectRef o) { delete static_cast<HostFn*>(JSObjectGetPrivate(o)); };
    return JSClassCreate(&d);
  }();
  return cls;
}

// The object in the "value" property of a host-error object.
JSClassRef hostErrorClass() {
  // The class is itself the mark: a script can give an error a "value" property, but it cannot
  // make an object of this class, so isExit is not misled.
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
  // A global object made without a class of ours has no room for private data, and runOf depends
  // on it.
  static JSClassRef cls = [] {
    JSClassDefinition d = kJSClassDefinitionEmpty;
    d.className = "global";
    return JSClassCreate(&d);
  }();
  return cls;
}

}  // namespace

// --- one run ------------------------------------------------------------------------

class ScriptRun {
 public:
  explicit ScriptRun(Channel& io) : io_(io) {}
  // The global object and both threads hold this object's address, so it must stay where it is.
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;
  ~ScriptRun();

  // Must succeed before run. Neither resets what a script leaves behind, so one object serves one
  // script.
  Error prepare();
  WorkerRecord run(const StartRecord& start);

  // Host entry points.
  JSValueRef call(JSContextRef ctx, const HostFn& fn, JSObjectRef self, size_t argc,
                  const JSValueRef argv[], JSValueRef* exc);

 private:
  // The outcome, as the done record tells it.
  WorkerRecord execute(const StartRecord& start);
  Error install(const StartRecord& start);
  WorkerRecord done(Error err, bool finished = false);
  Error scriptError(JSValueRef exc);
  std::string describe(JSValueRef v);
  bool isExit(JSValueRef v);

  // Globals.
  void emit(const std::string& text);
  JSValueRef callTool(JSContextRef ctx, const std::string& ident, JSValueRef arg);
  void sendCalls(bool mayBeAlone);
  void sendLater();
  // The calls that may go out now, taken from those not sent (under
  // unsentMu_).
  std::vector<WorkerRecord> takeUnsent();
  void watch(Duration budget, std::string last);
  JSValueRef completeTool(const Reply& r);
  Result<std::string> encodeArguments(JSValueRef v);
  JSValueRef toolValue(const std::string& text);
  JSValueRef setTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exc);
  void clearTimer(size_t argc, const JSValueRef argv[]);
  JSValueRef fireTimer(int64_t id);
  JSValueRef store(size_t argc, const JSValueRef argv[], JSValueRef* exc);
  JSValueRef load(size_t argc, const JSValueRef argv[], JSValueRef* exc);
  JSValueRef media(const std::string& kind, JSValueRef arg, JSValueRef* exc);
  std::string missingToolMessage(const std::string& name);
  JSValueRef toolMember(JSValueRef key);
  bool hasToolMember(JSValueRef key);
  JSObjectRef makeTools();

  // Values.
  JSObjectRef makeFn(FnKind kind, std::string name = "");
  JSObjectRef hostError(const Error& err);
  JSValueRef typeError(const std::string& message);
  JSValueRef str(std::string_view s) { return jsc::MakeString(ctx_, s); }
  JSValueRef undefined() { return JSValueMakeUndefined(ctx_); }
  void protect(JSValueRef v);
  void unprotect(JSValueRef v);

  Channel& io_;
  ScriptClock clock_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  // Under watchMu_; tells the watchdog to leave without ending the process.
  bool watchEnded_ = false;
  std::thread watchdog_;
  int64_t maxCalls_ = 0;
  bool media_ = false;

  // Interpreter.
  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  jsc::Builtins b_;
  // How often each value was protected here. The destructor gives back exactly that many, whatever
  // timers and calls were still open.
  std::unordered_map<JSValueRef, int> protected_;
  // The catalog: entries_ finds a tool's function by name, names_ keeps the order in which the
  // tools were given.
  std::map<std::string, JSObjectRef> entries_;
  std::vector<std::string> names_;

  // Tool calls: every one attempted; those made and not sent yet, and how
  // many of those sent are unanswered (both shared with the sending
  // thread); and those waiting for their reply. Calls go out in the order
  // of their ids, whichever thread sends them.
  int64_t calls_ = 0;
  // One sequence for tool calls, store, load and media, so that an id names one request whatever
  // its kind.
  int64_t nextID_ = 0;
  // Held from taking calls out of unsent_ until they are written. Otherwise one thread could take
  // 1 to 3, another 4 and 5, and the second write first. Take it before unsentMu_.
  std::mutex sendOrderMu_;
  std::mutex unsentMu_;
  std::condition_variable unsentCv_;
  std::deque<WorkerRecord> unsent_;
  size_t unanswered_ = 0;
  // Under unsentMu_; tells the sending thread to leave.
  bool ended_ = false;
  std::thread sender_;
  // Both functions stay protected from callTool until completeTool has used one of them.
  struct Pending {
    std::string ident;
    JSObjectRef resolve = nullptr;
    JSObjectRef reject = nullptr;
  };
  std::map<int64_t, Pending> pending_;

  struct TimerEntry {
    TimePoint due;
    // Protected until the timer has fired or is cleared.
    JSObjectRef callback = nullptr;
  };
  std::map<int64_t, TimerEntry> timers_;
  int64_t nextTimer_ = 0;

  // The script's promise.
  enum class State { Pending, Fulfilled, Rejected };
  // Changes once, when a handler of the script's promise runs; execute looks at it between jobs.
  State state_ = State::Pending;
  // The promise's result or its reason for rejecting, protected because it is read only after the
  // loop.
  JSValueRef settled_ = nullptr;
};

ScriptRun* runOf(JSContextRef ctx) {
  return static_cast<ScriptRun*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
}

namespace {

JSValueRef hostCall(JSContextRef ctx, JSObjectRef fn, JSObjectRef self, size_t argc,
                    const JSValueRef argv[], JSValueRef* exc) {
  auto* h = static_cast<HostFn*>(JSObjectGetPrivate(fn));
  ScriptRun* run = runOf(ctx);
  // The destructor clears the global's pointer before it lets go of the context; a call after that
  // finds no run and does nothing.
  if (!h || !run) return JSValueMakeUndefined(ctx);
  return run->call(ctx, *h, self, argc, argv, exc);
}

}  // namespace

// Takes calls from the front while there is room, and counts them as unanswered at once. With room
// for one and three waiting, the first goes and two stay until a reply frees a place.
std::vector<WorkerRecord> ScriptRun::takeUnsent() {
  std::vector<WorkerRecord> calls;
  while (!unsent_.empty() && unanswered_ < kCallsInFlight) {
    calls.push_back(std::move(unsent_.front()));
    unsent_.pop_front();
    unanswered_++;
  }
  return calls;
}

// Every interval, the calls a computing script has made go out.
void ScriptRun::sendLater() {
  std::unique_lock<std::mutex> lk(unsentMu_);
  while (!ended_) {
    unsentCv_.wait_for(lk, kSendInterval);
    // Woken by the interval, by the notice to end, or for no reason; with nothing to send, only
    // ended_ matters.
    if (unsent_.empty()) continue;
    // sendCalls takes sendOrderMu_ first and unsentMu_ second. Waiting for the first with the
    // second in hand could lock both threads for good.
    lk.unlock();
    {
      std::lock_guard<std::mutex> order(sendOrderMu_);
      std::vector<WorkerRecord> calls;
      {
        std::lock_guard<std::mutex> g(unsentMu_);
        calls = takeUnsent();
      }
      // Written without unsentMu_, so that a slow pipe does not stop the script from queueing more
      // calls.
      for (const auto& c : calls) io_.Send(c);
    }
    lk.lock();
  }
}

// Ends the process with the budget's error once the interpreter has run
// for the budget. The clock runs at most as fast as time itself, so the
// wait is never longer than what is left.
void ScriptRun::watch(Duration budget, std::string last) {
  std::unique_lock<std::mutex> lk(watchMu_);
  for (;;) {
    // With a budget of 1000 ms and 300 used it sleeps 700. If the script was waiting for 500 of
    // those, 500 are used by then, and it sleeps another 500.
    Duration left = budget - clock_.Used();
    // End does not return, so the mutex held here no longer matters.
    if (left <= Duration::zero()) io_.End(last);
    if (watchCv_.wait_for(lk, left, [this] { return watchEnded_; })) return;
  }
}

// The threads go first, since they use members that are about to disappear; then the protected
// values, the context and, last, its group.
ScriptRun::~ScriptRun() {
  {
    // The flag is set under the lock the sender holds until it sleeps, so the notice cannot fall
    // between its check and its wait.
    std::lock_guard<std::mutex> g(unsentMu_);
    ended_ = true;
    unsentCv_.notify_all();
  }
  if (sender_.joinable()) sender_.join();
  {
    std::lock_guard<std::mutex> g(watchMu_);
    watchEnded_ = true;
    watchCv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  if (ctx_) {
    for (auto& [v, n] : protected_) {
      for (int i = 0; i < n; i++) JSValueUnprotect(ctx_, v);
    }
    JSObjectSetPrivate(JSContextGetGlobalObject(ctx_), nullptr);
    JSGlobalContextRelease(ctx_);
  }
  if (group_) JSContextGroupRelease(group_);
}

// --- values ---------------------------------------------------------------------------

void ScriptRun::protect(JSValueRef v) {
  // The collector sees values on the stack but not those kept in our maps and members, so anything
  // that outlives a host call has to be protected.
  if (!v) return;
  JSValueProtect(ctx_, v);
  protected_[v]++;
}

void ScriptRun::unprotect(JSValueRef v) {
  // A value not protected through protect is left alone, so an unmatched call does not upset the
  // engine's own count.
  auto it = protected_.find(v);
  if (!v || it == protected_.end()) return;
  JSValueUnprotect(ctx_, v);
  if (--it->second == 0) protected_.erase(it);
}

JSObjectRef ScriptRun::makeFn(FnKind kind, std::string name) {
  JSObjectRef f = JSObjectMake(ctx_, hostFnClass(), new HostFn{kind, std::move(name)});
  // An object of a custom class does not inherit from Function.prototype by itself; with this,
  // call, apply and bind work on host functions.
  JSObjectSetPrototype(ctx_, f, b_.functionProto);
  return f;
}

// A script sees an ordinary Error with a message. The host's Error rides in "value", hidden from
// enumeration, as a copy that the finalizer of its class deletes.
JSObjectRef ScriptRun::hostError(const Error& err) {
  JSValueRef msg = str(err.Message());
  JSObjectRef e = JSObjectMakeError(ctx_, 1, &msg, nullptr);
  JSObjectRef value = JSObjectMake(ctx_, hostErrorClass(), new Error(err));
  jsc::Set(ctx_, e, "value", value, kJSPropertyAttributeDontEnum);
  return e;
}

JSValueRef ScriptRun::typeError(const std::string& message) {
  JSValueRef msg = str(message);
  // Uses the constructor kept by prepare, so a script that replaces TypeError changes nothing
  // here.
  return JSObjectCallAsConstructor(ctx_, b_.typeErrorCtor, 1, &msg, nullptr);
}

// True only for an object whose "value" is of the host-error class and holds the exit signal. A
// thrown number or string is no object and answers false.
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
  // A thrown object is told by its "message" if its JSON form has a string there. Anything else,
  // such as a thrown 5, falls to its string form.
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
  // An empty Error means no failure, which is how exit() comes out.
  if (isExit(exc)) return Error();
  return i18n::E("脚本出错：{error}", {"error", jsc::ExceptionText(ctx_, b_, exc)});
}

// Printed text travels in pieces that fit a line.
void ScriptRun::emit(const std::string& text) {
  std::string_view rest = text;
  // The body runs at least once, so an empty text still sends a record.
  do {
    auto [head, tail] = SplitPiece(rest, kWorkerPiece);
    WorkerRecord r;
    r.type = "output";
    r.item = OutputItem{};
    r.item->Type = "text";
    r.item->Text = std::string(head);
    io_.Send(r);
    rest = tail;
  } while (!rest.empty());
}

WorkerRecord ScriptRun::done(Error err, bool finished) {
  // Builds the record without sending it. An empty Error leaves r.error unset.
  WorkerRecord r;
  r.type = "done";
  if (err) r.error = std::string(utf8::PrefixBytes(err.Message(), kMaxErrorText));
  r.finished = finished;
  // Counts attempts, so calls refused for their number or their arguments are in it too.
  r.calls = calls_;
  return r;
}

// --- installing -----------------------------------------------------------------------

Error ScriptRun::prepare() {
  // A group of its own gives this run an engine heap shared with no other context.
  group_ = JSContextGroupCreate();
  ctx_ = group_ ? JSGlobalContextCreateInGroup(group_, globalClass()) : nullptr;
  if (!ctx_) return Error::New("no interpreter");
  JSObjectRef global = JSContextGetGlobalObject(ctx_);
  // Comes before anything that could call a host function, since hostCall finds its run through
  // this pointer.
  if (!JSObjectSetPrivate(global, this)) return Error::New("global object refuses host data");
  auto object = [&](JSValueRef v) { return jsc::AsObject(ctx_, v); };
  JSObjectRef objectCtor = object(jsc::Get(ctx_, global, "Object"));
  JSObjectRef promise = object(jsc::Get(ctx_, global, "Promise"));
  JSObjectRef function = object(jsc::Get(ctx_, global, "Function"));
  if (!objectCtor || !promise || !function) return Error::New("interpreter without built-ins");
  // From here on the built-ins are fetched while they are still the engine's own. Later code goes
  // through b_, so a script that replaces Object.keys or Promise does not change what the host
  // does.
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
    // Without this the collector could take a built-in once a script has removed the last
    // reference to it.
    protect(o);
  }
  // Scripts get no console.
  Str console("console");
  JSObjectDeleteProperty(ctx_, global, console.get(), nullptr);
  // Scripts can neither overwrite nor delete the host's globals.
  const JSPropertyAttributes fixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;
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
  // The engine settles WebAssembly's promises from a run loop that this
  // worker does not run; the synchronous constructors give the same results.
  Str wasm(kWasmPromises);
  JSValueRef wasmExc = nullptr;
  JSEvaluateScript(ctx_, wasm.get(), nullptr, nullptr, 1, &wasmExc);
  // Checked now, so that a broken setup is reported as such and not as the script's error.
  if (wasmExc) return Error::New("WebAssembly: " + jsc::StringForm(ctx_, b_, wasmExc));
  // The collector's helpers start now rather than in the script's time.
  JSGarbageCollect(ctx_);
  return Error();
}

Error ScriptRun::install(const StartRecord& start) {
  maxCalls_ = start.maxCalls;
  media_ = start.media;
  JSObjectRef global = JSContextGetGlobalObject(ctx_);
  json::Writer all;
  all.BeginArray();
  for (const WorkerTool& t : start.tools) {
    // Nameless tools are left out, and of two with the same name the first stays.
    if (t.name.empty() || entries_.count(t.name)) continue;
    JSObjectRef f = makeFn(FnKind::Tool, t.name);
    // Held by entries_ alone, which the collector does not see.
    protect(f);
    entries_[t.name] = f;
    names_.push_back(t.name);
    // A tool "a" described as "b" becomes {"description":"b","name":"a"} in ALL_TOOLS.
    all.BeginObject().Key("description").String(t.description).Key("name").String(t.name).EndObject();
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
  return Error();
}

// --- the tool bridge --------------------------------------------------------------------

// The property name a trap received; none for symbols.
static std::optional<std::string> propertyName(JSContextRef ctx, JSValueRef key) {
  if (!key || !JSValueIsString(ctx, key)) {
    // A key that comes as a number is taken in its string form.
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
  if (it != entries_.end()) return it->second;
  // "tools." is 6 characters long, so the bare prefix does not search for an empty name.
  if (str::HasPrefix(name, "tools.") && name.size() > 6) {
    auto p = entries_.find(name.substr(6));
    if (p != entries_.end()) return p->second;
  }
  if (!name.empty() && !reservedNames().count(name) && identifierPath(name)) {
    // Reading an unknown tool succeeds and calling it throws, with a message that names similar
    // tools. Each read makes a new function.
    return makeFn(FnKind::MissingTool, name);
  }
  return undefined();
}

// Answers only from the catalog: `"x" in tools` is false for an unknown x, although tools.x gives
// a function.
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
  // Pairs of likeness and name. A name that contains the query, or is contained in it, scores the
  // query's length; any other scores the length of the common beginning.
  std::vector<std::pair<size_t, std::string>> scored;
  if (!q.empty()) {
    for (const auto& id : names_) {
      std::string l = utf8::ToLower(id);
      size_t p = 0;
      while (p < l.size() && p < q.size() && l[p] == q[p]) p++;
      size_t score = (str::Contains(l, q) || str::Contains(q, l)) ? q.size() : p;
      // "read_fle" against "read_file" shares "read_f" and scores 6. One or two characters in
      // common are too few to suggest anything.
      if (score > 2) scored.emplace_back(score, id);
    }
  }
  // Best score first, and equal scores by name, so the same question gets the same answer.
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
  // A call without an argument is a call with no parameters.
  if (!v || JSValueIsUndefined(ctx_, v) || JSValueIsNull(ctx_, v)) return std::string("{}");
  if (JSValueIsString(ctx_, v)) {
    std::string s = jsc::StringForm(ctx_, b_, v);
    std::string_view t = str::TrimSpace(s);
    // A string is taken only if it already is the JSON text of an object; json::Validate gives an
    // error, and so true, when it is not.
    if (str::HasPrefix(t, "{") && !json::Validate(t)) {
      if (t.size() > kMaxCallArguments) return Error::New("tool arguments exceed 1 MiB");
      return std::string(t);
    }
    return i18n::E("工具参数要传一个对象，收到的是字符串：{text}", {"text", clip(s, 40)});
  }
  auto j = jsc::ScriptJSON(ctx_, b_, v);
  if (!j.ok()) return Error::New(i18n::D("参数没法转成 JSON") + ": " + j.error().Message());
  if (j->size() > kMaxCallArguments) return Error::New("tool arguments exceed 1 MiB");
  // Arrays, numbers and booleans turn into JSON as well, but their text does not begin with a
  // brace.
  if (!str::HasPrefix(*j, "{")) return i18n::E("工具参数必须是一个对象");
  return j;
}

JSValueRef ScriptRun::toolValue(const std::string& text) {
  std::string_view t = str::TrimSpace(text);
  // Only objects and arrays are parsed. The text 42 stays the string "42", and text that merely
  // begins like JSON stays as it is. The first character is checked before the whole text is
  // validated.
  if (t.empty() || (t[0] != '{' && t[0] != '[') || json::Validate(t)) return str(text);
  Str s(t);
  JSValueRef v = JSValueMakeFromJSONString(ctx_, s.get());
  if (!v) return str(text);
  if (JSObjectRef o = jsc::AsObject(ctx_, v)) {
    // The value reads as the parsed JSON and prints as the tool's own text.
    JSObjectRef desc = JSObjectMake(ctx_, nullptr, nullptr);
    // The descriptor does not mention enumerable, so toString stays out of Object.keys and of the
    // JSON form.
    jsc::Set(ctx_, desc, "value", makeFn(FnKind::RawText, std::string(t)));
    jsc::Set(ctx_, desc, "configurable", JSValueMakeBoolean(ctx_, true));
    JSValueRef args[3] = {o, str("toString"), desc};
    JSObjectCallAsFunction(ctx_, b_.defineProperty, nullptr, 3, args, nullptr);
  }
  return v;
}


// Refusals reject the promise instead of throwing, so a script meets them where it awaits the
// call, as it does a tool's own failure.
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
  // Counted before the check: with a limit of 3 the fourth attempt is refused.
  if (n > maxCalls_) return refuse(i18n::D("工具调用次数超过上限 {max}", {"max", maxCalls_}));
  auto args = encodeArguments(arg);
  if (!args.ok()) return refuse(args.error().Message());
  // Nothing in the script need hold these two until the reply comes.
  protect(resolve);
  protect(reject);
  WorkerRecord r;
  r.type = "call";
  r.id = ++nextID_;
  r.tool = ident;
  r.args = std::move(args).value();
  // Only calls that passed the checks get here, so a refused one does not keep the loop in execute
  // waiting.
  pending_[r.id] = Pending{ident, resolve, reject};
  std::lock_guard<std::mutex> g(unsentMu_);
  // Nobody is woken for it: sendCalls takes it at the script's next wait, or sendLater at its next
  // interval.
  unsent_.push_back(std::move(r));
  return promise;
}

// Calls go out when the script next waits. A lone call with nothing else
// that could happen meanwhile (no other call, no timer) is marked so, and
// the kernel runs it without a task of its own.
void ScriptRun::sendCalls(bool mayBeAlone) {
  std::lock_guard<std::mutex> order(sendOrderMu_);
  std::vector<WorkerRecord> calls;
  {
    std::lock_guard<std::mutex> g(unsentMu_);
    calls = takeUnsent();
  }
  if (calls.empty()) return;
  // pending_ also holds calls sent earlier and not answered, so a size of 1 means this call is the
  // only one open.
  if (mayBeAlone && calls.size() == 1 && pending_.size() == 1 && timers_.empty()) {
    calls[0].alone = true;
  }
  for (const auto& c : calls) io_.Send(c);
}

// Settles the promise that callTool returned, and gives back what that threw, or null. A reply
// whose id is not waiting is dropped.
JSValueRef ScriptRun::completeTool(const Reply& r) {
  auto it = pending_.find(r.id);
  if (it == pending_.end()) return nullptr;
  Pending p = std::move(it->second);
  pending_.erase(it);
  {
    std::lock_guard<std::mutex> g(unsentMu_);
    // Given back before the promise settles, so that calls made by the code that goes on can
    // already use the place.
    if (unanswered_ > 0) unanswered_--;
  }
  JSValueRef exc = nullptr;
  if (r.error) {
    JSObjectRef e = hostError(Error::New(*r.error));
    jsc::Set(ctx_, e, "tool", str(p.ident));
    jsc::Set(ctx_, e, "output", str(utf8::PrefixBytes(r.text, kPreviewCap)));
    JSValueRef v = e ? static_cast<JSValueRef>(e) : undefined();
    JSObjectCallAsFunction(ctx_, p.reject, nullptr, 1, &v, &exc);
  } else {
    // Sent before the promise resolves, so it stands ahead of whatever the script prints next.
    if (!r.note.empty()) emit(r.note);
    JSValueRef v = toolValue(r.text);
    JSObjectCallAsFunction(ctx_, p.resolve, nullptr, 1, &v, &exc);
  }
  unprotect(p.resolve);
  unprotect(p.reject);
  return exc;
}

// A proxy over an empty object whose traps answer from the catalog: reads
// of unknown identifiers give the missing-tool function, changes are
// refused.
JSObjectRef ScriptRun::makeTools() {
  JSObjectRef handler = JSObjectMake(ctx_, nullptr, nullptr);
  jsc::Set(ctx_, handler, "get", makeFn(FnKind::ToolsGet));
  jsc::Set(ctx_, handler, "has", makeFn(FnKind::ToolsHas));
  // The traps answer false: strict code gets a TypeError, other code carries on with nothing
  // changed.
  jsc::Set(ctx_, handler, "set", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "deleteProperty", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "defineProperty", makeFn(FnKind::ToolsRefuse));
  jsc::Set(ctx_, handler, "ownKeys", makeFn(FnKind::ToolsKeys));
  jsc::Set(ctx_, handler, "getOwnPropertyDescriptor", makeFn(FnKind::ToolsDescriptor));
  // The target is empty and extensible, which is what lets the traps report properties it does not
  // have without breaking the proxy's rules.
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
  // A delay that is missing or not a number counts as 0, and so do NaN and negative ones below.
  if (argc > 1 && JSValueIsNumber(ctx, argv[1])) d = JSValueToNumber(ctx, argv[1], nullptr);
  if (std::isnan(d) || d < 0) d = 0;
  // 60000 is accepted; anything longer is refused, not shortened.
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
  // Fractions of a millisecond are dropped: 1.9 waits 1 ms.
  timers_[id] = TimerEntry{Clock::now() + Millis(static_cast<int64_t>(d)), cb};
  return JSValueMakeNumber(ctx, static_cast<double>(id));
}

// An argument that is not a number, or an id that has fired already or never existed, is ignored.
void ScriptRun::clearTimer(size_t argc, const JSValueRef argv[]) {
  if (argc == 0 || !JSValueIsNumber(ctx_, argv[0])) return;
  double d = JSValueToNumber(ctx_, argv[0], nullptr);
  if (std::isnan(d)) return;
  auto it = timers_.find(static_cast<int64_t>(d));
  if (it == timers_.end()) return;
  unprotect(it->second.callback);
  timers_.erase(it);
}

JSValueRef ScriptRun::fireTimer(int64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return nullptr;
  JSObjectRef cb = it->second.callback;
  // Removed before the callback runs: it may clear its own id, which must then find nothing, and
  // its place is free for a new timer. The callback itself stays protected until it returns.
  timers_.erase(it);
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx_, cb, nullptr, 0, nullptr, &exc);
  unprotect(cb);
  return exc;
}

// Runs to the end before the script goes on: it sends the value and waits for the reply to this
// id.
JSValueRef ScriptRun::store(size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  std::string key = jsc::StringForm(ctx_, b_, argc > 0 ? argv[0] : undefined());
  JSValueRef thrown = nullptr;
  JSStringRef json = JSValueCreateJSONString(ctx_, argc > 1 ? argv[1] : undefined(), 0, &thrown);
  // Making JSON can run the script's toJSON or getters; what they throw goes on to the caller.
  if (thrown) {
    if (json) JSStringRelease(json);
    *exc = thrown;
    return undefined();
  }
  // Undefined and functions have no JSON form.
  if (!json) {
    *exc = typeError("value is not JSON serializable");
    return undefined();
  }
  // Takes over the engine's string, so the returns below need not release it.
  Str owned = Str::Adopt(json);
  WorkerRecord r;
  r.type = "store";
  r.id = ++nextID_;
  r.key = std::move(key);
  r.value = owned.utf8();
  // The kernel keeps at most 1 MiB per value: a larger one need not travel.
  if (r.value.size() > (1u << 20)) {
    *exc = typeError("store value exceeds 1 MiB");
    return undefined();
  }
  io_.Send(r);
  // Unlike the wait in execute, this one does not pause the clock, so it counts as the script's
  // time.
  Reply rep = io_.Await(r.id);
  if (rep.error) *exc = typeError(*rep.error);
  return undefined();
}

JSValueRef ScriptRun::load(size_t argc, const JSValueRef argv[], JSValueRef* exc) {
  WorkerRecord r;
  r.type = "load";
  r.id = ++nextID_;
  r.key = jsc::StringForm(ctx_, b_, argc > 0 ? argv[0] : undefined());
  io_.Send(r);
  Reply rep = io_.Await(r.id);
  if (rep.error) {
    *exc = hostError(Error::New(*rep.error));
    return undefined();
  }
  // A reply without a value reads as undefined, not as an error.
  if (!rep.value) return undefined();
  Str s(*rep.value);
  JSValueRef v = JSValueMakeFromJSONString(ctx_, s.get());
  return v ? v : undefined();
}

JSValueRef ScriptRun::media(const std::string& kind, JSValueRef arg, JSValueRef* exc) {
  MediaArg m;
  // A string is passed on as it is and an object as its JSON. For anything else both fields stay
  // empty, and mediaItem decides what to say.
  if (JSValueIsString(ctx_, arg)) {
    m.text = jsc::StringForm(ctx_, b_, arg);
  } else if (JSValueIsObject(ctx_, arg) && !JSValueIsArray(ctx_, arg)) {
    auto j = jsc::ScriptJSON(ctx_, b_, arg);
    if (j.ok()) m.record = std::move(j).value();
  }
  // Checked before media_, so a wrong argument is reported as such even where media are
  // unavailable.
  auto item = mediaItem(kind, m);
  if (!item.ok()) {
    *exc = typeError(item.error().Message());
    return undefined();
  }
  if (!media_) {
    *exc = typeError("media output is unavailable in this execution");
    return undefined();
  }
  WorkerRecord r;
  r.type = "output";
  // The id asks for a reply, which printed text does not wait for: the kernel may refuse the item.
  r.id = ++nextID_;
  r.item = std::move(item).value();
  io_.Send(r);
  Reply rep = io_.Await(r.id);
  if (rep.error) *exc = hostError(Error::New(*rep.error));
  return undefined();
}

// All host functions come through here. An error goes out through exc, and what is returned beside
// it does not count.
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
    case FnKind::Notify: {
      // The text goes out before the yield, so it is there when the kernel handles the yield.
      emit(jsc::Stringify(ctx_, b_, arg0) + "\n");
      WorkerRecord y;
      y.type = "yield";
      io_.Send(y);
      return undefined();
    }
    case FnKind::YieldControl: {
      WorkerRecord y;
      y.type = "yield";
      io_.Send(y);
      return undefined();
    }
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
      // Only the first settling counts.
      if (state_ == State::Pending) {
        state_ = fn.kind == FnKind::Fulfilled ? State::Fulfilled : State::Rejected;
        settled_ = arg0;
        protect(settled_);
      }
      return undefined();
    case FnKind::RawText:
      return str(fn.name);
    case FnKind::ToolsGet:
      // Proxy traps are called with the target first and the property key second.
      return toolMember(argc > 1 ? argv[1] : undefined());
    case FnKind::ToolsHas:
      return JSValueMakeBoolean(ctx, hasToolMember(argc > 1 ? argv[1] : undefined()));
    case FnKind::ToolsRefuse:
      return JSValueMakeBoolean(ctx, false);
    case FnKind::ToolsKeys: {
      std::vector<JSValueRef> keys;
      // In catalog order; unknown names that reading would answer are not listed.
      for (const auto& n : names_) keys.push_back(str(n));
      return JSObjectMakeArray(ctx, keys.size(), keys.data(), nullptr);
    }
    case FnKind::ToolsDescriptor: {
      JSValueRef key = argc > 1 ? argv[1] : undefined();
      if (!hasToolMember(key)) return undefined();
      JSObjectRef desc = JSObjectMake(ctx, nullptr, nullptr);
      jsc::Set(ctx, desc, "value", toolMember(key));
      jsc::Set(ctx, desc, "enumerable", JSValueMakeBoolean(ctx, true));
      // A proxy may not report a fixed property that its target lacks, so this has to be true.
      jsc::Set(ctx, desc, "configurable", JSValueMakeBoolean(ctx, true));
      return desc;
    }
  }
  return undefined();
}

// --- the run ----------------------------------------------------------------------------

WorkerRecord ScriptRun::run(const StartRecord& start) {
  sender_ = std::thread([this] { sendLater(); });
  // Without a positive budget there is no watchdog, and the script has no time limit here.
  if (start.budget > 0) {
    Duration budget = std::chrono::milliseconds(start.budget);
    // Made now: when the time is up, nothing is left to allocate.
    std::string last = json::Marshal(done(Error::New(budgetText(budget)))).value() + "\n";
    watchdog_ = std::thread([this, budget, last = std::move(last)] { watch(budget, last); });
  }
  WorkerRecord r = execute(start);
  // Calls made in the last moment are never sent: nobody waits for them.
  std::lock_guard<std::mutex> g(unsentMu_);
  unsent_.clear();
  // The sender leaves at its next look; the destructor joins it.
  ended_ = true;
  unsentCv_.notify_all();
  return r;
}

WorkerRecord ScriptRun::execute(const StartRecord& start) {
  // Done before the clock starts, so making the catalog is not charged to the script.
  if (Error e = install(start)) return done(Error::New(i18n::D("脚本无法执行") + ": " + e.Message()));
  // From here the main thread runs the script, but where it waits.
  ScriptClock::Scope running(&clock_, true);
  // The async wrapper allows await at the top level. The line break before the closing brace keeps
  // a comment on the script's last line from swallowing it.
  Str source("(async () => {\n" + StripFences(start.code) + "\n})()");
  JSValueRef exc = nullptr;
  JSValueRef value = JSEvaluateScript(ctx_, source.get(), nullptr, nullptr, 1, &exc);
  // Mostly syntax errors: what the body itself throws rejects the promise instead.
  if (exc) return done(scriptError(exc));
  // Code that closes the wrapper early can leave some other value here.
  if (!value || !JSValueIsInstanceOfConstructor(ctx_, value, b_.promiseCtor, nullptr)) {
    return done(i18n::E("脚本没有返回预期的结果"));
  }
  JSValueRef handlers[2] = {makeFn(FnKind::Fulfilled), makeFn(FnKind::Rejected)};
  exc = nullptr;
  // Calls the `then` kept by prepare, whatever the script has made of Promise.prototype since.
  JSObjectCallAsFunction(ctx_, b_.promiseThen, jsc::AsObject(ctx_, value), 2, handlers, &exc);
  if (exc) return done(scriptError(exc));

  // Each turn waits for one thing, a reply or the first timer, and runs the script code that
  // follows from it.
  for (;;) {
    // A rejection ends the run at once, with calls still open.
    if (state_ == State::Rejected) break;
    // A fulfilled script still waits for its open calls but not for its timers. One that is still
    // pending with no call and no timer left can never go on.
    if (pending_.empty() && (state_ != State::Pending || timers_.empty())) break;
    // The timer due first, by time and then by id.
    auto first = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The map runs by id and only an earlier time replaces the choice, so of two timers due
      // together the older goes first.
      if (first == timers_.end() || it->second.due < first->second.due) first = it;
    }
    std::optional<TimePoint> until;
    // Without a timer the wait has no end but a reply; the check above made sure a call is open
    // then.
    if (first != timers_.end()) until = first->second.due;
    std::optional<Reply> reply;
    {
      // The one wait that is not the script's time.
      ScriptClock::Scope waiting(&clock_, false);
      // Inside the pause, so that a slow pipe is not charged to the script either.
      sendCalls(true);
      reply = io_.NextReply(until);
    }
    JSValueRef jobExc = nullptr;
    if (reply) {
      jobExc = completeTool(*reply);
    } else if (first != timers_.end() && first->second.due <= Clock::now()) {
      jobExc = fireTimer(first->first);
    } else {
      // Woken a little before the timer is due: look again.
      continue;
    }
    // A timer's callback has no promise to reject, so what it throws ends the run.
    if (jobExc) return done(scriptError(jobExc));
  }

  // Reading the result can run the script's code too (getters, toJSON).
  switch (state_) {
    case State::Pending:
      return done(i18n::E("脚本结束时仍有未完成的等待，可能 await 了一个不会返回的东西"));
    case State::Fulfilled:
      // A script that returns nothing prints nothing.
      if (!JSValueIsUndefined(ctx_, settled_) && !JSValueIsNull(ctx_, settled_)) {
        emit(jsc::Stringify(ctx_, b_, settled_));
      }
      return done(Error(), true);
    case State::Rejected:
      // exit() reaches this place as a rejection of the script's promise, and counts as a normal
      // end.
      if (isExit(settled_)) return done(Error(), true);
      return done(i18n::E("脚本抛出异常：{error}", {"error", describe(settled_)}));
  }
  return done(Error());
}

// --- the worker's handle ---------------------------------------------------------------

Script::Script(Channel& io) : run_(std::make_unique<ScriptRun>(io)) {}

// Defined here, where ScriptRun is complete: the unique_ptr needs the whole type to delete it.
Script::~Script() = default;

// Must have succeeded before Run, which uses the context it makes.
Error Script::Prepare() { return run_->prepare(); }

WorkerRecord Script::Run(const StartRecord& start) { return run_->run(start); }

}  // namespace norvel::codemode
