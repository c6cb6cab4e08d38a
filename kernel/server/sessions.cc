// The session service: the table of open sessions and the session methods.
#include <chrono>
#include <set>

#include "agent/session.h"
#include "appdb/appdb.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "mcpclient/oauth.h"
#include "server/mobile_mcp.h"
#include "providers/requests.h"
#include "server/channel_media.h"
#include "server/collab.h"
#include "server/host.h"
#include "server/mobile_mail.h"
#include "server/plugin_methods.h"
#include "server/server.h"
#include "store/store.h"

namespace norvel::server {

namespace {

int64_t millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Copies the session's MCP dial records into the form describeDials takes for the start and resume
// log lines, with each duration turned into a plain nanosecond count.
std::vector<Dial> dialsOf(agent::Session& s) {
  std::vector<Dial> out;
  for (const auto& d : s.MCPDials()) {
    out.push_back({d.Name, std::chrono::duration_cast<std::chrono::nanoseconds>(d.Took).count(), d.Failed});
  }
  return out;
}

struct SessionsResult {
  std::vector<store::Summary> Sessions;
  NORVEL_JSON_FIELDS(json::Field("sessions", &SessionsResult::Sessions));
};

struct IDsResult {
  std::vector<std::string> IDs;
};
struct DeletedResult {
  std::vector<std::string> Deleted;
  NORVEL_JSON_FIELDS(json::Field("deleted", &DeletedResult::Deleted));
};
struct ArchivedResult {
  std::vector<std::string> Sessions;
  NORVEL_JSON_FIELDS(json::Field("sessions", &ArchivedResult::Sessions));
};
struct RenameResult {
  std::string SessionID;
  std::string Title;
  NORVEL_JSON_FIELDS(json::Field("sessionId", &RenameResult::SessionID),
                     json::Field("title", &RenameResult::Title));
};
struct ConfigureResult {
  protocol::ModelConfig Model;
  NORVEL_JSON_FIELDS(json::Field("model", &ConfigureResult::Model));
};

Error storeMissing() { return WithCode(kCodeInternal, "session store is not open"); }

}  // namespace

// --- table operations ---

std::shared_ptr<agent::Session> Server::session(std::string_view id) {
  // The shared_ptr is copied out under the lock, so a caller can go on using the session after
  // another thread has taken it out of the table. An unknown id gives null.
  MutexLock g(sessMu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

// Makes the session's mutex on first use and hands out the same one afterwards. It is shared so
// that a holder keeps it alive when takeSession erases the map entry.
std::shared_ptr<Mutex> Server::submissionLock(std::string_view sessionID) {
  MutexLock g(sessMu_);
  auto it = submissionLocks_.find(sessionID);
  if (it == submissionLocks_.end()) {
    it = submissionLocks_
             .emplace(std::string(sessionID), std::make_shared<Mutex>(kRankSessionSubmission, "sessionSubmissionMu"))
             .first;
  }
  return it->second;
}

// Puts the session in the table, replacing an entry with the same id. The flag is read under the
// lock closeSessions sets it under, so nothing can enter the table after it has been emptied; on
// an error the caller still has to close the session.
Error Server::mountSession(std::shared_ptr<agent::Session> s) {
  MutexLock g(sessMu_);
  if (sessionsGone_) return Error::New("runtime is closing");
  // std::move is only a cast here: s is emptied inside the assignment, after s->ID() has already
  // supplied the key.
  sessions_[s->ID()] = std::move(s);
  return Error();
}

// Closes the session and hands its cleanup to sessionCleanup_, the group closeSessions waits for
// at shutdown. Sessions that were never admitted are closed with an inline cleanup instead.
void Server::closeSession(const std::shared_ptr<agent::Session>& s) {
  s->CloseWithCleanup([this](std::function<void()> cleanup) {
    sessionCleanup_.Spawn("session-cleanup", std::move(cleanup));
  });
}

// Removes the session and its submission lock in one step under sessMu_ and passes the session to
// the caller, who must close it. Null means it was not open, and then nothing else is touched. The
// timeline is forgotten after sessMu_ is released.
std::shared_ptr<agent::Session> Server::takeSession(std::string_view id) {
  std::shared_ptr<agent::Session> s;
  {
    MutexLock g(sessMu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return nullptr;
    s = std::move(it->second);
    sessions_.erase(it);
    auto l = submissionLocks_.find(id);
    if (l != submissionLocks_.end()) submissionLocks_.erase(l);
  }
  // A turn cut short by the close may never report its completion.
  forgetTimeline(s->ID());
  return s;
}

// Takes the session out of the table and closes it; an id that is not open is ignored. Unlike
// dropSession it leaves the turn maps alone, which suits a session that has just been admitted.
void Server::retireSession(std::string_view id) {
  if (auto s = takeSession(id)) closeSession(s);
}

// Call with submissionMu_ held, as unload and resume do. It cancels the running turn, clears the
// turn records even when the session is not in the table, and returns the session unclosed so that
// the caller can close it after letting go of the lock.
std::shared_ptr<agent::Session> Server::dropSession(std::string_view id) {
  std::string key(id);
  auto c = turnCancels_.find(key);
  if (c != turnCancels_.end()) {
    c->second();
    turnCancels_.erase(c);
  }
  activeTurns_.erase(key);
  reportedTurns_.erase(key);
  queuedTurns_.erase(key);
  return takeSession(id);
}

// Takes a session out of service for deleteTree and archiveTree. The hub forgets the id even when
// no session was open under it.
void Server::unload(std::string_view id, bool deleted) {
  std::shared_ptr<agent::Session> s;
  {
    MutexLock sub(submissionMu_);
    s = dropSession(id);
  }
  if (s) {
    // Marked before the close starts, so the session already knows it is deleted while it shuts
    // down.
    if (deleted) s->MarkDeleted();
    // Closed with no service lock but lifecycleMu held: the close only tries
    // the session's run lock.
    closeSession(s);
  }
  collab_->forget(std::string(id));
}

// Builds the options for both a new and a resumed session, so the two are set up alike. A channel
// id returns early and gets none of the later options: collaboration, threads, MCP sign-in, child
// models, web search or mailboxes.
std::vector<agent::Option> Server::sessionOptions(std::string_view id) {
  std::vector<agent::Option> opts;
  opts.push_back(agent::WithSkillLogger(options_.SkillLogger));
  opts.push_back(agent::WithScratchRoot(options_.ScratchRoot));
  opts.push_back(agent::WithMCPPool(mcpPool_));
  // The clock is passed on only when its Now function is set.
  if (options_.GoalClock.Now) opts.push_back(agent::WithGoalClock(options_.GoalClock));
  // The mobile interface refuses every question, so the tool would only fail.
  if (options_.ModelsOnly && options_.Mobile) opts.push_back(agent::WithoutAskUser());
  if (isChannelID(id)) {
    // Nobody watches a channel session: no file, command or Office tool,
    // and the audio that came with its messages is read from its own inbox.
    opts.push_back(agent::WithoutBuiltins());
    std::string base = inboxBase(options_.AppDB);
    if (!base.empty()) opts.push_back(agent::WithAudioInbox(inboxFolder(base, id)));
    return opts;
  }
  opts.push_back(agent::WithCollaboration(collab_));
  opts.push_back(agent::WithThreads(threads_));
  if (oauth_) {
    // The token callback holds a weak reference, so a session does not keep the OAuth manager
    // alive. Once the manager is gone, a token request gets an error instead.
    std::weak_ptr<mcpclient::OAuthManager> om = oauth_;
    opts.push_back(agent::WithMCPAuth(
        [om](const Context& ctx, const std::string& url, const std::string& rejected) -> Result<std::string> {
          auto m = om.lock();
          if (!m) return Error::New("MCP OAuth manager closed");
          return m->Token(ctx, url, rejected);
        }));
  }
  // This callback captures the server by plain pointer, so it must not be called after the server
  // is gone.
  opts.push_back(agent::WithChildModels(
      [this](const Context& ctx) { return childModelChoices(ctx); }));
  if (search_) opts.push_back(agent::WithWebSearch(providers::WebSearchHandler(search_.get())));
  if (options_.Mobile && appDB_) opts.push_back(agent::WithMailbox(mobileMailbox(appDB_)));
  if (plugins_) opts.push_back(agent::WithMailbox(pluginMailbox(plugins_)));
  if (options_.Mobile && appDB_) opts.push_back(agent::WithMobileMCPResolver(mobileMCPResolver(appDB_)));
  return opts;
}

agent::KeyResolver Server::keyResolver() {
  return [this](protocol::ModelConfig& m) { return keyFor(m); };
}

// Prepares a session before it can be found in the table: hands it the paths to guard and connects
// it to the store. Both admit and resume call it before mountSession, so no request reaches a
// session without these.
void Server::guard(agent::Session& s) {
  std::vector<std::string> paths;
  std::string db(str::TrimSpace(options_.AppDB));
  if (!db.empty()) {
    // Covers the files SQLite keeps beside its database too. For "/d/app.db" the list starts with
    // "/d/app.db", "/d/app.db-wal", "/d/app.db-shm" and "/d/app.db-journal", followed by the key
    // and recovery files.
    paths = {db, db + "-wal", db + "-shm", db + "-journal", appdb::KeyFile(db), db + ".recovery"};
  }
  if (oauth_) {
    paths.push_back(oauth_->CredentialPath());
    paths.push_back(oauth_->KeyPath());
  }
  for (const auto& p : options_.ProtectedPaths) paths.push_back(p);
  s.Guard(paths);
  if (db_) {
    // The usage sink does not keep the store alive; an event that arrives after the store is gone
    // is dropped.
    std::weak_ptr<store::Store> st = db_;
    s.SetUsageSink([st](store::UsageEvent ev) {
      if (auto d = st.lock()) d->RecordUsage(std::move(ev));
    });
    s.SetPersistence(db_.get());
    // The session holds this callback, so a strong pointer here would make the session own itself
    // and it would never be freed. The id is copied for the same reason: the hub can still be told
    // when the session has gone.
    std::weak_ptr<agent::Session> weak = s.shared_from_this();
    std::weak_ptr<collabHub> hub = collab_;
    std::string id = s.ID();
    // Runs under the session's goal lock: it takes no goal lock itself.
    s.SetGoalStop([weak, hub, id] {
      if (auto self = weak.lock()) self->Interrupt();
      if (auto h = hub.lock()) h->InterruptTree(id);
    });
  }
}

// Describes a session as it is now, for both start and resume. TurnID is left unset; resume fills
// it in when it answers for a session that is already open.
protocol::SessionStartResult Server::startResult(agent::Session& s) {
  protocol::SessionStartResult r;
  protocol::ModelConfig m = s.Model();
  r.SessionID = s.ID();
  r.Tools = s.Tools();
  r.MCPStatus = s.MCPStatus();
  r.MCPStartup = s.MCPStartup();
  r.Model = m.Model;
  r.ProviderID = m.ProviderID;
  r.ReasoningEffort = m.ReasoningEffort;
  r.Skills = s.Skills();
  r.FoldedTools = s.FoldedTools();
  r.Workspace = s.Workspace();
  return r;
}

// --- methods ---

namespace {

// Builds the session with no service lock held, since mounting MCP servers can take long, and only
// then passes it to admitStarted, which puts it in the table and saves it.
Result<std::string> sessionStart(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionStartParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  // A relative workspace would resolve against the kernel's own working
  // directory.
  std::string_view workdir = str::TrimSpace(p.Workdir);
  if (!workdir.empty() && workdir.front() != '/') {
    return Refusal(i18n::D("工作区必须是绝对路径：{path}", {"path", workdir}));
  }
  if (s.options().Mobile && s.appDB()) {
    auto mail = loadMobileMail(ctx, *s.appDB());
    if (!mail.ok()) return WithCode(kCodeInternal, mail.error().Message());
    // On mobile the address selected in the app database replaces whatever the request carried.
    p.MailboxAddress = mail->Selected;
  }
  std::string id = ids::WithNanos("s_");
  auto t0 = Clock::now();
  auto built = agent::Session::New(ctx, id, p, s.keyResolver(), s.sessionOptions(id));
  if (!built.ok()) return WithCode(kCodeInternal, built.error().Message());
  std::shared_ptr<agent::Session> sess = *built;
  s.removeLeftoverTemps(*sess);
  // The log splits the time into MCP mounting and the rest: a total of 900 ms with MountMS at 650
  // is logged as 650 plus 250.
  int64_t total = millisSince(t0);
  s.logf("开会话 %s：挂 MCP %lldms（%s）+ 其余 %lldms = 共 %lldms", id.c_str(),
         static_cast<long long>(sess->MountMS()), describeDials(dialsOf(*sess)).c_str(),
         static_cast<long long>(total - sess->MountMS()), static_cast<long long>(total));
  return s.admitStarted(ctx, sess);
}

}  // namespace

// Holds lifecycleMu_ across mounting, saving and building the reply, so a delete or archive cannot
// come between them.
Result<std::string> Server::admitStarted(const Context& ctx, std::shared_ptr<agent::Session> sess) {
  MutexLock life(lifecycleMu_);
  NORVEL_RETURN_IF_ERROR(admit(ctx, sess, [this, &ctx](agent::Session& s) {
    return db_ ? s.Save(ctx, *db_) : Error();
  }));
  return Reply(startResult(*sess));
}

// Admits a sub-agent session the way admitStarted admits a started one, but returns a plain error
// instead of a reply.
Error Server::admitChild(const std::shared_ptr<agent::Session>& child, const Context& prepareCtx) {
  MutexLock life(lifecycleMu_);
  // Checked before admit so that a cancelled preparation returns the context's own error; admit
  // would answer "runtime is closing".
  if (prepareCtx.Done()) {
    child->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
    return prepareCtx.Err();
  }
  return admit(prepareCtx, child, [this, &prepareCtx](agent::Session& s) {
    return db_ ? s.Save(prepareCtx, *db_) : Error();
  });
}

// Call with lifecycleMu_ held. The order is guard, mount, persist, and a failure at any step
// leaves the session closed and out of the table, so the caller has nothing to undo.
Error Server::admit(const Context& ctx, const std::shared_ptr<agent::Session>& sess,
                    const std::function<Error(agent::Session&)>& persist) {
  if (closing_ || ctx.Done()) {
    // The session was never in the table, so its cleanup runs on the spot and not through
    // sessionCleanup_.
    sess->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
    return Refusal("runtime is closing");
  }
  guard(*sess);
  if (Error e = mountSession(sess)) {
    sess->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
    return Refusal(e.Message());
  }
  if (Error e = persist(*sess)) {
    // A session the store does not fully hold would vanish or come back
    // broken at the next start: tell the host instead of answering as if
    // it had started, and keep nothing of it.
    logf("保存会话失败：%s", e.Message().c_str());
    sess->MarkDeleted();
    retireSession(sess->ID());
    if (db_) {
      // Removes whatever part of the session was written. It uses a background context because the
      // request's own may be cancelled, which can be why the save failed. A failed delete is only
      // logged; the caller gets the save error.
      if (Error d = db_->Delete(Context::Background(), sess->ID())) {
        logf("删除会话失败：%s", d.Message().c_str());
      }
    }
    return WithCode(kCodeInternal, e.Message());
  }
  return Error();
}

namespace {

Result<std::string> sessionResume(Server& s, const Context& ctx, const protocol::Frame& f) {
  return s.resume(ctx, f);
}

}  // namespace

// Works in three stages: under lifecycleMu_ it answers for an open session or detaches it, then it
// loads with that lock released, then it takes the lock again and mounts only if nothing changed
// meanwhile. sessionTitleMu_ is held throughout, so a rename cannot fall between the load and the
// mount.
Result<std::string> Server::resume(const Context& ctx, const protocol::Frame& f) {
  MutexLock titles(sessionTitleMu_);
  protocol::SessionResumeParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  if (!db_) return storeMissing();
  std::optional<protocol::SessionRefresh> refresh = p.Refresh;
  if (options_.Mobile && refresh && appDB_) {
    auto mail = loadMobileMail(ctx, *appDB_);
    if (!mail.ok()) return WithCode(kCodeInternal, mail.error().Message());
    refresh->MailboxAddress = mail->Selected;
  }
  if (isChannelID(p.SessionID)) {
    // A channel session always resumes with the channel's options, with or
    // without a plugin host.
    Result<protocol::SessionRefresh> channel = channelSessionRefresh(ctx, p.SessionID, refresh);
    if (!channel.ok()) return WithCode(kCodeInternal, channel.error().Message());
    refresh = std::move(*channel);
  }

  // The epoch detects a delete or archive during the unlocked load, as both raise it. If 0 is read
  // here and a delete makes it 1, the comparison below fails and the loaded copy is closed instead
  // of bringing the session back.
  uint64_t epoch = 0;
  std::shared_ptr<agent::Session> previous;
  std::shared_ptr<agent::Session> detached;
  {
    MutexLock life(lifecycleMu_);
    epoch = lifecycleEpoch_[p.SessionID];
    Result<bool> archived = db_->IsArchived(ctx, p.SessionID);
    if (!archived.ok() || *archived || closing_) return Refusal("session is archived, missing or closing");
    MutexLock sub(submissionMu_);
    std::shared_ptr<agent::Session> open = session(p.SessionID);
    if (open) {
      // A recovery model applies only to a session being loaded, so it is refused for one that is
      // open.
      if (refresh && refresh->RecoveryModel) {
        return Refusal("session is already active; configure its model instead");
      }
      // Without a refresh there is nothing to compare, so a plain resume keeps the open session.
      bool differ = refresh && !open->MountsMatch(*refresh);
      Result<bool> running = db_->HasRunningSubmission(ctx, p.SessionID);
      if (!running.ok()) return WithCode(kCodeInternal, running.error().Message());
      // The open session is reloaded only when its mounts differ and it is idle. While it is busy
      // or has a running submission, the reply describes it as it stands and the requested mounts
      // are not applied.
      if (!differ || open->Busy() || *running) {
        protocol::SessionStartResult r = startResult(*open);
        auto at = activeTurns_.find(p.SessionID);
        // The service's own record of the turn comes first; the session is asked only when there
        // is none.
        r.TurnID = at != activeTurns_.end() ? at->second : open->ActiveTurn();
        return Reply(r);
      }
      // Saved before it is dropped, because the reload below reads from the store. If the save
      // fails, the open session stays in the table untouched.
      if (Error e = open->Save(ctx, *db_)) return WithCode(kCodeInternal, e.Message());
      // Kept as well as detached, so that the old session's code mode state can be carried over to
      // its replacement after it has been closed.
      previous = open;
      detached = dropSession(p.SessionID);
    }
  }
  // Closed once the service's locks are released.
  if (detached) closeSession(detached);

  auto t0 = Clock::now();
  auto loaded = agent::Session::Load(ctx, *db_, p.SessionID, keyResolver(), refresh,
                                     sessionOptions(p.SessionID));
  if (!loaded.ok()) return WithCode(kCodeInternal, loaded.error().Message());
  std::shared_ptr<agent::Session> sess = *loaded;
  if (previous) sess->KeepCodeModeState(previous);
  removeLeftoverTemps(*sess);
  int64_t total = millisSince(t0);
  logf("恢复会话 %s：挂 MCP %lldms（%s）+ 其余 %lldms = 共 %lldms", p.SessionID.c_str(),
       static_cast<long long>(sess->MountMS()), describeDials(dialsOf(*sess)).c_str(),
       static_cast<long long>(total - sess->MountMS()), static_cast<long long>(total));

  MutexLock life(lifecycleMu_);
  auto closeNow = [&] { sess->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); }); };
  // Everything checked in the first stage may have changed during the load, so shutdown, the epoch
  // and the request's context are checked again under the lock.
  if (closing_ || lifecycleEpoch_[p.SessionID] != epoch || ctx.Done()) {
    closeNow();
    return Refusal("session changed while restoring; retry after checking its state");
  }
  guard(*sess);
  // Recovery and its checkpoint finish before the session is mounted, so other requests never find
  // it half recovered. The checkpoint is skipped when recovery fails, and either error closes the
  // session.
  Error e = sess->RecoverInterrupted();
  if (!e) e = sess->Checkpoint();
  if (e) {
    closeNow();
    return WithCode(kCodeInternal, e.Message());
  }
  if (Error m = mountSession(sess)) {
    closeNow();
    return Refusal("session changed while restoring; retry after checking its state");
  }
  return Reply(startResult(*sess));
}

namespace {

Result<std::string> sessionList(Server& s, const Context& ctx, const protocol::Frame&) {
  if (!s.sessionStore()) return storeMissing();
  auto list = agent::Session::List(ctx, *s.sessionStore());
  if (!list.ok()) return WithCode(kCodeInternal, list.error().Message());
  SessionsResult r{std::move(*list)};
  for (auto& e : r.Sessions) {
    // Only sub-agent sessions, those with a parent, get a live status from the hub; it is not part
    // of the stored summary.
    if (!e.ParentID.empty()) e.AgentStatus = s.collab().sessionStatus(e.ID);
  }
  return Reply(r);
}

Result<std::string> sessionListArchived(Server& s, const Context& ctx, const protocol::Frame&) {
  if (!s.sessionStore()) return storeMissing();
  auto list = agent::Session::ListArchived(ctx, *s.sessionStore());
  if (!list.ok()) return WithCode(kCodeInternal, list.error().Message());
  return Reply(SessionsResult{std::move(*list)});
}

Result<std::string> sessionHistory(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionIDParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  protocol::SessionHistoryResult r;
  NORVEL_ASSIGN_OR_RETURN(r.Items, s.history(ctx, p.SessionID));
  return Reply(r);
}

Result<std::string> sessionDelete(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionIDParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  auto ids = s.deleteTree(ctx, p.SessionID);
  if (!ids.ok()) return WithCode(kCodeInternal, ids.error().Message());
  return Reply(DeletedResult{std::move(*ids)});
}

Result<std::string> sessionArchive(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionArchiveParams p;
  if (Error e = DecodeParams(f, p)) return e;
  if (p.SessionID.empty()) return Refusal("invalid params");
  auto ids = s.archiveTree(ctx, p.SessionID, p.Archived);
  if (!ids.ok()) return WithCode(kCodeInternal, ids.error().Message());
  return Reply(ArchivedResult{std::move(*ids)});
}

Result<std::string> sessionRename(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionRenameParams p;
  if (Error e = DecodeParams(f, p)) return e;
  if (p.SessionID.empty()) return Refusal("invalid params");
  return s.rename(ctx, p.SessionID, p.Title);
}

Result<std::string> sessionConfigure(Server& s, const Context& ctx, const protocol::Frame& f) {
  protocol::SessionConfigureParams p;
  NORVEL_RETURN_IF_ERROR(DecodeParams(f, p));
  return s.configure(ctx, p);
}

}  // namespace

// An open session answers from its own state, which works even without a store. Otherwise the
// items are read from the store without opening the session.
Result<std::vector<protocol::Item>> Server::history(const Context& ctx, const std::string& id) {
  if (auto open = session(id)) return open->History();
  if (!db_) return storeMissing();
  auto items = agent::Session::StoredHistory(ctx, *db_, id);
  if (!items.ok()) return WithCode(kCodeInternal, items.error().Message());
  return items;
}

// Checks the title before taking any lock, then holds sessionTitleMu_, which resume also holds, so
// the session cannot go from stored to open between the lookup and the write.
Result<std::string> Server::rename(const Context& ctx, const std::string& id, const std::string& title) {
  Result<std::string> normalized = store::NormalizeTitle(title);
  if (!normalized.ok()) return Refusal(normalized.error().Message());
  if (!db_) return storeMissing();
  MutexLock titles(sessionTitleMu_);
  // A placeholder, since Result needs a value to start with; both branches below overwrite it.
  Result<std::string> stored = Error::New("unset");
  // An open session makes the change itself, so that its own title and the stored one stay in
  // step; otherwise the store is changed directly.
  if (auto open = session(id)) {
    stored = open->Rename(ctx, *db_, *normalized);
  } else {
    stored = db_->Rename(ctx, id, *normalized);
  }
  if (!stored.ok()) {
    // An unknown id is the caller's mistake and is refused; other store failures are reported as
    // internal errors.
    if (stored.error().Is(store::NotFound())) return Refusal(stored.error().Message());
    return WithCode(kCodeInternal, stored.error().Message());
  }
  // Returns the title as stored, which may differ from the one sent because it was normalized.
  return Reply(RenameResult{id, *stored});
}

// Handles one of three kinds of request, tested in this order: approval policy, reasoning effort,
// then workspace and model. The first two must come alone and never apply to a channel session; a
// mixed request is refused before anything changes. The session must already be open.
Result<std::string> Server::configure(const Context& ctx, const protocol::SessionConfigureParams& p) {
  std::shared_ptr<agent::Session> sess = session(p.SessionID);
  if (!sess) return Refusal(i18n::D("会话不存在或尚未恢复：{id}", {"id", p.SessionID}));
  bool modelNamed = !str::TrimSpace(p.Model.Model).empty();
  if (!p.ApprovalPolicy.empty()) {
    MutexLock sub(submissionMu_);
    if (isChannelID(p.SessionID) || p.Workspace || !p.Model.Model.empty() || p.ReasoningEffort) {
      return Refusal("policy changes require a desktop session and a policy-only request");
    }
    if (Error e = sess->ConfigureApproval(ctx, p.ApprovalPolicy)) return Refusal(e.Message());
  } else if (p.ReasoningEffort) {
    if (isChannelID(p.SessionID) || p.Workspace || !p.Model.Model.empty()) {
      return Refusal("reasoning changes require a desktop session and a reasoning-only request");
    }
    MutexLock sub(submissionMu_);
    if (Error e = sess->ConfigureReasoning(ctx, *p.ReasoningEffort)) return Refusal(e.Message());
  } else {
    if (p.Workspace) {
      if (Error e = sess->SetWorkspace(*p.Workspace)) return Refusal(e.Message());
    }
    if (modelNamed) {
      if (Error e = sess->Configure(p.Model)) return Refusal(e.Message());
    }
    if (db_) {
      // A failed save is only logged: the change is already in effect in the open session, and the
      // reply shows its current model.
      if (Error e = sess->Save(ctx, *db_)) logf("保存会话失败：%s", e.Message().c_str());
    }
  }
  return Reply(ConfigureResult{sess->Model()});
}

// The session and its sub-agent sessions found through their stored parent
// ids: depth first, children before their parent, the given id last.
Result<std::vector<std::string>> Server::sessionTree(const Context& ctx, const std::string& root) {
  std::vector<std::string> out;
  // Maps each parent id to its children. If A has children B and C, and B has D, the walk from A
  // gives D, B, C, A. Without a store the map stays empty and the result is the root alone.
  std::multimap<std::string, std::string> children;
  if (db_) {
    auto all = db_->ListAll(ctx);
    if (!all.ok()) return all.error();
    for (const auto& s : *all) {
      if (!s.ParentID.empty()) children.emplace(s.ParentID, s.ID);
    }
  }
  std::set<std::string> seen;
  std::function<void(const std::string&)> walk = [&](const std::string& id) {
    // Visits each id once, so parent ids that form a loop cannot make the recursion endless.
    if (!seen.insert(id).second) return;
    auto [b, e] = children.equal_range(id);
    for (auto it = b; it != e; ++it) walk(it->second);
    out.push_back(id);
  };
  walk(root);
  return out;
}

// The stored tree with the hub's descendants of each of its sessions: a
// sub-agent still being prepared is not stored yet.
std::vector<std::string> Server::treeWithHub(std::vector<std::string> stored) {
  // Ids known only to the hub go in front of the stored ones, which keeps the root last. With B, A
  // stored and the hub naming B and C under A, the result is C, B, A.
  std::vector<std::string> extra;
  for (const auto& id : stored) {
    for (auto& d : collab_->descendants(id)) {
      if (std::find(stored.begin(), stored.end(), d) == stored.end() &&
          std::find(extra.begin(), extra.end(), d) == extra.end()) {
        extra.push_back(std::move(d));
      }
    }
  }
  extra.insert(extra.end(), stored.begin(), stored.end());
  return extra;
}

// Deletes the whole tree under lifecycleMu_, children first, and stops at the first store error.
// With D, B, C, A, a failure at C leaves C and A stored, so deleting A again still finds what
// remains.
Result<std::vector<std::string>> Server::deleteTree(const Context& ctx, const std::string& root) {
  if (!db_) return storeMissing();
  MutexLock life(lifecycleMu_);
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> stored, sessionTree(ctx, root));
  std::vector<std::string> tree = treeWithHub(std::move(stored));
  for (const std::string& id : tree) {
    // Raised even when the session is not open, because a resume may be loading it right now and
    // must find that it has changed.
    lifecycleEpoch_[id]++;
    unload(id, /*deleted=*/true);
    if (Error e = db_->Delete(ctx, id)) return e;
  }
  return tree;
}

// Archiving closes every session of the tree before marking it in the store. Restoring only
// changes the store: nothing is unloaded or opened, and a later resume brings a session back.
Result<std::vector<std::string>> Server::archiveTree(const Context& ctx, const std::string& root,
                                                      bool archived) {
  if (!db_) return storeMissing();
  MutexLock life(lifecycleMu_);
  NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> tree, sessionTree(ctx, root));
  if (archived) {
    // Sub-agents still being prepared matter only when archiving, since they have to be stopped; a
    // restore works from the stored tree.
    tree = treeWithHub(std::move(tree));
    for (const auto& id : tree) {
      lifecycleEpoch_[id]++;
      unload(id, /*deleted=*/false);
    }
  }
  // The default time stands for "not archived", so a single SetArchived call serves both
  // directions for the whole tree.
  store::Time at = archived ? store::Time::Now() : store::Time{};
  if (Error e = db_->SetArchived(ctx, tree, at)) return e;
  return tree;
}

// Shuts down the open sessions and returns once their cleanups have finished. The table is swapped
// out under sessMu_ but the closing happens outside it, so lookups are not held up and simply find
// nothing.
void Server::closeSessions() {
  std::map<std::string, std::shared_ptr<agent::Session>> taken;
  {
    MutexLock g(sessMu_);
    taken.swap(sessions_);
    // Set under the same lock as the swap, so a session still being started or resumed is refused
    // by mountSession and closed by its caller.
    sessionsGone_ = true;
  }
  forgetTimeline("");
  for (auto& [id, s] : taken) closeSession(s);
  sessionCleanup_.Wait();
}

void registerSessionMethods(Server& s) {
  s.handle("session/start", sessionStart);
  s.handle("session/resume", sessionResume);
  s.handle("session/list", sessionList);
  s.handle("session/listArchived", sessionListArchived);
  s.handle("session/history", sessionHistory);
  s.handle("session/delete", sessionDelete);
  s.handle("session/archive", sessionArchive);
  s.handle("session/rename", sessionRename);
  s.handle("session/configure", sessionConfigure);
}

}  // namespace norvel::server
