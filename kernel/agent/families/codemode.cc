// Code mode in the session: the folded tools behind exec and wait, the
// bridge through which a script's tool call runs as a recorded call of the
// session's own tool, the media a script emits, and the traces of a
// script's inner calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "agent/families/code_budget.h"
#include "agent/families/families.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "codemode/catalog.h"
#include "codemode/cells.h"
#include "codemode/runtime.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "tools/env.h"
#include "tools/sinks.h"

namespace norvel::agent {

namespace {

// The environment of the exec call, for the script's tool calls.
const ContextKey<tools::Env*> kEnvKey{"agent.codeModeEnv"};

// Held as a raw tick count so that it fits an atomic. installCodeMode turns it back into a
// Duration when it first creates a session's runtime, so a later change does not reach a runtime
// that already exists.
std::atomic<Duration::rep> gCodeBudget{std::chrono::duration_cast<Duration>(std::chrono::seconds(30)).count()};
std::atomic<size_t> gCodeMemoryGrowth{codemode::Limits().MaxMemoryGrowth};

// Milliseconds, used when the call leaves yield_time_ms out. The schema text of exec quotes this
// value, so the two must change together.
constexpr int64_t kExecYield = 30000;
constexpr int64_t kWaitYield = 10000;
// In tokens; codeObservationLimits multiplies it by four, so the default becomes 24000.
constexpr int64_t kDefaultBudget = 6000;
// Measured on the data URLs, not on the decoded bytes. An audio file of the full 8 MiB grows to
// about 10.7 MiB in base64, so one such file fits in an observation and two do not.
constexpr size_t kMaxObservationMedia = 16u << 20;
constexpr size_t kMaxAudioFile = 8u << 20;
constexpr std::string_view kLimitsError =
    "yield_time_ms must be 0..60000 and max_output_tokens 1..6144";
constexpr std::string_view kUncollectedCells =
    "The turn ended with uncollected running code-mode cells. They were canceled; inspect "
    "current state before repeating side effects.";

constexpr std::string_view kTitleDescription =
    "A short action title in the user's language describing what this step will do, e.g. check "
    "the current time or search for GDP data. Do not use code, variable declarations, or generic "
    "labels such as call run_command as the title.";
constexpr std::string_view kWaitDescription =
    "Continue observing a yielded exec cell without rerunning it. Only new output is returned. "
    "Use only with the cell_id from exec. terminate=true cancels the cell and its nested tools. "
    "Cells are session-local and stop at the end of their originating turn.";

// The title is required from the model, yet ExecArgs has no field for it and execTool does not
// read it. It is written by hand here to carry minLength.
std::string execSchema() {
  json::Writer title;
  title.BeginObject()
      .Key("description")
      .String(kTitleDescription)
      .Key("minLength")
      .Int(1)
      .Key("type")
      .String("string")
      .EndObject();
  // The numeric bounds repeat those that codeObservationLimits enforces and kLimitsError names;
  // all three have to agree.
  return tools::schema(
      {{"title", title.Take()},
       {"code", tools::StringProp("The JavaScript to run. Top-level await and return are allowed.")},
       {"yield_time_ms",
        tools::IntegerProp(
            "Return early with a cell_id if the script is still running; default 30000 ms.", 0,
            60000)},
       {"max_output_tokens",
        tools::IntegerProp(
            "Approximate text output budget; default 6000. Media has a separate limit.", 1, 6144)}},
      {"title", "code"});
}

std::string waitSchema() {
  return tools::schema({{"cell_id", tools::StringProp("")},
                        {"yield_time_ms", tools::IntegerProp("", 0, 60000)},
                        {"max_output_tokens", tools::IntegerProp("", 1, 6144)},
                        {"terminate", "{\"type\":\"boolean\"}"}},
                       {"cell_id"});
}

// The limits are optional rather than zero by default because a yield time of 0 is a valid
// request, distinct from leaving the field out.
struct ExecArgs {
  std::string code;
  std::optional<int64_t> yieldTimeMS;
  std::optional<int64_t> maxOutputTokens;
  NORVEL_JSON_FIELDS(json::Field("code", &ExecArgs::code),
                     json::Field("yield_time_ms", &ExecArgs::yieldTimeMS, json::Optional),
                     json::Field("max_output_tokens", &ExecArgs::maxOutputTokens, json::Optional));
};

struct WaitArgs {
  std::string cellID;
  std::optional<int64_t> yieldTimeMS;
  std::optional<int64_t> maxOutputTokens;
  bool terminate = false;
  NORVEL_JSON_FIELDS(json::Field("cell_id", &WaitArgs::cellID),
                     json::Field("yield_time_ms", &WaitArgs::yieldTimeMS, json::Optional),
                     json::Field("max_output_tokens", &WaitArgs::maxOutputTokens, json::Optional),
                     json::Field("terminate", &WaitArgs::terminate));
};

// The extension of saved audio, from the data URL's media type.
std::string audioExtension(std::string_view header) {
  // The first substring found in the header wins, so order matters:
  // "data:audio/ogg;codecs=opus;base64" gives ogg, not opus. A header that matches none of them
  // falls through to wav.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"mpeg", "mp3"}, {"ogg", "ogg"},   {"mp4", "m4a"},   {"webm", "webm"},
      {"flac", "flac"}, {"aac", "aac"}, {"opus", "opus"},
  };
  for (const auto& [m, ext] : kinds) {
    if (str::Contains(header, m)) return std::string(ext);
  }
  return "wav";
}

}  // namespace

void SetCodeModeBudget(Duration budget) { gCodeBudget = budget.count(); }
void SetCodeModeMemoryGrowth(size_t bytes) { gCodeMemoryGrowth = bytes; }

// Fills in the defaults, checks the ranges and returns the yield time in milliseconds with the
// output budget at four per token. A budget of 6144 gives 24576; 0 or 6145 is an error, not
// clamped. The range check comes before the cast, so a negative budget cannot wrap into a huge
// size_t.
Result<std::pair<int64_t, size_t>> codeObservationLimits(std::optional<int64_t> yieldMS,
                                                         std::optional<int64_t> budget,
                                                         int64_t defaultYield) {
  int64_t y = yieldMS.value_or(defaultYield);
  int64_t b = budget.value_or(kDefaultBudget);
  if (y < 0 || y > 60000 || b < 1 || b > 6144) return Error::New(std::string(kLimitsError));
  return std::make_pair(y, static_cast<size_t>(b) * 4);
}

// --- installing ----------------------------------------------------------------------

std::pair<int64_t, int64_t> codeModeSavings(const std::vector<tools::Tool>& folded,
                                            std::string_view description) {
  // The first number is what the folded tools would cost if listed one by one, the second what the
  // description of exec costs instead. The schema of exec and the whole of wait are left out of
  // the second.
  int64_t before = 0;
  for (const auto& t : folded) {
    before += estimateTokens(t.Name) + estimateTokens(t.Description) + estimateTokens(t.Schema);
  }
  return {before, estimateTokens(description)};
}

// Wraps a session tool so that a script can call it. The closure keeps its own copy of the tool
// but only a bare pointer to the session, so the session must outlive any call through it. Ident
// is left for the caller to set.
codemode::Tool Session::bridgedTool(const tools::Tool& tool) {
  codemode::Tool t;
  t.ParallelSafe = tool.ParallelSafe();
  t.Name = tool.Name;
  t.Description = tool.Description;
  t.Schema = tool.Schema;
  t.Call = [this, tool](const Context& ctx, std::string_view args) -> tools::ToolOutput {
    // execTool puts this pointer into the context it hands to Cells::Start. A context without the
    // key, or with a null pointer under it, ends the call with an error before anything is
    // recorded.
    tools::Env* const* env = ctx.Value(kEnvKey);
    if (!env || !*env) return i18n::E("内部错误：脚本里拿不到执行环境");
    const ToolScope* scope = ctx.Value(kToolScopeKey);
    std::string text(args);
    // The handler runs on the context that executeRecorded passes in, not on the outer one, with
    // structured output switched on for it.
    Recorded rec = executeRecorded(ctx, "", tool.Name, text, **env, scope, "exec",
                                   [&](const Context& c) {
                                     return invokeToolHandler(tools::WithStructuredOutput(c), tool,
                                                              text, **env);
                                   });
    // Text and error travel together, so whatever a failing tool printed still reaches the script.
    return tools::ToolOutput(std::move(rec.text), std::move(rec.err));
  };
  return t;
}

// Folds the tools behind exec and wait and returns how many were folded, or 0 if there was nothing
// to fold or a step failed. The first run copies the registry into codeModeBase_; later runs start
// from that copy, because registry_ then holds exec and wait instead of the folded tools. It takes
// no lock itself: enableCodeMode calls it with mu held.
int Session::installCodeMode() {
  std::vector<tools::Tool> base;
  if (codeModeBase_) {
    base = codeModeBase_->List();
  } else {
    base = registry_->List();
    // An empty registry leaves codeModeBase_ unset, so the session does not count as being in code
    // mode and a later call can start afresh. The copy is also kept only once Replace has
    // succeeded.
    if (!base.empty()) {
      auto copy = std::make_shared<tools::Registry>();
      if (copy->Replace(base)) return 0;
      codeModeBase_ = std::move(copy);
    }
  }
  if (base.empty()) return 0;
  // Created once per session. A refold keeps the same runtime and cells and only swaps the tools,
  // so running cells and script state are not thrown away; the limits are therefore fixed at this
  // point.
  if (!codeRuntime_) {
    codemode::Limits limits;
    limits.Budget = Duration(gCodeBudget.load());
    limits.MaxMemoryGrowth = gCodeMemoryGrowth.load();
    limits.MaxCalls = 200;
    limits.MaxOutput = 32768;
    codeRuntime_ = std::make_shared<codemode::Runtime>(limits);
    codeRuntime_->SaveOutput = [this](const Context& c, std::string_view text, bool complete) {
      return saveToolOutput(c, text, complete);
    };
    codeCells_ = std::make_shared<codemode::Cells>(codeRuntime_);
  }
  std::vector<codemode::Tool> catalog;
  for (const auto& t : base) catalog.push_back(bridgedTool(t));
  // Done before the discovery tools are appended, since those bring identifiers of their own.
  catalog = codemode::AssignIdentifiers(catalog);
  for (const codemode::Tool& d : codeRuntime_->DiscoveryTools()) {
    // The discovery tools go through the bridge too, so their use is
    // recorded like every other call of a script.
    tools::Tool wrapped;
    wrapped.Name = d.Name;
    wrapped.Description = d.Description;
    wrapped.Schema = d.Schema;
    wrapped.Effect = tools::kEffectRead;
    // Copied out of the loop variable because the handler is kept long after this loop has ended.
    auto call = d.Call;
    wrapped.Handler = [call](const Context& ctx, std::string_view args, tools::Env&) {
      return call(ctx, args);
    };
    codemode::Tool t = bridgedTool(wrapped);
    // bridgedTool does not carry an identifier over, so it is taken from the discovery tool
    // itself.
    t.Ident = d.Ident;
    catalog.push_back(std::move(t));
  }
  // Must come before the description is built, which is generated from the tools the runtime now
  // holds.
  codeRuntime_->UpdateTools(catalog);
  std::string description = codemode::Description(codeRuntime_->Tools());
  codeModeTokens_ = codeModeSavings(base, description);

  // The new set is assembled aside and swapped in with one Replace at the end, so a registration
  // that fails on the way leaves registry_ as it was.
  tools::Registry visible;
  tools::Tool exec;
  exec.Name = "exec";
  exec.Description = description;
  exec.Schema = execSchema();
  // The effect covers exec alone. Each tool call inside the script goes through bridgedTool, which
  // runs it under the called tool's own name.
  exec.Effect = tools::kEffectRead;
  exec.Handler = [this](const Context& ctx, std::string_view args, tools::Env& env) {
    return execTool(ctx, args, env);
  };
  if (Error e = visible.Register(std::move(exec))) {
    mcpStatus_[i18n::D("代码模式")] = i18n::D("启用失败：{error}", {"error", e});
    return 0;
  }
  tools::Tool wait;
  wait.Name = "wait";
  wait.Description = std::string(kWaitDescription);
  wait.Schema = waitSchema();
  wait.Effect = tools::kEffectRead;
  wait.Handler = [this](const Context& ctx, std::string_view args, tools::Env& env) {
    return waitTool(ctx, args, env);
  };
  if (visible.Register(std::move(wait))) return 0;
  // A filled folded_ means an earlier installation succeeded, so registry_ holds the old exec and
  // wait plus whatever was added since, such as the tool from registerOutputTool. On the first run
  // registry_ still holds the tools being folded, and carrying them over would leave them visible.
  if (!folded_.empty()) {
    // Tools registered after the first installation stay visible.
    for (auto& t : registry_->List()) {
      // These are the previous versions; the ones with the fresh description and handlers are
      // already in visible.
      if (t.Name == "exec" || t.Name == "wait") continue;
      if (visible.Register(std::move(t))) return 0;
    }
  }
  if (registry_->Replace(visible.List())) return 0;
  // Updated only after the swap has succeeded, because the next run takes a filled list as proof
  // of a finished installation.
  folded_.clear();
  for (const auto& t : base) folded_.push_back(t.Name);
  return static_cast<int>(folded_.size());
}

// In code mode MCP tools join the folded ones, so a remount folds them too.
tools::Registry& Session::mcpTargetRegistry() {
  // A tool added to the base copy does not reach scripts or the description of exec until
  // installCodeMode runs again, which refoldCodeModeLocked does.
  return codeModeBase_ ? *codeModeBase_ : *registry_;
}

void Session::refoldCodeModeLocked() {
  // Without a base copy code mode was never installed, and a remount must not switch it on. The
  // caller is expected to hold mu, as nothing here takes it.
  if (!codeModeBase_) return;
  if (installCodeMode() > 0) foldStatusIntoExec();
}

void Session::foldStatusIntoExec() {
  for (const auto& [server, n] : mcpMounted_) {
    auto it = mcpStatus_.find(server);
    if (it == mcpStatus_.end()) continue;
    // Only a status that reports a successful mount, in either language, is rewritten; a server
    // whose status says something else keeps its message.
    if (str::HasPrefix(it->second, "已挂载 ") || str::HasPrefix(it->second, "Mounted ")) {
      it->second = i18n::D("已挂载 {n} 个工具（已收进 exec，不单独占用上下文）", {"n", n});
    }
  }
}

// Folding nothing is not an error: the session then keeps its plain tools and the result is empty.
// The output tool is registered only after the fold, because installCodeMode replaces the
// registry's contents and, on its first run, would have folded that tool away with the rest.
Error Session::enableCodeMode() {
  int n = 0;
  {
    MutexLock g(mu);
    n = installCodeMode();
    if (n > 0) {
      mcpStatus_[i18n::D("代码模式")] =
          i18n::D("已把 {n} 个工具收进 exec（工具清单 {before} → {after}）",
                  {"n", n, "before", formatTokens(codeModeTokens_.first), "after",
                   formatTokens(codeModeTokens_.second)});
      foldStatusIntoExec();
    }
  }
  // read_tool_output stays directly callable beside exec.
  if (n > 0) return registerOutputTool(*registry_);
  return Error();
}

// --- exec and wait -------------------------------------------------------------------

tools::ToolOutput Session::execTool(const Context& ctx, std::string_view args, tools::Env& env) {
  ExecArgs a;
  // Empty arguments are parsed as an empty object, so the model hears about what is missing rather
  // than about malformed JSON.
  if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) {
    return Error::New(tools::ExplainBadArguments(args, e));
  }
  if (a.code.empty()) return i18n::E("code 不能为空");
  auto limits = codeObservationLimits(a.yieldTimeMS, a.maxOutputTokens, kExecYield);
  if (!limits.ok()) return limits.error();
  std::shared_ptr<codemode::Cells> cells = codeCellsOf();
  if (!cells) return Error::New("code mode is closed or has 8 uncollected cells; wait or terminate existing cells");
  // The context carries the address of env, which bridgedTool looks up for each tool call of the
  // script. Start returns an observation when the script ends or yields, so the result may
  // describe a cell that is still running.
  auto obs = cells->Start(WithValue(ctx, kEnvKey, &env), env.RunContext, a.code, limits->first,
                          static_cast<int64_t>(limits->second));
  if (!obs.ok()) return obs.error();
  return codeObservation(ctx, &env, *obs);
}

tools::ToolOutput Session::waitTool(const Context& ctx, std::string_view args, tools::Env& env) {
  WaitArgs a;
  if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) return e;
  auto limits = codeObservationLimits(a.yieldTimeMS, a.maxOutputTokens, kWaitYield);
  if (!limits.ok()) return limits.error();
  std::shared_ptr<codemode::Cells> cells = codeCellsOf();
  if (!cells) return Error::New("cell_id is unknown, already collected, or belongs to another session");
  // Terminating goes the same way as waiting: the observation that comes back is rendered by
  // codeObservation in both cases.
  auto obs = cells->Wait(ctx, a.cellID, limits->first, static_cast<int64_t>(limits->second),
                         a.terminate);
  if (!obs.ok()) return obs.error();
  return codeObservation(ctx, &env, *obs);
}

// Turns an observation into the tool's result. Each media item is loaded if it is a file, checked,
// emitted and, for generated images and audio, saved, in that order. The first failure stops the
// loop, but items handled before it stay emitted and their saved paths stay in the text.
tools::ToolOutput Session::codeObservation(const Context& ctx, tools::Env* env,
                                           const codemode::Observation& obs) {
  std::string text = obs.Text;
  // Captures text by reference, so every exit, early or not, returns what has been gathered up to
  // that moment.
  auto done = [&](Error err) {
    return tools::ToolOutput(std::string(str::TrimSpace(text)), std::move(err));
  };
  size_t total = 0;
  for (codemode::OutputItem item : obs.Media) {
    // Checked per item, so an observation with text alone works without an environment.
    if (!env) return done(Error::New("media output requires a tool environment"));
    if (ctx.Done()) return done(ctx.Err());
    // A file is brought into the same data URL form as the other media, so the steps below need no
    // second path. The loop works on a copy of the item, and the observation stays unchanged.
    if (!item.Path.empty()) {
      auto bytes = readCodeAudio(ctx, *env, item.Path);
      if (!bytes.ok()) return done(bytes.error());
      item.URL = "data:" + item.MIME + ";base64," + base64::StdEncode(*bytes);
    }
    // For "data:image/png;base64,AAAA" the part before the comma is the header, which
    // audioExtension searches, and the part after it is the payload.
    auto cut = str::Cut(item.URL, ",");
    auto decoded = base64::StdDecode(cut.after);
    if (!decoded) return done(Error::New("media payload is not valid base64"));
    // Added up across the items and tested before emitting, so the item that crosses the limit is
    // not sent while those before it already were.
    total += item.URL.size();
    if (total > kMaxObservationMedia) return done(Error::New("media output exceeds 16 MiB"));
    tools::EmitContent(ctx, item.Type, item.URL, item.Hint);
    if (item.Type != "audio") env->Attach(*decoded);
    // Other images are only shown and attached. Generated images and audio are also written to
    // disk, as the rest of the loop does.
    if (item.Type != "generatedImage" && item.Type != "audio") continue;
    bool audio = item.Type == "audio";
    std::string ext = audio ? audioExtension(cut.before) : imageExtension(*decoded);
    // This path is resolved only to learn whether the write lands inside or outside, which decides
    // the effect to ask approval for. The real file name is made by saveGenerated, after approval.
    auto target = env->ResolveWrite("generated/output." + ext);
    if (!target.ok()) return done(target.error());
    if (Error e = env->requestApprovalScoped(
            ctx, target->inside ? tools::kEffectWrite : tools::kEffectWriteOutside, "write",
            "Save code-mode media", "generated", "Save explicitly emitted media as a local file",
            "")) {
      return done(e);
    }
    std::string kind = audio ? "audio" : "image";
    auto saved = saveGenerated(*env, kind + "-" + newID("media"), ext, *decoded);
    if (!saved.ok()) return done(saved.error());
    tools::Produce(ctx, *saved);
    text += "\n" + kind + " output: " + *saved;
    if (!item.Hint.empty()) text += "\n" + item.Hint;
  }
  // The cell ID has to appear in the text, because it is the handle the model must pass to wait.
  if (obs.Running) {
    text += "\nScript running with cell ID " + obs.ID +
            "; use wait with cell_id to continue. Do not rerun this script.";
  }
  return done(obs.Error);
}

// Checks the file by path first, so that a missing, empty or oversized one fails without troubling
// the user for approval. The file may change while approval is pending, so type and size are
// checked again on the opened descriptor and on the bytes read.
Result<std::string> Session::readCodeAudio(const Context& ctx, tools::Env& env,
                                           const std::string& path) {
  NORVEL_ASSIGN_OR_RETURN(std::string resolved, env.ResolveRead(path));
  const Error bad = Error::New("audio file must be regular, nonempty and at most 8 MiB");
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) > kMaxAudioFile) {
    return bad;
  }
  NORVEL_RETURN_IF_ERROR(env.RequestApproval(ctx, tools::kEffectRead, "tool",
                                             "Read code-mode audio", resolved,
                                             "Materialize explicitly emitted audio"));
  // O_NONBLOCK keeps the open from hanging if the path has meanwhile become a FIFO with no writer;
  // the fstat below then rejects it.
  fs::Fd f(fs::OpenNoLinks(resolved, O_RDONLY | O_NONBLOCK));
  if (f.get() < 0) return fs::SysError("open", resolved, errno);
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::New("audio source is no longer a regular file");
  }
  std::string bytes;
  char buf[65536];
  // Reading continues until the size is past the limit, not just at it, so that too large a file
  // can be told from one of exactly 8 MiB. At most one buffer of 64 KiB is read beyond the limit,
  // however much the file grows.
  while (bytes.size() <= kMaxAudioFile) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::SysError("read", resolved, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.empty() || bytes.size() > kMaxAudioFile) return Error::New("invalid audio file size");
  if (ctx.Done()) return ctx.Err();
  return bytes;
}

// --- the session's use of its cells -----------------------------------------------------

std::shared_ptr<codemode::Cells> Session::codeCellsOf() {
  // Returns a shared pointer so that callers can wait on the cells without holding mu, while the
  // object stays alive for them.
  MutexLock g(mu);
  return codeCells_;
}

// A session that never installed code mode has no cells and reports 0, which uncollectedCellsError
// treats as no error.
int Session::finishCodeCells() {
  std::shared_ptr<codemode::Cells> cells = codeCellsOf();
  return cells ? cells->FinishTurn() : 0;
}

Error Session::uncollectedCellsError(int running) {
  if (running <= 0) return Error();
  return Error::New(std::string(kUncollectedCells));
}

void Session::cancelCodeCells() {
  if (auto cells = codeCellsOf()) cells->CancelAll();
}

void Session::closeCodeCells() {
  if (auto cells = codeCellsOf()) cells->Close();
}

// Carries script state from an earlier object of the same session into this one. Both must already
// have a runtime, so code mode has to be installed here first; otherwise nothing is copied. The
// two mutexes are taken one after the other, never together, so the order of locking cannot cause
// a deadlock.
void Session::KeepCodeModeState(const std::shared_ptr<Session>& previous) {
  if (!previous || previous.get() == this || previous->id_ != id_) return;
  std::shared_ptr<codemode::Runtime> mine, theirs;
  {
    MutexLock g(mu);
    mine = codeRuntime_;
  }
  {
    MutexLock g(previous->mu);
    theirs = previous->codeRuntime_;
  }
  if (mine && theirs) mine->CopyStateFrom(*theirs);
}

// --- traces --------------------------------------------------------------------------

namespace {

// A trace is stored item by item as it grows, each under its place in the
// call's list; a trace stored before that is one row holding the list.
constexpr std::string_view kTraceList = "code-trace:";
constexpr std::string_view kTraceItem = "code-trace-item:";

std::string traceItemPrefix(const std::string& callID) {
  return std::string(kTraceItem) + callID + "/";
}

// Zero padding makes text order equal list order: 00000009 sorts before 00000010. storedCodeTrace
// relies on the suffix being exactly eight characters.
std::string traceItemKind(const std::string& callID, size_t at) {
  return traceItemPrefix(callID) + str::Sprintf("%08zu", at);
}

}  // namespace

// Adds an item to the trace of one exec call, or replaces the entry with the same ID. The caller's
// item is changed too: its ToolResult is passed through historyOutput even when callID is empty
// and nothing is recorded.
void Session::recordCodeTrace(const Context& ctx, const std::string& callID, protocol::Item& item) {
  // Detached from the caller's cancellation, so the trace of a canceled script is still stored,
  // but bounded to ten seconds so that a slow store cannot hold things up for good.
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(10));
  item.ToolResult = historyOutput(c, std::move(item.ToolResult));
  if (callID.empty()) return cancel();
  const bool write = db_ && !isDeleted();
  MutexLock g(codeTraceMu);
  auto& list = codeTraces_[callID];
  // The provisional entry is the newest but a few.
  auto same = std::find_if(list.rbegin(), list.rend(),
                           [&](const protocol::Item& i) { return i.ID == item.ID; });
  // The index of a new entry, unless a match is found below.
  size_t at = list.size();
  if (same != list.rend()) {
    // Converts the reverse iterator to a forward index: in a list of five with the match at index
    // 3, rend minus same is 4, less one gives 3. The row for that place is then overwritten, and
    // the item keeps its position.
    at = static_cast<size_t>(list.rend() - same) - 1;
    *same = item;
  } else {
    list.push_back(item);
  }
  if (write) {
    // A failed write is noted on the session rather than returned; the entry in memory remains and
    // withCodeTraces still shows it.
    if (Error e = db_->PutState(c, id_, traceItemKind(callID, at), list[at])) setPersistenceErr(e);
  }
  cancel();
}

// Reads the older single-row list first and then adds the rows stored item by item. It needs a
// non-null db_, which withCodeTraces checks before calling.
std::vector<protocol::Item> Session::storedCodeTrace(const std::string& callID) {
  std::vector<protocol::Item> traces;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // On an error the list is cleared, so a partly filled result is not mixed with the rows below.
  if (db_->State(ctx, id_, std::string(kTraceList) + callID, traces)) traces.clear();
  const std::string prefix = traceItemPrefix(callID);
  auto rows = db_->StatesWithPrefix(ctx, id_, prefix);
  cancel();
  if (!rows.ok()) return traces;
  for (const auto& [kind, body] : *rows) {
    // Another call's id may begin with this one's and a slash.
    if (kind.size() != prefix.size() + 8) continue;
    protocol::Item item;
    // A row that does not parse is skipped, so one bad entry does not cost the rest of the trace.
    if (json::Unmarshal(body, item)) continue;
    traces.push_back(std::move(item));
  }
  return traces;
}

Error Session::saveCodeTraces(const Context& ctx, store::Store& db) {
  // The session's own store already has each item from recordCodeTrace. Another store gets the
  // whole lists from memory instead, in the one-row form that storedCodeTrace reads first.
  if (&db == db_) return Error();
  MutexLock g(codeTraceMu);
  return putTraceLists(ctx, db, id_, kTraceList, codeTraces_);
}

// Places the inner calls of each exec item right behind it, with ParentID set to that item's ID.
// Traces in memory take precedence; the store is asked only for calls that have none there.
std::vector<protocol::Item> Session::withCodeTraces(std::vector<protocol::Item> items) {
  std::vector<protocol::Item> out;
  out.reserve(items.size());
  bool inserted = false;
  for (auto& it : items) {
    bool exec = !it.CallID.empty() && it.ToolName == "exec";
    // Both strings are copied now because the item is moved from two lines further on.
    std::string callID = it.CallID;
    std::string parent = it.ID;
    out.push_back(std::move(it));
    if (!exec) continue;
    std::vector<protocol::Item> traces;
    bool inMemory = false;
    {
      // The lock covers only the copy from memory and is released before the store is read.
      MutexLock g(codeTraceMu);
      auto f = codeTraces_.find(callID);
      if (f != codeTraces_.end()) {
        traces = f->second;
        inMemory = true;
      }
    }
    if (!inMemory && db_) traces = storedCodeTrace(callID);
    for (auto& t : traces) {
      t.ParentID = parent;
      out.push_back(std::move(t));
      inserted = true;
    }
  }
  // The inserted items shift the numbering, so Seq is assigned again, starting over at each user
  // message. A user message followed by an LLM item, exec, one inner tool call and another LLM
  // item gives 1, 2, 3, 4. Other kinds keep their Seq, and without insertions nothing is touched.
  if (inserted) {
    int64_t n = 0;
    for (auto& it : out) {
      if (it.Kind == protocol::kItemKindUserMessage) {
        n = 0;
      } else if (it.Kind == protocol::kItemKindLLM || it.Kind == protocol::kItemKindToolCall) {
        it.Seq = ++n;
      }
    }
  }
  return out;
}

}  // namespace norvel::agent
