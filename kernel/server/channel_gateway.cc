// The gateway of channel messages into agent sessions: the conversation's
// binding, its channel session, one turn per message, and the emitter that
// turns the turn's notifications into channel events.
#include "server/channel_gateway.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "agent/session.h"
#include "appdb/store.h"
#include "base/ids.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "plugins/manifest.h"
#include "providers/store.h"
#include "searchengines/store.h"
#include "server/channel_media.h"
#include "store/store.h"

namespace norvel::server {

namespace {

std::string trimmed(std::string_view s) { return std::string(str::TrimSpace(s)); }

std::string policyOf(const std::optional<model::ChannelBinding>& b) {
  bool bypass = b && b->Allowed && b->ApprovalPolicy == protocol::kApprovalPolicyBypass;
  return std::string(bypass ? protocol::kApprovalPolicyBypass : protocol::kApprovalPolicyNever);
}

// The conversation's name for messages: its display name, else channel and key.
std::string conversationName(const model::ChannelBinding& b) {
  std::string name = trimmed(b.DisplayName);
  return name.empty() ? b.ChannelID + ":" + b.ExternalKey : name;
}

model::Time now() { return model::Time::Now(); }

}  // namespace

// --- the emitter ---------------------------------------------------------------------------

channelEmitter::channelEmitter(Server& server, plugins::Observe observe)
    : server_(server), observe_(std::move(observe)) {}

void channelEmitter::emit(const plugins::Event& ev) {
  if (!observe_) return;
  Error e = observe_(ev);
  if (e && !err_) err_ = e;
}

void channelEmitter::Notify(std::string_view method, const std::string& params) {
  MutexLock g(mu_);
  if (method == "item/started") {
    protocol::ItemNotification n;
    if (json::Unmarshal(params, n)) return;
    kinds_[n.Item.ID] = n.Item.Kind;
    if (n.Item.Kind != protocol::kItemKindNotice && n.Item.Kind != protocol::kItemKindUserMessage) {
      answered_ = false;
    }
  } else if (method == "item/delta") {
    protocol::ItemDeltaNotification n;
    if (json::Unmarshal(params, n)) return;
    auto k = kinds_.find(n.ItemID);
    if (k == kinds_.end() || k->second != protocol::kItemKindAgentMessage) return;
    plugins::Event ev;
    ev.Kind = std::string(plugins::kEventAssistantDelta);
    ev.Delta = n.Delta;
    emit(ev);
  } else if (method == "item/completed") {
    protocol::ItemNotification n;
    if (json::Unmarshal(params, n)) return;
    if (n.Item.Kind == protocol::kItemKindLLM) callFailed_ = n.Item.ToolFailed;
    if (n.Item.Kind != protocol::kItemKindAgentMessage) return;
    final_ = n.Item.Text;
    answered_ = !callFailed_ && !str::TrimSpace(final_).empty();
  } else if (method == "turn/completed") {
    protocol::TurnNotification n;
    if (json::Unmarshal(params, n)) return;
    plugins::Event ev;
    // A turn that fails after the model's last word (a script still
    // running is cancelled, say) has answered: the chat gets the answer.
    if (!n.Error.empty() && !answered_) {
      ev.Kind = std::string(plugins::kEventTurnFailed);
      ev.Error = n.Error;
    } else {
      ev.Kind = std::string(plugins::kEventTurnCompleted);
      ev.Output = final_;
    }
    emit(ev);
    server_.advanceQueue(n);
  }
}

Result<protocol::ApprovalResponse> channelEmitter::RequestApproval(const Context&,
                                                                   const protocol::ApprovalRequestParams&) {
  return i18n::E("通道会话无人值守，需要确认的操作不执行");
}

Result<protocol::BrowserResult> channelEmitter::RequestBrowser(const Context&, const protocol::BrowserRequestParams&) {
  return i18n::E("通道会话不能操作浏览器");
}

Result<protocol::ComputerResult> channelEmitter::RequestComputer(const Context&,
                                                                 const protocol::ComputerRequestParams&) {
  return i18n::E("通道会话不能操作屏幕");
}

Result<std::string> channelEmitter::RequestSchedule(const Context&, const protocol::ScheduleRequestParams&) {
  return i18n::E("通道会话不能管理定时任务");
}

Result<protocol::UserInputResponse> channelEmitter::RequestUserInput(const Context&,
                                                                     const protocol::UserInputRequestParams&) {
  return i18n::E("这个会话里没有人能点选项卡片；把问题直接写在回复里问对方");
}

void channelEmitter::Started() {
  plugins::Event ev;
  ev.Kind = std::string(plugins::kEventTurnStarted);
  MutexLock g(mu_);
  emit(ev);
}

Error channelEmitter::err() {
  MutexLock g(mu_);
  return err_;
}

// --- the server's channel options ----------------------------------------------------------

Result<std::map<std::string, protocol::MCPServerConfig>> Server::channelSearchServers(const Context& ctx) {
  std::map<std::string, protocol::MCPServerConfig> out;
  // The search server is the plugin host's own program; the app's kernel
  // runs inside another one.
  if (!search_ || options_.ModelsOnly) return out;
  NORVEL_ASSIGN_OR_RETURN(auto engine, search_->Active(ctx));
  if (!engine) return out;
  std::string self = options_.SelfExecutable;
  if (self.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Error::New("cannot find the program's own executable for web search");
    self.assign(buf, static_cast<size_t>(n));
  }
  protocol::MCPServerConfig c;
  c.Command = self;
  c.Args = {"mcp-search", "--app-db=" + options_.AppDB};
  c.Trusted = true;
  out["web_search"] = std::move(c);
  return out;
}

Result<protocol::SessionRefresh> Server::channelSessionRefresh(const Context& ctx, const std::string& id,
                                                               std::optional<protocol::SessionRefresh> given) {
  protocol::SessionRefresh r;
  if (given) {
    r = std::move(*given);
  } else if (auto open = session(id)) {
    NORVEL_ASSIGN_OR_RETURN(std::string cfg, json::Marshal(open->Config()));
    NORVEL_RETURN_IF_ERROR(json::Unmarshal(cfg, r));
  } else if (db_) {
    Result<store::Session> row = db_->Load(ctx, id);
    if (row.ok() && !row->Config.empty()) NORVEL_RETURN_IF_ERROR(json::Unmarshal(row->Config, r));
  }
  std::optional<model::ChannelBinding> binding;
  if (appDB_) {
    NORVEL_ASSIGN_OR_RETURN(binding, appDB_->GetChannelBindingByThread(ctx, id));
  }
  if (isChannelID(id)) {
    r.ApprovalPolicy = policyOf(binding);
    r.EnabledBuiltins = std::vector<std::string>();
    r.EnableEmail = r.EnableSchedule = r.EnableAppConfig = r.EnableAttachments = false;
    r.EnableComputerUse = r.EnableBrowser = false;
    r.SkillDirs.clear();
    r.MemoryFile.clear();
  }
  NORVEL_ASSIGN_OR_RETURN(r.MCPServers, channelSearchServers(ctx));
  return r;
}

void Server::advanceQueue(const protocol::TurnNotification& n) { turnEnded(n, /*reported=*/true); }

void Server::interruptChannelTurn(const Context& ctx, const protocol::ChannelBindingKey& key) {
  if (!appDB_) return;
  auto b = appDB_->GetChannelBinding(ctx, key.PluginUUID, key.ChannelID, key.ConnectionID, key.ExternalKey);
  if (!b.ok() || !*b || trimmed((*b)->ThreadUUID).empty()) return;
  if (auto open = session(trimmed((*b)->ThreadUUID))) open->Interrupt();
}

// --- the gateway ---------------------------------------------------------------------------

channelGateway::channelGateway(Server& server) : server_(server) {}

std::string channelGateway::sessionTitle(const model::ChannelBinding& b) {
  std::string base = conversationName(b);
  auto conns = server_.appDB()->ListChannelConnections(Context::Background(), b.PluginUUID);
  if (!conns.ok()) return base;
  for (const model::ChannelConnection& c : *conns) {
    if (c.UUID != b.ConnectionID) continue;
    std::string name = trimmed(c.Name);
    if (!name.empty() && !str::HasPrefix(base, name)) return name + " · " + base;
    return base;
  }
  return base;
}

bool channelGateway::modelSeesImages(int64_t providerID, std::string_view modelName) {
  providers::Store* ps = server_.providerStore();
  if (ps == nullptr || providerID == 0) return true;
  auto list = ps->List(Context::Background());
  if (!list.ok()) return true;
  std::string want = trimmed(modelName);
  for (const protocol::ProviderView& p : *list) {
    if (p.ID != providerID) continue;
    for (const std::string& mark : p.Models) {
      protocol::ParsedModel m = protocol::ParseModelMark(mark);
      if (m.Name != want) continue;
      return std::find(m.Roles.begin(), m.Roles.end(), protocol::kModelRoleVision) != m.Roles.end();
    }
  }
  return true;
}

void channelGateway::applyMedia(agent::Session& s, const model::ChannelBinding& b) {
  protocol::RoleModels roles = server_.channelRoles();
  s.SetMediaRoles(roles.Vision, roles.STT, modelSeesImages(b.ProviderID, b.ModelName));
}

PreparedInput channelGateway::prepareAttachments(const std::string& sessionID, const plugins::Inbound& in) {
  InboxEnv env;
  env.base = inboxBase(server_.options().AppDB);
  env.logf = [this](const std::string& line) { server_.logf("%s", line.c_str()); };
  return server::prepareAttachments(env, sessionID, in);
}

Result<std::shared_ptr<agent::Session>> channelGateway::sessionFor(const Context& ctx, model::ChannelBinding& b) {
  Server& s = server_;
  MutexLock titles(s.sessionTitleMu_);
  std::string id = trimmed(b.ThreadUUID);
  if (!id.empty()) {
    NORVEL_ASSIGN_OR_RETURN(protocol::SessionRefresh refresh, s.channelSessionRefresh(ctx, id, std::nullopt));
    if (auto open = s.session(id)) {
      if (open->Busy() || open->MountsMatch(refresh)) return open;
      if (s.db_) NORVEL_RETURN_IF_ERROR(open->Save(ctx, *s.db_));
      std::shared_ptr<agent::Session> detached;
      {
        MutexLock life(s.lifecycleMu_);
        MutexLock sub(s.submissionMu_);
        detached = s.dropSession(id);
      }
      if (detached) s.closeSession(detached);
    }
    Result<std::shared_ptr<agent::Session>> loaded = Error::New("no session store");
    if (s.db_) loaded = agent::Session::Load(ctx, *s.db_, id, s.keyResolver(), refresh, s.sessionOptions(id));
    if (loaded.ok()) {
      std::shared_ptr<agent::Session> sess = *loaded;
      s.guard(*sess);
      if (Error e = s.mountSession(sess)) {
        sess->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
        return e;
      }
      return sess;
    }
    s.logf("通道会话 %s 恢复失败，重建：%s", id.c_str(), loaded.error().Message().c_str());
  }

  NORVEL_ASSIGN_OR_RETURN(auto servers, s.channelSearchServers(ctx));
  std::string newID = ids::WithNanos("c_");
  protocol::SessionStartParams p;
  p.Model.ProviderID = b.ProviderID;
  p.Model.Model = b.ModelName;
  p.ProtectedPaths = s.options().ProtectedPaths;
  p.ApprovalPolicy = policyOf(b);
  p.MCPServers = std::move(servers);
  p.Title = sessionTitle(b);
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<agent::Session> sess,
                          agent::Session::New(ctx, newID, p, s.keyResolver(), s.sessionOptions(newID)));
  s.guard(*sess);
  if (Error e = s.mountSession(sess)) {
    sess->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
    return e;
  }
  if (s.db_) NORVEL_RETURN_IF_ERROR(sess->Save(ctx, *s.db_));
  b.ThreadUUID = newID;
  return sess;
}

Error channelGateway::Submit(const Context& ctx, const std::string& pluginUUID, const plugins::Inbound& in,
                             const plugins::Observe& observe) {
  // A stopped or deleted connection writes nothing more.
  if (ctx.Done()) return ctx.Err();
  appdb::ApplicationStore* db = server_.appDB();
  if (db == nullptr) return Error::New("application database is not open");
  std::string channelID = trimmed(in.ChannelID), conn = trimmed(in.ConnectionID);
  // The conversation's key is compared as the service wrote it: trimmed,
  // " boss " would reach boss's conversation.
  const std::string& key = in.ExternalKey;
  if (trimmed(pluginUUID).empty() || channelID.empty() || trimmed(key).empty()) {
    return i18n::E("入站消息缺少插件、通道或会话标识");
  }
  NORVEL_ASSIGN_OR_RETURN(auto found, db->GetChannelBinding(ctx, pluginUUID, channelID, conn, key));
  if (!found) {
    // Strangers' first messages cost a row each: a connection keeps a
    // bounded number of conversations nobody has looked at yet.
    NORVEL_ASSIGN_OR_RETURN(int64_t waiting, db->CountWaitingBindings(ctx, pluginUUID, conn));
    if (waiting >= kMaxWaitingBindings) {
      bool first;
      {
        MutexLock g(mu_);
        first = capLogged_.insert(pluginUUID + "/" + conn).second;
      }
      if (first) {
        server_.logf("通道连接 %s 的待放行会话已满 %lld 个，新会话不再记录", conn.c_str(),
                     static_cast<long long>(kMaxWaitingBindings));
      }
      return plugins::ErrNotAuthorized();
    }
    model::ChannelBinding b;
    b.PluginUUID = pluginUUID;
    b.ChannelID = channelID;
    b.ConnectionID = conn;
    b.ExternalKey = key;
    b.DisplayName = trimmed(in.DisplayName);
    b.Allowed = false;
    b.LastMessage = now();
    if (ctx.Done()) return ctx.Err();
    NORVEL_RETURN_IF_ERROR(db->SaveChannelBinding(ctx, b));
    return plugins::ErrNotAuthorized();
  }
  model::ChannelBinding b = std::move(*found);
  b.LastMessage = now();
  if (!b.Allowed) {
    if (ctx.Done()) return ctx.Err();
    NORVEL_RETURN_IF_ERROR(db->SaveChannelBinding(ctx, b));
    return plugins::ErrNotAuthorized();
  }
  if (b.ProviderID == 0 || str::TrimSpace(b.ModelName).empty()) {
    return i18n::E("会话「{name}」还没选模型", {"name", conversationName(b)});
  }
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<agent::Session> sess, sessionFor(ctx, b));
  if (ctx.Done()) return ctx.Err();
  NORVEL_RETURN_IF_ERROR(db->SaveChannelBinding(ctx, b));
  if (sess->Busy()) return i18n::E("上一条消息还在处理");
  // The model chosen for the conversation applies from its next message,
  // whatever the session was stored with.
  protocol::ModelConfig current = sess->Model();
  if (current.ProviderID != b.ProviderID || trimmed(current.Model) != trimmed(b.ModelName)) {
    protocol::ModelConfig want;
    want.ProviderID = b.ProviderID;
    want.Model = trimmed(b.ModelName);
    NORVEL_RETURN_IF_ERROR(sess->Configure(want));
  }
  // Only now is the media worth its download: the conversation is let
  // through and its session free.
  plugins::Inbound fetched;
  const plugins::Inbound* msg = &in;
  if (in.FetchMedia) {
    fetched = in;
    fetched.FetchMedia = nullptr;
    in.FetchMedia(ctx, fetched);
    if (ctx.Done()) return ctx.Err();
    msg = &fetched;
  }
  applyMedia(*sess, b);
  PreparedInput input = prepareAttachments(sess->ID(), *msg);
  if (str::TrimSpace(input.text).empty() && input.images.empty() && input.audioPaths.empty()) {
    return i18n::E("这条消息里没有能交给助手的内容");
  }
  std::string turnID = ids::WithNanos("t_");
  auto em = std::make_shared<channelEmitter>(server_, observe);
  em->Started();
  server_.runningTurns_++;
  // Nobody in a chat can stop a turn that goes on and on.
  sess->RunTurn(agent::UnwatchedTurn(ctx), turnID, input.text, input.images, input.audioPaths, em);
  if (server_.sessionStore() != nullptr) {
    if (Error e = sess->Save(Context::Background(), *server_.sessionStore())) {
      server_.logf("保存通道会话失败：%s", e.Message().c_str());
    }
  }
  // What the turn passed through goes back to the system, as after any turn.
  server_.runningTurns_--;
  server_.trimSoon();
  // A conversation withdrawn while its turn ran gets none of its answer.
  auto now = db->GetChannelBinding(Context::Background(), pluginUUID, channelID, conn, key);
  if (now.ok() && *now && !(*now)->Allowed) return plugins::ErrNotAuthorized();
  return em->err();
}

}  // namespace norvel::server
