// The sub-agent hub: spawning, messaging, listing and stopping sub-agents,
// their turns with the report to the parent, and the models a sub-agent may
// be given.
#include "server/collab.h"

#include <algorithm>
#include <functional>

#include "agent/session.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "llm/client.h"
#include "providers/store.h"
#include "server/host.h"
#include "server/server.h"

namespace norvel::server {

namespace {

// Depth counts from 0 at the root: a child is 1 and a grandchild is 2. Spawn refuses when the
// parent's depth plus one exceeds this, so a grandchild (2 + 1 = 3) cannot spawn.
constexpr int kMaxDepth = 2;
// The cap applies to one tree, not to the whole hub. Spawn counts nodes sharing a rootID that are
// preparing or running, leaving out the root. With six of them live, a seventh is refused.
constexpr int kMaxLive = 6;

// A root gets this status when it is first registered. A spawned child skips it and begins as
// preparing.
constexpr std::string_view kStatusIdle = "idle";
constexpr std::string_view kStatusPreparing = "preparing";
constexpr std::string_view kStatusRunning = "running";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusErrored = "errored";
constexpr std::string_view kStatusInterrupted = "interrupted";

// JSON line inside the notification that runTurn sends to the parent. The answer or error text
// follows outside it as plain text.
struct ReportBody {
  std::string AgentPath;
  std::string Status;
  NORVEL_JSON_FIELDS(json::Field("agent_path", &ReportBody::AgentPath),
                     json::Field("status", &ReportBody::Status));
};

// Mail must not be able to close its own envelope and speak as the
// receiver's input: the tag's opening bracket is written as an entity
// wherever the text names it.
std::string neutralizeMailTags(std::string_view text) {
  static constexpr std::string_view kTag = "agent_message";
  std::string out;
  out.reserve(text.size());
  // The match ignores ASCII case and covers both the opening and the closing form:
  // "</agent_message>" becomes "&lt;/agent_message>". Only the bracket is replaced, and the rest
  // of the tag is copied by later passes of the loop.
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '<') {
      size_t at = i + 1;
      if (at < text.size() && text[at] == '/') at++;
      // `at` never exceeds text.size(), because it moves past the slash only after a bounds check.
      // The unsigned subtraction therefore cannot wrap when '<' is the last character.
      if (text.size() - at >= kTag.size() && str::EqualFoldASCII(text.substr(at, kTag.size()), kTag)) {
        out += "&lt;";
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

collabHub::collabHub(Server& s) : server_(s), ctx_(Context::Background()) {}

// Affects only what is derived afterwards: a child already being prepared keeps the context that
// Spawn took from the earlier ctx_.
void collabHub::setContext(const Context& ctx) {
  MutexLock g(mu_);
  ctx_ = ctx;
}

Context collabHub::context() {
  MutexLock g(mu_);
  return ctx_;
}

// Registers an unknown session on first use as the root of its own tree, with itself as rootID.
// Children are inserted by Spawn with their own path and parent, so they are found here and do not
// become roots. The result is a copy, and later status changes do not show in it.
collabHub::collabNode collabHub::node(agent::Session& s) {
  const std::string& sessionID = s.ID();
  MutexLock g(mu_);
  auto it = nodes_.find(sessionID);
  if (it != nodes_.end()) return it->second;
  collabNode n;
  n.sessionID = sessionID;
  n.session = s.weak_from_this();
  n.path = "/root";
  n.rootID = sessionID;
  n.status = std::string(kStatusIdle);
  nodes_.emplace(sessionID, n);
  return n;
}

// Turns a name into a path and looks it up within the caller's tree only. For a caller at
// "/root/a", "b" and "b/" both mean "/root/a/b", while "/root/b" is taken as it stands. Two trees
// may hold equal paths, which is why rootID must match as well.
Result<collabHub::collabNode> collabHub::resolve(const collabNode& caller, const std::string& target) {
  std::string_view t = target;
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  t = str::TrimSpace(t);
  if (t.empty()) return i18n::E("target 不能为空：要给出 agent 的名字");
  std::string path = t.front() == '/' ? std::string(t) : caller.path + "/" + std::string(t);
  MutexLock g(mu_);
  for (const auto& [id, n] : nodes_) {
    if (n.rootID == caller.rootID && n.path == path) return n;
  }
  return i18n::E("没有叫 {path} 的 agent（用 list_agents 看看有哪些）", {"path", path});
}

// A busy session counts as running whatever the node records. Otherwise the current record wins
// over the passed copy, whose status is used only if the node has been forgotten. This takes mu_
// itself, so callers must not hold it.
std::string collabHub::statusOf(const collabNode& n) {
  std::shared_ptr<agent::Session> s = server_.session(n.sessionID);
  if (s && s->Busy()) return std::string(kStatusRunning);
  MutexLock g(mu_);
  auto it = nodes_.find(n.sessionID);
  return it == nodes_.end() ? n.status : it->second.status;
}

// Does nothing for a node that was forgotten, so a turn ending late cannot bring its node back.
void collabHub::setStatus(const std::string& sessionID, const std::string& status) {
  MutexLock g(mu_);
  auto it = nodes_.find(sessionID);
  if (it != nodes_.end()) it->second.status = status;
}

// Returns an empty string for a session the hub does not know. The node is copied out first
// because statusOf takes the lock again.
std::string collabHub::sessionStatus(const std::string& sessionID) {
  collabNode n;
  {
    MutexLock g(mu_);
    auto it = nodes_.find(sessionID);
    if (it == nodes_.end()) return "";
    n = it->second;
  }
  return statusOf(n);
}

// Cancelling before the erase matters: the node holds the cancel function, and a Spawn still
// building this child learns of the removal through its context. Descendants keep their nodes.
void collabHub::forget(const std::string& sessionID) {
  MutexLock g(mu_);
  auto it = nodes_.find(sessionID);
  if (it == nodes_.end()) return;
  if (it->second.cancelPrepare) it->second.cancelPrepare();
  nodes_.erase(it);
}

// The caller must hold mu_. An id is added after its own descendants, so for root → a → b the
// result is b, a. The session itself is not included.
void collabHub::descendantsLocked(const std::string& sessionID, std::vector<std::string>& out) {
  for (const auto& [id, n] : nodes_) {
    if (n.parentID != sessionID || id == sessionID) continue;
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    descendantsLocked(id, out);
    out.push_back(id);
  }
}

std::vector<std::string> collabHub::descendants(const std::string& sessionID) {
  std::vector<std::string> out;
  MutexLock g(mu_);
  descendantsLocked(sessionID, out);
  return out;
}

// Stops everything below the session but not the session itself. Sessions are gathered as shared
// pointers under the lock and interrupted after it is released, so they stay alive meanwhile and
// InterruptTurn runs without mu_ held.
void collabHub::InterruptTree(const std::string& sessionID) {
  std::vector<std::shared_ptr<agent::Session>> sessions;
  {
    MutexLock g(mu_);
    std::vector<std::string> ids;
    descendantsLocked(sessionID, ids);
    for (const auto& id : ids) {
      collabNode& n = nodes_[id];
      if (n.status == kStatusPreparing && n.cancelPrepare) n.cancelPrepare();
      // The node's own pointer is used rather than a server lookup, which also reaches a child
      // that Spawn has built but not yet admitted.
      if (auto s = n.session.lock()) sessions.push_back(std::move(s));
    }
  }
  // A session already closed is interrupted for good; this is a no-op then.
  for (const auto& s : sessions) s->InterruptTurn("");
}

// --- spawning ---------------------------------------------------------------------------------

Result<agent::SpawnResult> collabHub::Spawn(const Context& ctx, agent::Session& caller,
                                            const agent::SpawnRequest& req) {
  // Names make paths: an empty one, a "/" or a line break would pose as
  // another agent or break the report.
  NORVEL_RETURN_IF_ERROR(agent::CheckTaskName(req.TaskName));
  collabNode parent = node(caller);
  if (parent.depth + 1 > kMaxDepth) {
    return i18n::E("子 agent 最多嵌套 {depth} 层；这件事自己做，或者交回给开你的 agent",
                   {"depth", kMaxDepth});
  }
  std::string path = parent.path + "/" + req.TaskName;
  std::string id;
  Context prepareCtx;
  {
    // The name check, the live count and the insertion share one lock section. Split apart, two
    // concurrent spawns could both take the same path or both pass the cap.
    MutexLock g(mu_);
    int live = 0;
    for (const auto& [nid, n] : nodes_) {
      if (n.rootID != parent.rootID) continue;
      if (n.path == path) {
        return i18n::E("已经有叫 {path} 的 agent 了：换个 task_name，或者用 followup_task 给它派新活",
                       {"path", path});
      }
      // This reads the recorded status, not statusOf, which would take mu_ again. Finished, failed
      // and interrupted children free their slot but keep their path.
      if (n.depth > 0 && (n.status == kStatusRunning || n.status == kStatusPreparing)) live++;
    }
    if (live >= kMaxLive) {
      return i18n::E("同时在跑的子 agent 已经有 {count} 个了，先等一些做完（wait_agent）",
                     {"count", live});
    }
    id = ids::WithNanos("s_");
    // Cancelling ctx_ also cancels the preparation, while cancelPrepare stops this child alone.
    auto [pctx, cancel] = WithCancel(ctx_);
    prepareCtx = pctx;
    collabNode n;
    n.sessionID = id;
    n.path = path;
    n.parentID = caller.ID();
    n.rootID = parent.rootID;
    n.depth = parent.depth + 1;
    n.status = std::string(kStatusPreparing);
    n.prepareCtx = pctx;
    n.cancelPrepare = cancel;
    nodes_.emplace(id, std::move(n));
  }
  // From here a failure leaves neither a node nor an open session.
  auto fail = [&](Error e) -> Result<agent::SpawnResult> {
    forget(id);
    return e;
  };

  protocol::SessionStartParams cfg = caller.Config();
  if (req.Model) {
    if (isChannelID(caller.ID())) return fail(Error::New("channel agents cannot override the configured model service"));
    Result<std::vector<protocol::ModelConfig>> choices = server_.childModelChoices(ctx);
    if (!choices.ok()) return fail(choices.error());
    auto it = std::find_if(choices->begin(), choices->end(), [&](const protocol::ModelConfig& m) {
      return m.ProviderID == req.Model->ProviderID && m.Model == req.Model->Model;
    });
    if (it == choices->end()) return fail(Error::New("child model must be an enabled, configured, tool-capable model"));
    // The whole entry comes from the server's own list; the request supplies only the provider and
    // model names used to find it. The image flag has to follow the new model, or it would still
    // describe the caller's.
    cfg.Model = *it;
    cfg.ModelSeesImages = it->Capabilities.Vision == "supported";
  }
  // This comes after the model override so that the effort is checked against the model the child
  // will really use.
  if (req.ReasoningEffort) {
    protocol::ModelConfig m = cfg.Model;
    Result<std::string> key = server_.keyFor(m);
    if (!key.ok()) return fail(key.error());
    Result<llm::Client> client = llm::ForModel(*key, m);
    if (!client.ok()) return fail(client.error());
    if (Error e = client->ValidateReasoningEffort(*req.ReasoningEffort)) return fail(e);
    m.ReasoningEffort = *req.ReasoningEffort;
    m.ReasoningExplicit = true;
    cfg.Model = std::move(m);
  }
  cfg.Title = "↳ " + req.TaskName;
  cfg.ParentID = caller.ID();
  cfg.AgentPath = path;

  // Built without holding mu_, so other hub calls can go on, including those that cancel this
  // preparation.
  auto built = agent::Session::New(prepareCtx, id, cfg, server_.keyResolver(), server_.sessionOptions(id));
  if (!built.ok()) return fail(i18n::E("开子 agent 失败：{error}", {"error", built.error()}));
  std::shared_ptr<agent::Session> child = *built;
  {
    MutexLock g(mu_);
    // The node may have been forgotten during the build, so it is looked up again and not
    // recreated.
    if (auto it = nodes_.find(id); it != nodes_.end()) it->second.session = child;
  }
  if (prepareHook_) prepareHook_(id);
  auto closeNow = [&] { child->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); }); };
  // An interrupt or forget during the build shows up here. The child is closed with its cleanup
  // run inline, before the failure is returned.
  if (prepareCtx.Done()) {
    closeNow();
    return fail(prepareCtx.Err());
  }
  child->ForkFrom(caller, req.ForkTurns);
  // This reservation passes through startTurn to RunReservedTurn, tying the child's first turn to
  // it.
  uint64_t generation = child->ReserveFollowup();
  if (Error e = server_.admitChild(child, prepareCtx)) return fail(e);

  std::string first = str::Sprintf(
      "(This task was assigned to you by %s. You are a sub-agent; your canonical name is %s. When "
      "you finish, your final answer is delivered to it automatically; to report progress or ask "
      "questions along the way, use send_message to %s.)\n\n%s",
      parent.path.c_str(), path.c_str(), parent.path.c_str(), req.Message.c_str());
  // The same status goes to both sides: into the child's first message and back to the caller in
  // the result.
  std::map<std::string, std::string> mcp = child->MCPStatus();
  if (!mcp.empty()) {
    first += "\n\nEnvironment preparation results (some tools may be unavailable):\n";
    first += json::Marshal(mcp).value_or("{}");
  }
  startTurn(child, id, first, generation);
  agent::SpawnResult r;
  r.TaskName = path;
  r.Nickname = req.TaskName;
  r.MCPStatus = std::move(mcp);
  return r;
}

// --- turns ------------------------------------------------------------------------------------

void collabHub::startTurn(std::shared_ptr<agent::Session> s, const std::string& nodeID,
                          const std::string& text, std::optional<uint64_t> generation) {
  // Everything is captured by value because the task can outlive the caller's strings. The shared
  // pointer keeps the session alive until the turn ends.
  server_.spawn("subagent-turn", [this, s = std::move(s), nodeID, text, generation] {
    runTurn(s, nodeID, text, generation);
  });
}

void collabHub::runTurn(std::shared_ptr<agent::Session> s, const std::string& nodeID,
                        const std::string& text, std::optional<uint64_t> generation) {
  Context ctx;
  {
    MutexLock g(mu_);
    ctx = ctx_;
    auto it = nodes_.find(nodeID);
    // A child's first turn starts while its node is still preparing, so it runs under the context
    // that cancelPrepare controls. Later turns find another status and use ctx_.
    if (it != nodes_.end() && it->second.status == kStatusPreparing && it->second.prepareCtx) {
      ctx = *it->second.prepareCtx;
    }
  }
  std::string turnID = ids::WithNanos("t_");
  // Running is recorded through the watcher, not before the call, so the node stays preparing and
  // cancellable until then.
  auto watcher = std::make_shared<turnWatcher>(server_, s->ID(), [this, nodeID] {
    setStatus(nodeID, std::string(kStatusRunning));
  });
  if (generation) {
    s->RunReservedTurn(ctx, turnID, text, watcher, *generation);
  } else {
    s->RunTurn(ctx, turnID, text, {}, {}, watcher);
  }
  if (!watcher->started()) {
    if (!s->ReserveWake().second) setStatus(nodeID, std::string(kStatusInterrupted));
    return;
  }
  if (store::Store* db = server_.sessionStore()) {
    // A fresh context is used so that cancelling the turn does not also stop the save. A failed
    // save is logged and the report still goes out.
    if (Error e = s->Save(Context::Background(), *db)) {
      server_.logf("保存会话失败：%s", e.Message().c_str());
    }
  }
  std::string err = watcher->lastError();
  std::string outcome;
  // The error arrives as translated text, so it is compared with both language versions. No error
  // at all means completed.
  if (err == i18n::T("zh-CN", "已中断") || err == i18n::T("en", "已中断")) {
    outcome = std::string(kStatusInterrupted);
  } else if (err.empty()) {
    outcome = std::string(kStatusCompleted);
  } else {
    outcome = std::string(kStatusErrored);
  }
  // Recorded before the report is delivered, so a parent reacting to it can already read the
  // outcome.
  setStatus(nodeID, outcome);

  collabNode n;
  {
    MutexLock g(mu_);
    auto it = nodes_.find(nodeID);
    // A node forgotten during the turn sends no report. A root stops just below, since it has no
    // parent.
    if (it == nodes_.end()) return;
    n = it->second;
  }
  if (n.parentID.empty()) return;
  std::shared_ptr<agent::Session> parent = server_.session(n.parentID);
  if (!parent) return;
  std::string report = "<subagent_notification>\n" +
                       json::Marshal(ReportBody{n.path, outcome}).value_or("{}") +
                       "\n</subagent_notification>";
  std::string notice;
  if (outcome == kStatusCompleted) {
    std::string answer(str::TrimSpace(s->LastAnswer()));
    if (answer.empty()) answer = "(It finished its turn without giving a text answer.)";
    report += str::Sprintf("\nFinal answer from %s:\n%s", n.path.c_str(), answer.c_str());
    notice = i18n::D("✅ 子 agent {path} 做完了", {"path", n.path});
  } else if (outcome == kStatusErrored) {
    report += "\nError: " + err;
    notice = i18n::D("⚠️ 子 agent {path} 出错了", {"path", n.path});
  } else {
    notice = i18n::D("⏹ 子 agent {path} 被打断了", {"path", n.path});
  }
  bool taken = parent->DeliverAgentMail(n.path, report, notice);
  // Mail that was not taken needs a new parent turn to be read, but an interrupted child does not
  // wake its parent.
  if (taken || outcome == kStatusInterrupted) return;
  auto [wake, allowed] = parent->ReserveWake();
  // The text is empty because the report has already been delivered as mail. The parent may itself
  // be a sub-agent, whose turn then reports one level up in the same way.
  if (allowed) startTurn(parent, n.parentID, "", wake);
}

// --- messages, lists and interrupts -------------------------------------------------------------

Error collabHub::Send(const Context&, agent::Session& caller, const std::string& target,
                      const std::string& message, bool followup) {
  collabNode from = node(caller);
  NORVEL_ASSIGN_OR_RETURN(collabNode to, resolve(from, target));
  if (to.sessionID == from.sessionID) return i18n::E("不能给自己发消息");
  if (followup && to.depth == 0) return i18n::E("followup_task 只能发给子 agent；给根 agent 用 send_message");
  std::shared_ptr<agent::Session> s = server_.session(to.sessionID);
  if (!s) return i18n::E("{path} 已经不在了", {"path", to.path});
  std::string mail = "<agent_message from=" + str::Quote(from.path) + ">\n" +
                     neutralizeMailTags(message) + "\n</agent_message>";
  std::string notice = followup ? i18n::D("📨 {path} 派来新任务", {"path", from.path})
                                : i18n::D("📨 收到 {path} 的消息", {"path", from.path});
  std::optional<uint64_t> generation;
  // Reserved before the mail is delivered, and the same generation is handed to the turn started
  // below.
  if (followup) generation = s->ReserveFollowup();
  s->DeliverAgentMail(from.path, mail, notice);
  if (followup) startTurn(s, to.sessionID, "", generation);
  return Error();
}

Result<std::vector<agent::AgentInfo>> collabHub::List(agent::Session& caller, const std::string& pathPrefix) {
  collabNode self = node(caller);
  std::string prefix = pathPrefix;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::vector<collabNode> picked;
  {
    MutexLock g(mu_);
    for (const auto& [id, n] : nodes_) {
      if (n.rootID != self.rootID) continue;
      // Adding the slash keeps the match on whole names: "/root/a" selects itself and "/root/a/b"
      // but not "/root/ab". An empty prefix selects the whole tree, including the root.
      if (prefix.empty() || n.path == prefix || str::HasPrefix(n.path, prefix + "/")) picked.push_back(n);
    }
  }
  std::sort(picked.begin(), picked.end(),
            [](const collabNode& a, const collabNode& b) { return a.path < b.path; });
  std::vector<agent::AgentInfo> out;
  // Statuses are read after the lock block because statusOf locks mu_ for each node.
  for (const auto& n : picked) out.push_back({n.path, statusOf(n)});
  return out;
}

Result<std::string> collabHub::Interrupt(agent::Session& caller, const std::string& target) {
  collabNode from = node(caller);
  NORVEL_ASSIGN_OR_RETURN(collabNode to, resolve(from, target));
  // Read before anything is cancelled, since the caller is told what the agent was doing until
  // now.
  std::string previous = statusOf(to);
  {
    MutexLock g(mu_);
    auto it = nodes_.find(to.sessionID);
    // `to` is a copy, so the live node is checked again under the lock. Unlike InterruptTree, this
    // touches only the named agent and leaves its descendants running.
    if (it != nodes_.end() && it->second.status == kStatusPreparing && it->second.cancelPrepare) {
      it->second.cancelPrepare();
    }
  }
  if (auto s = server_.session(to.sessionID)) s->InterruptTurn("");
  return previous;
}

// --- models for sub-agents ------------------------------------------------------------------------

Result<std::vector<protocol::ModelConfig>> Server::childModelChoices(const Context& ctx) {
  std::vector<protocol::ModelConfig> out;
  if (!providers_) return out;
  NORVEL_ASSIGN_OR_RETURN(std::vector<protocol::ProviderView> views, providers_->List(ctx));
  for (const auto& v : views) {
    if (!v.Available()) continue;
    for (const auto& mark : v.Models) {
      protocol::ParsedModel pm = protocol::ParseModelMark(mark);
      if (str::TrimSpace(pm.Name).empty()) continue;
      protocol::ModelRouteView route;
      // A model without a route entry keeps a default route and is judged on that.
      if (auto r = v.ModelRoutes.find(pm.Name); r != v.ModelRoutes.end()) route = r->second;
      if (route.Capabilities.Tools == "unsupported") continue;
      // A model with roles must either be marked as supporting tools or carry the vision role. One
      // without roles passes unless tools are marked unsupported, so an unknown tool capability is
      // accepted there.
      if (!pm.Roles.empty()) {
        bool vision = std::find(pm.Roles.begin(), pm.Roles.end(), protocol::kModelRoleVision) != pm.Roles.end();
        if (route.Capabilities.Tools != "supported" && !vision) continue;
      }
      protocol::ModelConfig m;
      m.ProviderID = v.ID;
      m.Model = pm.Name;
      m.ContextWindow = pm.Context;
      m.APIProtocol = route.APIProtocol;
      m.Capabilities = route.Capabilities;
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace norvel::server
