/*
 * Builds a session, holds its shared state and closes it again. New resolves key and client,
 * applies the options, registers the tools in a fixed order and only then writes the system prompt
 * as the first message. Turns, accessors and configuration calls then meet in state guarded by mu,
 * while key lookups, cancel functions and usage sinks run with mu released, as they may be slow or
 * call back. A model call borrows the history with borrowHistory and gives it back with
 * returnHistory. Closing interrupts the turn before the scratch directory goes, and the destructor
 * joins the cleanup left over.
 */
#include "agent/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/families/families.h"
#include "agent/internal.h"
#include "agent/text.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "llm/error.h"
#include "office/office_tools.h"
#include "store/store.h"
#include "tools/env.h"
#include "tools/exec.h"
#include "tools/file_tools.h"
#include "tools/shell_pool.h"

namespace norvel::agent {

// --- small shared helpers ---------------------------------------------------------

int64_t nowMillis() { return timeutil::UnixMillis(); }

int64_t sinceMillis(TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A note for the model that the user does not see. It has the user role, so code looking for the
// user's own words has to ask isHidden as well, as LastAnswer does.
llm::Message hiddenNote(std::string content) {
  llm::Message m;
  m.Role = std::string(llm::kRoleUser);
  m.Content = std::move(content);
  m.Shown = llm::Shown{};
  m.Shown->Hidden = true;
  return m;
}

// A message without display data counts as visible.
bool isHidden(const llm::Message& m) { return m.Shown && m.Shown->Hidden; }

void emitItem(Emitter& em, std::string_view method, const std::string& sessionID,
              const std::string& turnID, const protocol::Item& item) {
  protocol::ItemNotification n;
  n.SessionID = sessionID;
  n.TurnID = turnID;
  n.Item = item;
  em.NotifyItem(method, n);
}

// The text is lower-cased first because the phrases are listed that way: "Background Only" matches
// "background only". One phrase found anywhere in the text is enough.
bool computerBackgroundOnly(std::string_view text) {
  std::string t = utf8::ToLower(text);
  for (std::string_view p :
       {"不要自动切到前台", "不要切到前台", "不要切换前台", "不要切换我的前台", "不能切换前台",
        "禁止切换前台", "禁止前台", "严格后台", "仅后台", "只在后台", "后台执行，不要切",
        "background only", "background-only", "do not switch to the foreground", "do not bring",
        "never foreground"}) {
    if (str::Contains(t, p)) return true;
  }
  return false;
}

// Works like computerBackgroundOnly: lower-cased text, and the first listed phrase found decides.
bool computerRememberAllowed(std::string_view text) {
  std::string t = utf8::ToLower(text);
  for (std::string_view p : {"记住", "记下来", "记到长期记忆", "remember this", "save to memory"}) {
    if (str::Contains(t, p)) return true;
  }
  return false;
}

// --- keys and options ---------------------------------------------------------------

KeyResolver StaticKey(std::string key) {
  // Leaves the model configuration as it is and gives the same key for each model. New uses it
  // with an empty key when no resolver is given.
  return [key = std::move(key)](protocol::ModelConfig&) -> Result<std::string> { return key; };
}

// This and the options below copy the captured value into the session instead of moving it, so one
// Option can be applied to several sessions.
Option WithCollaboration(std::shared_ptr<Collaboration> hub) {
  return [hub = std::move(hub)](Session& s) { s.collab_ = hub; };
}
Option WithThreads(std::shared_ptr<ThreadSource> threads) {
  return [threads = std::move(threads)](Session& s) { s.threads_ = threads; };
}
Option WithMCPAuth(MCPTokenSource auth) {
  return [auth = std::move(auth)](Session& s) { s.mcpAuth_ = auth; };
}
Option WithChildModels(ChildModelsFunc models) {
  return [models = std::move(models)](Session& s) { s.childModels_ = models; };
}
Option WithWebSearch(tools::Handler handler) {
  return [handler = std::move(handler)](Session& s) { s.webSearch_ = handler; };
}
Option WithMailbox(Mailbox mailbox) {
  return [mailbox = std::move(mailbox)](Session& s) { s.mailbox_ = mailbox; };
}
Option WithMobileMCPResolver(MobileMCPResolver resolver) {
  return [resolver = std::move(resolver)](Session& s) { s.mobileMCPResolver_ = resolver; };
}
Option WithScratchRoot(std::string dir) {
  return [dir = std::move(dir)](Session& s) { s.scratchRoot_ = dir; };
}
Option WithSkillLogger(SkillLogger logger) {
  return [logger = std::move(logger)](Session& s) { s.skillLogger_ = logger; };
}
Option WithoutAskUser() {
  return [](Session& s) { s.askUser_ = false; };
}

// Stops registerBuiltins only. The families, and web_search when it has a handler and is listed,
// are still registered by New.
Option WithoutBuiltins() {
  return [](Session& s) { s.builtins_ = false; };
}

Option WithAudioInbox(std::string dir) {
  return [dir = std::move(dir)](Session& s) { s.audioInbox_ = dir; };
}

// --- construction -----------------------------------------------------------------------

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The client for a model; one that replaces earlier keeps what it had
// encoded.
Result<std::shared_ptr<const llm::Client>> buildClient(
    const std::string& key, const protocol::ModelConfig& model,
    const std::shared_ptr<const llm::Client>& earlier = nullptr) {
  Result<llm::Client> c = llm::ForModel(key, model);
  if (!c.ok()) return c.error();
  // Done while the client can still be changed; afterwards it is shared as const, and a call in
  // progress keeps its own reference when the session takes a new client.
  if (earlier) c->KeepWireFormsOf(*earlier);
  return std::make_shared<const llm::Client>(std::move(c).value());
}

}  // namespace

// Gives the session only its id and empty helpers. It has no client, tools or system prompt until
// New has filled it in.
Session::Session(std::string id)
    : id_(std::move(id)),
      backoff_(backoffDelay),
      registry_(std::make_shared<tools::Registry>()),
      shells_(std::make_shared<tools::ShellPool>()) {}

// Everything that may call back into the session has to end before its members go: first the goal
// timers, then the code cells, then the cleanup tasks.
Session::~Session() {
  {
    MutexLock gl(goalMu);
    ++goalTimerGeneration_;
    if (goalTimer_) goalTimer_();
    goalTimer_ = nullptr;
  }
  // Waits with goalMu released, since a timer task that needs the lock could otherwise never
  // finish.
  goalTimers_.Wait();
  // Cells call back into the session until they end.
  closeCodeCells();
  std::vector<Task> late;
  {
    MutexLock g(closeMu);
    // Taken out under the lock and joined outside it, so no task is waited for while closeMu is
    // held.
    late.swap(cleanups_);
  }
  late.clear();  // joins
}

// The built-in groups in their fixed order: files, commands, Office.
Error RegisterBuiltinGroups(tools::Registry& registry) {
  NORVEL_RETURN_IF_ERROR(tools::RegisterFileTools(registry));
  NORVEL_RETURN_IF_ERROR(tools::RegisterExecTool(registry));
  return office::RegisterOfficeTools(registry);
}

Error Session::registerBuiltins(const protocol::SessionStartParams& cfg) {
  if (!builtins_) return Error();
  // All groups are registered in a registry of this function's own first, then the chosen tools
  // replace the session's in one step.
  tools::Registry all;
  NORVEL_RETURN_IF_ERROR(RegisterBuiltinGroups(all));
  // An empty list means all built-in tools, not none.
  if (cfg.EnabledBuiltins.empty()) return registry_->Replace(all.List());
  std::vector<tools::Tool> kept;
  for (auto& t : all.List()) {
    // The tools keep the order of the full list, whatever order the names were given in. A name
    // that matches no tool is passed over without an error.
    if (contains(cfg.EnabledBuiltins, t.Name)) kept.push_back(std::move(t));
  }
  return registry_->Replace(std::move(kept));
}

// The tool families register here in their fixed order, each under its
// condition.
Error Session::registerFamilies(const Context& ctx) {
  // The first family that fails ends the registration. New then releases the MCP references it had
  // already taken.
  NORVEL_RETURN_IF_ERROR(registerGoalTools());
  NORVEL_RETURN_IF_ERROR(registerMediaTools());
  NORVEL_RETURN_IF_ERROR(registerBrowserTools());
  NORVEL_RETURN_IF_ERROR(registerEmailTools(ctx));
  NORVEL_RETURN_IF_ERROR(registerAppConfigTools());
  NORVEL_RETURN_IF_ERROR(registerAttachmentTools());
  NORVEL_RETURN_IF_ERROR(registerScheduleTools(*registry_));
  NORVEL_RETURN_IF_ERROR(registerOutputTool(*registry_));
  return registerComputerTools(kComputerPlatform);
}

Result<std::shared_ptr<Session>> Session::New(const Context& ctx, std::string id,
                                              const protocol::SessionStartParams& params,
                                              KeyResolver keyFor,
                                              const std::vector<Option>& options) {
  // A copy, because defaults are filled in below and the key resolver may change the model.
  protocol::SessionStartParams cfg = params;
  if (cfg.ApprovalPolicy.empty())
    cfg.ApprovalPolicy = std::string(protocol::kApprovalPolicyOnWrite);
  if (!keyFor) keyFor = StaticKey("");
  // The resolver gets the model by reference and may alter it, so the client is built after this
  // and from the altered model.
  Result<std::string> key = keyFor(cfg.Model);
  if (!key.ok()) return key.error();
  auto client = buildClient(*key, cfg.Model);
  if (!client.ok()) return client.error();
  // Created once the model is known to work, so a refused start leaves no
  // directory behind.
  std::string_view workdir = str::TrimSpace(cfg.Workdir);
  if (!workdir.empty()) {
    if (Error e = fs::MkdirAll(workdir, 0755)) {
      return Error::Wrap(i18n::D("创建工作区失败："), e);
    }
  }

  std::shared_ptr<Session> s(new Session(std::move(id)));
  int64_t created = nowMillis();
  int64_t updated = nowMillis();
  {
    MutexLock g(s->mu);
    s->createdAt_ = created;
    s->updatedAt_ = updated;
    s->config_ = cfg;
    s->llm_ = *client;
  }
  s->keyFor_ = std::move(keyFor);
  // Options come before any tool is registered, since the registration reads what they set, such
  // as builtins_ and webSearch_.
  for (const auto& opt : options) {
    if (opt) opt(*s);
  }
  NORVEL_RETURN_IF_ERROR(s->registerBuiltins(cfg));
  // Needs both a handler and its name in the list. An empty list, which means all built-ins
  // elsewhere, does not bring it in.
  if (s->webSearch_ && contains(cfg.EnabledBuiltins, "web_search")) {
    tools::Tool t;
    t.Name = "web_search";
    t.Description = std::string(kWebSearchDescription);
    t.Schema = std::string(kWebSearchSchema);
    t.Effect = tools::kEffectRead;
    t.Handler = s->webSearch_;
    NORVEL_RETURN_IF_ERROR(s->registry_->Register(std::move(t)));
  }
  {
    MutexLock g(s->mu);
    s->title_ = std::string(str::TrimSpace(cfg.Title));
  }
  // Only the mounting is timed, apart from the tool families that follow.
  TimePoint mountStart = Clock::now();
  s->mountAllMCP(ctx, cfg.MCPServers);
  s->mountMS_ = sinceMillis(mountStart);
  // Pool references taken above must not outlive a failed construction.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
    s->releaseMCP();
    return e;
  };
  if (Error e = s->registerFamilies(ctx)) return fail(e);
  if (cfg.CodeMode) {
    if (Error e = s->enableCodeMode()) return fail(e);
  }
  s->loadSkills(cfg.SkillDirs);
  s->loadMemory(cfg);
  // After skills and memory, so that code mode leaves them directly callable.
  if (Error e = s->registerAskTool()) return fail(e);
  if (Error e = s->registerCollabTools()) return fail(e);
  if (Error e = s->registerThreadTools()) return fail(e);
  {
    MutexLock g(s->mu);
    llm::Message sys;
    sys.Role = std::string(llm::kRoleSystem);
    // Built last, once tools, skills and memory are in place, and pushed as the first message of
    // the history.
    sys.Content = s->buildSystemPrompt(s->config_);
    s->messages_.push_back(std::move(sys));
    s->rebuildAppliedLocked();
  }
  return s;
}

// The caller holds mu. The copy is what MountsMatch compares a refresh with, so a setting that is
// added to SessionRefresh has to be copied here too; otherwise it would be compared with its
// default value.
void Session::rebuildAppliedLocked() {
  const auto& c = config_;
  protocol::SessionRefresh a;
  a.EnabledBuiltins = c.EnabledBuiltins;
  a.MCPServers = c.MCPServers;
  a.SkillDirs = c.SkillDirs;
  a.MemoryFile = c.MemoryFile;
  a.EnableComputerUse = c.EnableComputerUse;
  a.EnableBrowser = c.EnableBrowser;
  a.EnableEmail = c.EnableEmail;
  a.MailboxAddress = c.MailboxAddress;
  a.EnableSchedule = c.EnableSchedule;
  a.EnableAppConfig = c.EnableAppConfig;
  a.EnableAttachments = c.EnableAttachments;
  a.Locale = c.Locale;
  a.DisableSandbox = c.DisableSandbox;
  a.CodeMode = c.CodeMode;
  a.ApprovalPolicy = c.ApprovalPolicy;
  a.Roles = c.Roles;
  a.ModelSeesImages = c.ModelSeesImages;
  applied_ = std::move(a);
}


// --- accessors ----------------------------------------------------------------------------

std::string Session::Title() {
  MutexLock g(mu);
  return title_;
}

std::string Session::Workspace() {
  MutexLock g(mu);
  return config_.Workdir;
}

protocol::ModelConfig Session::Model() {
  MutexLock g(mu);
  return config_.Model;
}

protocol::SessionStartParams Session::Config() {
  MutexLock g(mu);
  return config_;
}

std::vector<std::string> Session::Tools() { return registry_->Names(); }

std::map<std::string, std::string> Session::MCPStatus() {
  MutexLock g(mu);
  return mcpStatus_;
}

std::vector<protocol::MCPStartup> Session::MCPStartup() {
  std::vector<protocol::MCPStartup> out;
  for (const auto& d : mcpDials_) out.push_back(d.Startup);
  return out;
}

std::vector<MCPDial> Session::MCPDials() { return mcpDials_; }

std::vector<std::string> Session::Skills() {
  std::vector<std::string> out;
  for (const auto& sk : skills_) out.push_back(sk.Name);
  return out;
}

std::vector<std::string> Session::FoldedTools() {
  MutexLock g(mu);
  return folded_;
}

std::vector<std::string> Session::Grants() {
  MutexLock g(mu);
  return grants_;
}

int64_t Session::TurnCount() {
  MutexLock g(mu);
  return turnCount_;
}

std::string Session::Memory() {
  MutexLock g(mu);
  return memoryText();
}

std::vector<llm::Message> Session::Messages() {
  MutexLock g(mu);
  return messages_.copy();
}

std::vector<llm::HeldMessage> Session::heldMessages() {
  MutexLock g(mu);
  return messages_.held();
}

// Lends out one kept list so that a model call need not copy the whole history each time. While it
// is out, a second caller gets a copy of its own with *lent false and must not return it.
std::vector<llm::HeldMessage> Session::borrowHistory(bool* lent) {
  MutexLock g(mu);
  const std::vector<llm::HeldMessage>& now = messages_.held();
  *lent = !lent_.out;
  if (lent_.out) return now;
  // If the history has only grown since the list was last used, just the new tail is added: 10
  // held and 13 now means 3 are appended. After a rewrite the older entries may differ, so the
  // whole list is copied.
  if (lent_.valid && lent_.rewrites == messages_.rewrites() && lent_.held.size() <= now.size()) {
    lent_.held.insert(lent_.held.end(), now.begin() + static_cast<ptrdiff_t>(lent_.held.size()),
                      now.end());
  } else {
    lent_.held = now;
    lent_.rewrites = messages_.rewrites();
  }
  lent_.valid = true;
  lent_.out = true;
  return std::move(lent_.held);
}

// Takes the lent list back after a call. n is its length when it was lent, and replaced names the
// places where the request put copies of its own.
void Session::returnHistory(std::vector<llm::HeldMessage> held, size_t n,
                            const std::vector<size_t>& replaced) {
  MutexLock g(mu);
  lent_.out = false;
  // A history rewritten or shortened during the call no longer matches the list. It is thrown away
  // then, and the next loan copies afresh.
  lent_.valid = lent_.rewrites == messages_.rewrites() && n <= messages_.size() && n <= held.size();
  if (!lent_.valid) {
    lent_.held.clear();
    return;
  }
  // Removes what the request appended, such as a skill prompt sent as its own message.
  held.erase(held.begin() + static_cast<ptrdiff_t>(n), held.end());
  for (size_t at : replaced) {
    // Puts the session's message back in place of the request's copy, or the next request would
    // start from text with an old time in it. Places from n on were cut off above.
    if (at < n) held[at] = messages_.held()[at];
  }
  lent_.held = std::move(held);
}

std::string Session::LastAnswer() {
  MutexLock g(mu);
  // Goes back from the end and stops at the last message the user sees, so an answer to an earlier
  // question is not returned. Hidden notes do not stop it, blank answers are passed over, and with
  // no answer yet the result is empty.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->Role == llm::kRoleUser && !isHidden(*it)) break;
    if (it->Role == llm::kRoleAssistant && !str::TrimSpace(it->Content).empty()) return it->Content;
  }
  return "";
}

ThreadSnapshot Session::Snapshot() {
  // One lock for all fields, so title, activity and messages belong to the same moment.
  MutexLock g(mu);
  ThreadSnapshot snap;
  snap.ID = id_;
  snap.Title = title_;
  snap.Workdir = config_.Workdir;
  snap.UpdatedAt = store::Time::Millis(updatedAt_);
  snap.Active = static_cast<bool>(cancelTurn_);
  snap.ParentID = config_.ParentID;
  snap.Messages = messages_.copy();
  return snap;
}

bool Session::MountsMatch(const protocol::SessionRefresh& refresh) {
  MutexLock g(mu);
  // Both sides are copied because the lists are evened out before the comparison; applied_ itself
  // stays as it is.
  protocol::SessionRefresh r = refresh;
  protocol::SessionRefresh a = applied_;
  // An absent list keeps the one in force; two empty lists both offer every
  // built-in.
  if (!r.EnabledBuiltins) r.EnabledBuiltins = a.EnabledBuiltins;
  auto none = [](const std::optional<std::vector<std::string>>& l) { return !l || l->empty(); };
  // Makes absent and empty equal: a refresh with [] matches a session started without a list.
  // Against a session limited to some tools, [] still counts as a change.
  if (none(r.EnabledBuiltins) && none(a.EnabledBuiltins)) {
    r.EnabledBuiltins.reset();
    a.EnabledBuiltins.reset();
  }
  return r == a;
}

void Session::Grant(std::string_view path) {
  std::string p(str::TrimSpace(path));
  if (p.empty()) return;
  MutexLock g(mu);
  // Granting a path twice leaves one entry. Paths are compared as trimmed text, so two spellings
  // of one path are two entries.
  if (contains(grants_, p)) return;
  grants_.push_back(std::move(p));
}

// Only adds to the protected paths; blank ones and those already listed are skipped.
void Session::Guard(const std::vector<std::string>& paths) {
  MutexLock g(mu);
  for (const auto& raw : paths) {
    std::string p(str::TrimSpace(raw));
    if (p.empty() || contains(config_.ProtectedPaths, p)) continue;
    config_.ProtectedPaths.push_back(std::move(p));
  }
}

void Session::SetUsageSink(UsageSink sink) {
  MutexLock g(mu);
  usage_ = std::move(sink);
}

void Session::SetGoalStop(std::function<void()> stop) {
  MutexLock g(goalMu);
  goalStop_ = std::move(stop);
}

// The turn's cancel function also serves as the mark that a turn is running, here and in
// ActiveTurn and Snapshot.
bool Session::Busy() {
  MutexLock g(mu);
  return static_cast<bool>(cancelTurn_);
}

std::string Session::ActiveTurn() {
  MutexLock g(mu);
  return cancelTurn_ ? currentTurn_ : std::string();
}

// Hands out the current generation and whether wakes are allowed. InterruptTurn raises the number
// and stops wakes, so a wake reserved before an interrupt can be told from a later one.
std::pair<uint64_t, bool> Session::ReserveWake() {
  MutexLock g(mu);
  return {wakeGeneration_, !wakeStopped_};
}

// A follow-up lifts the stop left by an interrupt but keeps the generation.
uint64_t Session::ReserveFollowup() {
  MutexLock g(mu);
  wakeStopped_ = false;
  return wakeGeneration_;
}

// --- model client and configuration --------------------------------------------------------

Result<Session::Sampling> Session::samplingClient() {
  // Copies the model and client under mu, then resolves the key without it, as the lookup may be
  // slow. The copy is also what shows later whether the configuration changed meanwhile.
  protocol::ModelConfig before;
  std::shared_ptr<const llm::Client> earlier;
  {
    MutexLock g(mu);
    before = config_.Model;
    earlier = llm_;
  }
  protocol::ModelConfig model = before;
  // Gives key and client errors the form of a model error with status 400, so callers can examine
  // them like any other llm::Error.
  auto invalid = [](const Error& cause) {
    llm::Error e;
    e.Status = 400;
    e.Code = "invalid_configuration";
    e.Message = cause.Message();
    e.Err = cause;
    return e.ToError();
  };
  Result<std::string> key = keyFor_(model);
  if (!key.ok()) return invalid(key.error());
  auto client = buildClient(*key, model, earlier);
  if (!client.ok()) return invalid(client.error());
  {
    MutexLock g(mu);
    // If Configure stored another model during the lookup, that one stays and nothing is written
    // back. The caller still gets a client and model that belong together.
    if (config_.Model == before) {
      // The resolver changed the model, so the last token count no longer belongs to it.
      if (!(model == before)) lastInputTokens_ = 0;
      config_.Model = model;
      llm_ = *client;
    }
  }
  return Sampling{*client, model};
}

Error Session::Configure(protocol::ModelConfig model) {
  if (str::TrimSpace(model.Model).empty()) return i18n::E("模型名为空");
  {
    MutexLock g(mu);
    const protocol::ModelConfig& cur = config_.Model;
    // A request that names only a model keeps the current provider and address.
    if (model.ProviderID == 0 && str::TrimSpace(model.BaseURL).empty()) {
      model.ProviderID = cur.ProviderID;
      model.BaseURL = cur.BaseURL;
    }
    // Sending the same effort again does not undo an earlier explicit choice.
    if (model.ReasoningEffort == cur.ReasoningEffort && cur.ReasoningExplicit) {
      model.ReasoningExplicit = true;
    }
  }
  // The key lookup may reach the provider store: it runs without mu so
  // that steering, Busy and the turn's own reads never wait for it.
  Result<std::string> key = keyFor_(model);
  if (!key.ok()) return key.error();
  auto client = buildClient(*key, model);
  if (!client.ok()) return client.error();
  // Nothing has been changed up to here, so a failed lookup or client leaves the session with its
  // earlier model.
  MutexLock g(mu);
  llm_ = *client;
  config_.Model = std::move(model);
  lastInputTokens_ = 0;
  updatedAt_ = nowMillis();
  return Error();
}

Error Session::ConfigureReasoning(const Context& ctx, const std::string& effort) {
  static const std::set<std::string_view> kEfforts = {"",     "none",  "minimal", "low",  "medium",
                                                      "high", "xhigh", "max",     "ultra"};
  if (!kEfforts.count(effort)) return Error::New("unsupported reasoning effort: " + effort);
  auto sampling = samplingClient();
  if (!sampling.ok()) return sampling.error();
  // The list above only rules out unknown words; whether the current model takes this effort is
  // for its client to say.
  NORVEL_RETURN_IF_ERROR(sampling->client->ValidateReasoningEffort(effort));
  std::string oldEffort;
  bool oldExplicit = false;
  {
    MutexLock g(mu);
    oldEffort = config_.Model.ReasoningEffort;
    oldExplicit = config_.Model.ReasoningExplicit;
    config_.Model.ReasoningEffort = effort;
    config_.Model.ReasoningExplicit = true;
  }
  if (db_) {
    // Saved with mu released, after the new values are set, since Save writes the session's state.
    // On failure both values are put back, so memory does not claim what the database refused.
    if (Error e = Save(ctx, *db_)) {
      MutexLock g(mu);
      config_.Model.ReasoningEffort = oldEffort;
      config_.Model.ReasoningExplicit = oldExplicit;
      return e;
    }
  }
  return Error();
}

Error Session::ConfigureApproval(const Context& ctx, const std::string& policy) {
  if (policy != protocol::kApprovalPolicyAuto && policy != protocol::kApprovalPolicyAlways &&
      policy != protocol::kApprovalPolicyBypass) {
    return Error::New("invalid desktop approval policy");
  }
  // Held to the end, so a second policy change cannot come between this one's save and its
  // rollback.
  MutexLock p(policyMu);
  std::string old;
  {
    MutexLock g(mu);
    old = config_.ApprovalPolicy;
    config_.ApprovalPolicy = policy;
    // Changed together with the configuration, so a later refresh with this policy is not taken
    // for a difference by MountsMatch.
    applied_.ApprovalPolicy = policy;
  }
  if (db_) {
    if (Error e = Save(ctx, *db_)) {
      MutexLock g(mu);
      config_.ApprovalPolicy = old;
      applied_.ApprovalPolicy = old;
      return e;
    }
  }
  MutexLock g(mu);
  // Reached only after the policy was saved. Switching from auto to bypass leaves the running turn
  // at auto, while bypass to always takes effect at once.
  if (turnPolicy_) {
    // A running turn only becomes stricter, or leaves bypass for auto.
    if (policy == protocol::kApprovalPolicyAlways ||
        (*turnPolicy_ == protocol::kApprovalPolicyBypass &&
         policy == protocol::kApprovalPolicyAuto)) {
      *turnPolicy_ = policy;
    }
  }
  return Error();
}

Error Session::SetWorkspace(std::string_view raw) {
  std::string p(str::TrimSpace(raw));
  // An empty path clears the workspace. Any other has to be a directory already, since nothing is
  // created here as it is in New; the check comes before the lock, so a refused path changes
  // nothing.
  if (!p.empty()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      return Error::Wrap(i18n::D("工作区不可用："), fs::SysError("stat", p, errno));
    }
    if (!S_ISDIR(st.st_mode)) return i18n::E("工作区必须是一个目录：{path}", {"path", p});
  }
  MutexLock g(mu);
  config_.Workdir = p;
  rebuildAppliedLocked();
  // Loaded before the prompt is refreshed, so the new prompt can use the memory of the new
  // workspace.
  workspaceMemory_ = loadMemoryFile(workspaceMemoryPath(p), "工作区记忆");
  refreshSystemPromptLocked();
  updatedAt_ = nowMillis();
  return Error();
}

void Session::SetMediaRoles(const protocol::RoleModel& vision, const protocol::RoleModel& stt,
                            bool modelSeesImages) {
  MutexLock g(mu);
  // Equal settings return early and leave the system prompt untouched.
  if (config_.Roles.Vision == vision && config_.Roles.STT == stt &&
      config_.ModelSeesImages == modelSeesImages) {
    return;
  }
  config_.Roles.Vision = vision;
  config_.Roles.STT = stt;
  config_.ModelSeesImages = modelSeesImages;
  refreshSystemPromptLocked();
}

// --- usage ---------------------------------------------------------------------------------------

void Session::recordUsage(store::UsageEvent ev) {
  if (ev.Kind == store::kUsageModel) {
    // A model call that reports no tokens at all is noted as unknown usage instead of passing for
    // a free one.
    if (ev.Input == 0 && ev.Output == 0 && ev.Total == 0) unknownGoalUsage();
    // Takes the larger figure, as a provider may leave the total out: 100 in, 20 out and total 0
    // count as 120, while a total of 150 counts as 150.
    if (Error e = accountGoal(std::max(ev.Total, ev.Input + ev.Output))) {
      // A spent budget is an expected end and not a storage failure. Either kind of error cancels
      // the goal below.
      if (!IsGoalBudgetError(e)) setPersistenceErr(e);
      std::function<void()> cancel;
      {
        MutexLock g(goalMu);
        // Copied under goalMu and called outside it, because cancelling may run code that takes
        // the lock.
        cancel = goalCancel_;
      }
      if (cancel) cancel();
    }
  }
  UsageSink sink;
  {
    MutexLock g(mu);
    sink = usage_;
  }
  // Without a sink the event goes no further, but the goal has already been charged.
  if (!sink) return;
  ev.SessionID = id_;
  sink(std::move(ev));
}

void Session::recordModelUsage(const std::string& model, const llm::Usage& u, bool failed,
                               int64_t durationMS, const std::string& source) {
  store::UsageEvent ev;
  ev.Kind = std::string(store::kUsageModel);
  ev.Source = source;
  ev.Model = model;
  ev.Input = u.InputTokens;
  ev.Output = u.OutputTokens;
  ev.Total = u.TotalTokens;
  ev.Failed = failed;
  ev.DurationMS = durationMS;
  recordUsage(std::move(ev));
}

void Session::recordToolUsage(const std::string& name, std::string_view args, TimePoint start,
                              bool failed, const std::string& prefix) {
  store::UsageEvent ev;
  ev.Kind = std::string(store::kUsageTool);
  ev.Tool = name;
  ev.Source = store::ToolSource(name);
  // The prefix is joined with a colon: prefix p and source s are stored as p:s.
  if (!prefix.empty()) ev.Source = prefix + ":" + ev.Source;
  if (name == "load_skill") {
    struct Args {
      std::string name;
      NORVEL_JSON_FIELDS(json::Field("name", &Args::name));
    } a;
    // Keeps which skill was loaded. Arguments that cannot be parsed leave the detail empty, and
    // the event is still recorded.
    if (!json::Unmarshal(args, a)) ev.Detail = std::string(str::TrimSpace(a.name));
  }
  ev.Failed = failed;
  ev.DurationMS = sinceMillis(start);
  recordUsage(std::move(ev));
}

// --- interrupts and closing
// -----------------------------------------------------------------------

bool Session::InterruptTurn(const std::string& turnID) {
  // An empty id means whatever is running, and the result is true even if nothing is. A given id
  // has to be the running turn and not yet interrupted; otherwise false is returned and nothing
  // changes, so a late or repeated interrupt cannot hit the next turn.
  CancelFunc cancel;
  {
    MutexLock g(mu);
    if (!turnID.empty()) {
      if (!cancelTurn_ || currentTurn_ != turnID || interruptedTurn_ == turnID) return false;
    }
    // Done also when no turn runs, so wakes that were reserved earlier become outdated.
    wakeGeneration_++;
    wakeStopped_ = true;
    if (cancelTurn_) {
      cancel = cancelTurn_;
      interruptedTurn_ = currentTurn_;
    }
  }
  // Cancelling runs the context's callbacks; mu is not held for them.
  if (cancel) cancel();
  cancelCodeCells();
  return true;
}

namespace {

// Errors are ignored: closing goes on even if some files cannot be removed.
void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

void Session::CloseWithCleanup(const std::function<void(std::function<void()>)>& runner) {
  // The caller's runner may outlive its last reference to the session.
  closeScratch(runner, weak_from_this().lock());
}

void Session::closeScratch(const std::function<void(std::function<void()>)>& runner,
                           std::shared_ptr<Session> hold) {
  {
    MutexLock g(mu);
    closing_ = true;
  }
  // Turn, cells and shells are stopped before the directory is removed, as they may still be using
  // files in it.
  InterruptTurn("");
  closeCodeCells();
  shells_->Close();
  std::string dir;
  {
    MutexLock g(mu);
    // Set under the same lock that reads the path, so code checking the flag under mu sees both or
    // neither.
    scratchClosed_ = true;
    dir = scratchDir_;
  }
  if (!dir.empty()) {
    // If runMu is free, the directory goes at once. If it is held, work is still going on and
    // removal is left to the runner, whose task waits for the lock; Close thus never waits here.
    // Without a runner the directory stays.
    if (runMu.try_lock()) {
      removeTree(dir);
      runMu.unlock();
    } else if (runner) {
      // The task uses the session's runMu, so hold keeps the session alive until it is done. From
      // Close hold is null, and there the destructor joins the task instead.
      runner([this, hold = std::move(hold), dir] {
        MutexLock g(runMu);
        removeTree(dir);
      });
    }
  }
  releaseMCP();
}

void Session::Close() {
  // The destructor joins these, so they need not hold the session (and
  // must not: the last reference would then be dropped on the task itself).
  closeScratch(
      [this](std::function<void()> cleanup) {
        MutexLock g(closeMu);
        cleanups_.push_back(Spawn("session-cleanup", std::move(cleanup)));
      },
      nullptr);
}

// The codecs of the records of session.h and emitter.h.
NORVEL_JSON_CODEC_DEFINE(CompactionRecord);
NORVEL_JSON_CODEC_DEFINE(ContextStatus);
NORVEL_JSON_CODEC_DEFINE(AgentInfo);
NORVEL_JSON_CODEC_DEFINE(SpawnResult);
NORVEL_JSON_CODEC_DEFINE(ThreadSummary);

}  // namespace norvel::agent
