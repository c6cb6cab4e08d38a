// Session persistence: the message journal, checkpoints, save and load,
// the session lists, the repair after a crash, deletion and renaming.
#include <unordered_set>

#include "agent/internal.h"
#include "agent/session.h"
#include "agent/text.h"
#include "base/json.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/store.h"
#include "tools/env.h"

namespace norvel::agent {

namespace {

struct SavedContextUsage {
  int64_t Input = 0;
  protocol::ModelConfig Model;
  NORVEL_JSON_FIELDS(json::Field("input", &SavedContextUsage::Input),
                     json::Field("model", &SavedContextUsage::Model));
};

struct SavedExtras {
  std::optional<SavedContextUsage> ContextUsage;
  NORVEL_JSON_FIELDS(json::Field("contextUsage", &SavedExtras::ContextUsage, json::Optional));
};

// What of an inline MCP server may carry a credential: its environment and
// header values and its address (a key in the query, a login).
template <class F>
Error eachMCPSecret(std::map<std::string, protocol::MCPServerConfig>& servers, F&& fn) {
  for (auto& [name, server] : servers) {
    for (auto& [key, value] : server.Env) NORVEL_RETURN_IF_ERROR(fn(value));
    for (auto& [key, value] : server.Headers) NORVEL_RETURN_IF_ERROR(fn(value));
    NORVEL_RETURN_IF_ERROR(fn(server.URL));
  }
  return Error();
}

// Every member of the start parameters at the top level, plus contextUsage;
// the MCP servers' secrets sealed.
Result<std::string> encodeSavedConfig(protocol::SessionStartParams cfg,
                                      const SavedContextUsage& usage, const store::Store& db) {
  (void)eachMCPSecret(cfg.MCPServers, [&](std::string& value) {
    value = db.SealSecret(value);
    return Error();
  });
  NORVEL_ASSIGN_OR_RETURN(std::string body, json::Marshal(cfg));
  NORVEL_ASSIGN_OR_RETURN(std::string extra, json::Marshal(usage));
  body.pop_back();  // the closing brace
  if (body.size() > 1) body += ",";
  body += "\"contextUsage\":" + extra + "}";
  return body;
}

bool reusable(const llm::Message& m) {
  if (m.Role == llm::kRoleSystem) return false;
  if (!isHidden(m)) return true;
  return !(str::HasPrefix(m.Content, kGoalContextPrefix) ||
           str::HasPrefix(m.Content, kCompactionSummaryPrefix) ||
           str::HasPrefix(m.Content, kCompactionSummaryPrefixZH));
}

}  // namespace

Error putTraceLists(const Context& ctx, store::Store& db, const std::string& sessionID,
                    std::string_view prefix,
                    const std::map<std::string, std::vector<protocol::Item>>& lists) {
  for (const auto& [key, list] : lists) {
    NORVEL_RETURN_IF_ERROR(db.PutState(ctx, sessionID, std::string(prefix) + key, list));
  }
  return Error();
}

void Session::setPersistenceErr(Error err) {
  MutexLock g(mu);
  persistenceErr_ = err;
  persistenceGen_++;
  turnPersistenceErr_ = std::move(err);
}

Error Session::takeTurnPersistenceErr() {
  MutexLock g(mu);
  Error e = std::move(turnPersistenceErr_);
  turnPersistenceErr_ = Error();
  // The turn's failure is the latest recorded one.
  if (e) persistenceToldGen_ = persistenceGen_;
  return e;
}

void Session::SetPersistence(store::Store* db) {
  db_ = db;
  noteAudioRejections();
}

bool Session::isDeleted() {
  MutexLock s(saveMu);
  return deleted_;
}

// Under mu the unchanged messages are told by the fingerprints they were
// held with; the changed ones are shared, to be encoded after mu is
// released.
Session::HistoryPieces Session::historyPiecesLocked(const std::vector<uint64_t>* last,
                                                    uint64_t lastRewrites) {
  HistoryPieces h;
  const std::vector<llm::HeldMessage>& held = messages_.held();
  const size_t n = held.size();
  h.rewrites = messages_.rewrites();
  if (last && h.rewrites == lastRewrites && n >= last->size()) h.from = last->size();
  h.prints.resize(n - h.from);
  for (size_t i = h.from; i < n; i++) {
    const uint64_t print = held[i].Print();
    h.prints[i - h.from] = print;
    if (!last || i >= last->size() || (*last)[i] != print) h.changed.emplace_back(i, held[i]);
  }
  return h;
}

void Session::journal(const llm::Message& m) {
  if (!db_) return;
  MutexLock p(persistMu);
  if (isDeleted()) return;
  {
    MutexLock g(mu);
    size_t at = messages_.findID(m.ID);
    if (at < messages_.size() && messages_.journalled(at)) return;
  }
  auto body = json::Marshal(m);
  if (!body.ok()) {
    setPersistenceErr(body.error());
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPersistDeadline);
  Error e = db_->RecordMessageJSON(ctx, id_, m.ID, *body);
  cancel();
  if (e) {
    setPersistenceErr(e);
    return;
  }
  MutexLock g(mu);
  if (size_t at = messages_.findID(m.ID); at < messages_.size()) messages_.markJournalled(at);
}

// A recorded persistence failure fails the next checkpoint, which still
// writes everything again; once that has succeeded the failure is repaired
// and later checkpoints pass. The running turn reports it at its end
// whichever checkpoint met it first. One a turn has reported already (a
// database another program held past that turn's end) fails nothing more:
// the next turn goes on once its saves succeed.
Error Session::Checkpoint() { return checkpoint(nullptr, {}); }

Error Session::checkpoint(const store::Execution* started, std::string_view requestID,
                          const store::Execution* finished, const store::Submission* submission,
                          bool* committed) {
  if (!db_) return Error();
  MutexLock p(persistMu);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPersistDeadline);
  Error recorded;
  // What this checkpoint returns even when its save succeeds: the running
  // turn's own failure.
  Error owed;
  uint64_t gen = 0;
  // Only the messages past those seen to before are looked at, and only
  // those not yet journalled are shared.
  std::vector<std::pair<size_t, llm::HeldMessage>> unjournalled;
  size_t seen = 0;
  uint64_t rewrites = 0;
  {
    MutexLock g(mu);
    recorded = persistenceErr_;
    if (persistenceToldGen_ != persistenceGen_) owed = recorded;
    gen = persistenceGen_;
    for (size_t i = messages_.checkFrom(); i < messages_.size(); i++) {
      if (messages_[i].ID.empty()) {
        llm::Message named = messages_[i];
        named.ID = newID("message");
        messages_.set(i, std::move(named));
      }
      if (messages_[i].Role != llm::kRoleSystem && !messages_.journalled(i)) {
        unjournalled.emplace_back(i, messages_.held()[i]);
      }
    }
    seen = messages_.size();
    rewrites = messages_.rewrites();
  }
  // The journal entries commit with the save.
  Error first;
  std::vector<std::string> bodies;
  bodies.reserve(unjournalled.size());
  store::SaveAlong along;
  along.submission = submission;
  std::vector<size_t> written;
  // The history rows of these messages are the same text.
  Encoded encoded;
  encoded.reserve(unjournalled.size());
  for (const auto& [i, m] : unjournalled) {
    auto body = json::Marshal(*m);
    if (!body.ok()) {
      if (!first) first = body.error();
      continue;
    }
    bodies.push_back(std::move(*body));
    along.journal.push_back({m->ID, bodies.back()});
    encoded.emplace(&*m, bodies.back());
    written.push_back(i);
  }
  if (!owed && !first) {
    along.started = started;
    along.requestID = requestID;
  }
  // A turn's end is stored even after a recorded failure, which this save
  // repairs: the turn reports the failure, and its end says so.
  if (!first) along.finished = finished;
  Error e = save(ctx, *db_, along, committed, &encoded);
  cancel();
  if (e) return e;
  {
    // The places seen hold what was seen unless the history changed
    // otherwise than by appending meanwhile; then the next checkpoint looks
    // again, and the journal ignores what it holds already.
    MutexLock g(mu);
    if (messages_.rewrites() == rewrites) {
      for (size_t i : written) messages_.markJournalled(i);
      if (!first) messages_.checkedTo(seen);
    }
  }
  if (first) return first;
  if (recorded) {
    MutexLock g(mu);
    if (persistenceGen_ == gen) persistenceErr_ = Error();
  }
  return owed;
}

Error Session::Save(const Context& ctx, store::Store& db) { return save(ctx, db, {}); }

Error Session::save(const Context& ctx, store::Store& db, const store::SaveAlong& along,
                    bool* committed, const Encoded* encoded) {
  MutexLock s(saveMu);
  if (deleted_) return store::NotFound();
  // The history is stored a message a row: only the rows of messages that
  // changed since the last save to the session's own store are written; any
  // other save compares every row with what the store holds.
  const bool own = &db == db_;
  const bool known = own && lastSaved_;
  store::Session row;
  protocol::SessionStartParams cfg;
  HistoryPieces history;
  SavedContextUsage usage;
  {
    MutexLock g(mu);
    history = historyPiecesLocked(known ? &lastPrints_ : nullptr, lastRewrites_);
    row.ID = id_;
    row.Title = title_;
    row.CreatedAt = store::Time::Millis(createdAt_);
    row.UpdatedAt = store::Time::Millis(updatedAt_);
    cfg = config_;
    row.TurnCount = turnCount_;
    usage.Input = lastInputTokens_;
    usage.Model = config_.Model;
  }
  row.Workdir = cfg.Workdir;
  row.Model = cfg.Model.Model;
  if (!own) {
    // Sealed with that store's key.
    NORVEL_ASSIGN_OR_RETURN(row.Config, encodeSavedConfig(cfg, usage, db));
  } else {
    if (savedInput_ != usage.Input || !(savedConfig_ == cfg)) {
      NORVEL_ASSIGN_OR_RETURN(savedConfigText_, encodeSavedConfig(cfg, usage, db));
      savedConfig_ = cfg;
      savedInput_ = usage.Input;
    }
    row.Config = savedConfigText_;
  }
  const size_t rows = history.from + history.prints.size();
  const bool sameHistory = known && history.changed.empty() && rows == lastPrints_.size();
  if (sameHistory && *lastSaved_ == row && along.empty()) return savePhaseTraces(ctx, db);
  // Until the row is written again, what is kept of it does not count.
  if (own) lastSaved_.reset();
  // The store reads the rows it is told changed, or all of them.
  std::vector<std::string> bodies(history.changed.size());
  store::Store::History stored;
  stored.messages.resize(rows);
  for (size_t k = 0; k < history.changed.size(); k++) {
    const auto& [i, m] = history.changed[k];
    if (encoded) {
      if (auto it = encoded->find(&*m); it != encoded->end()) {
        stored.messages[i] = it->second;
        continue;
      }
    }
    NORVEL_ASSIGN_OR_RETURN(bodies[k], json::Marshal(*m));
    stored.messages[i] = bodies[k];
  }
  if (known) {
    std::vector<size_t> changed;
    changed.reserve(history.changed.size());
    for (const auto& c : history.changed) changed.push_back(c.first);
    stored.changed = std::move(changed);
    stored.savedRows = lastPrints_.size();
  }
  NORVEL_RETURN_IF_ERROR(db.Save(ctx, row, stored, along));
  if (committed) *committed = true;
  if (own) {
    lastPrints_.resize(history.from);
    lastPrints_.insert(lastPrints_.end(), history.prints.begin(), history.prints.end());
    lastRewrites_ = history.rewrites;
    lastSaved_ = std::move(row);
  }
  // Traces of the session's own store were written as they arose.
  NORVEL_RETURN_IF_ERROR(saveCodeTraces(ctx, db));
  NORVEL_RETURN_IF_ERROR(savePhaseTraces(ctx, db));
  return saveAudioRejections(ctx, db);
}

Result<std::vector<llm::Message>> Session::journalHistory(const Context& ctx) {
  if (db_) {
    NORVEL_ASSIGN_OR_RETURN(std::vector<std::string> bodies, db_->Transcript(ctx, id_));
    if (!bodies.empty()) {
      std::vector<llm::Message> out;
      out.reserve(bodies.size());
      for (const auto& b : bodies) {
        llm::Message m;
        NORVEL_RETURN_IF_ERROR(json::Unmarshal(b, m));
        out.push_back(std::move(m));
      }
      return withAudioRejections(std::move(out));
    }
  }
  return withAudioRejections(Messages());
}

Result<std::shared_ptr<Session>> Session::Load(
    const Context& ctx, store::Store& db, std::string_view id, KeyResolver keyFor,
    const std::optional<protocol::SessionRefresh>& refresh, const std::vector<Option>& options) {
  NORVEL_ASSIGN_OR_RETURN(store::Session row, db.Load(ctx, id));
  protocol::SessionStartParams cfg;
  if (Error e = json::Unmarshal(row.Config.empty() ? "{}" : row.Config, cfg)) {
    return Error::Wrap(i18n::D("会话配置损坏："), e);
  }
  if (refresh) {
    const protocol::SessionRefresh& r = *refresh;
    if (r.RecoveryModel) {
      if (r.RecoveryModel->ProviderID <= 0 || str::TrimSpace(r.RecoveryModel->Model).empty()) {
        return i18n::E("恢复会话时请选择有效的模型服务和模型");
      }
      cfg.Model = *r.RecoveryModel;
    }
    if (r.EnabledBuiltins) cfg.EnabledBuiltins = *r.EnabledBuiltins;
    cfg.MCPServers = r.MCPServers;
    cfg.SkillDirs = r.SkillDirs;
    cfg.MemoryFile = r.MemoryFile;
    cfg.EnableComputerUse = r.EnableComputerUse;
    cfg.EnableBrowser = r.EnableBrowser;
    cfg.EnableEmail = r.EnableEmail;
    cfg.MailboxAddress = r.MailboxAddress;
    cfg.EnableSchedule = r.EnableSchedule;
    cfg.EnableAppConfig = r.EnableAppConfig;
    cfg.EnableAttachments = r.EnableAttachments;
    cfg.Locale = r.Locale;
    cfg.DisableSandbox = r.DisableSandbox;
    cfg.CodeMode = r.CodeMode;
    cfg.Roles = r.Roles;
    cfg.ModelSeesImages = r.ModelSeesImages;
    if (!r.ApprovalPolicy.empty()) cfg.ApprovalPolicy = r.ApprovalPolicy;
  } else {
    Error e = eachMCPSecret(cfg.MCPServers, [&](std::string& value) -> Error {
      NORVEL_ASSIGN_OR_RETURN(value, db.OpenSecret(value));
      return Error();
    });
    if (e) return Error::Wrap(i18n::D("会话保存的 MCP 凭据解不开："), e);
  }
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, New(ctx, row.ID, cfg, keyFor, options));
  auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
    s->CloseWithCleanup([](std::function<void()> cleanup) { cleanup(); });
    return e;
  };
  auto again = db.Load(ctx, id);
  if (!again.ok()) return fail(again.error());
  row = std::move(again).value();
  std::vector<llm::Message> stored;
  if (!row.Messages.empty()) {
    if (Error e = json::Unmarshal(row.Messages, stored)) {
      return fail(Error::Wrap(i18n::D("会话历史损坏："), e));
    }
  }
  SavedExtras extras;
  if (Error e = json::Unmarshal(row.Config.empty() ? "{}" : row.Config, extras)) return fail(e);
  MutexLock g(s->mu);
  if (extras.ContextUsage && extras.ContextUsage->Model == s->config_.Model &&
      extras.ContextUsage->Input > 0) {
    s->lastInputTokens_ = extras.ContextUsage->Input;
  }
  s->title_ = row.Title;
  s->createdAt_ = row.CreatedAt.ms;
  s->updatedAt_ = row.UpdatedAt.ms;
  s->turnCount_ = row.TurnCount;
  if (!stored.empty()) {
    llm::Message fresh = s->messages_.front();
    if (stored.front().Role == llm::kRoleSystem) {
      stored.front() = std::move(fresh);
    } else {
      stored.insert(stored.begin(), std::move(fresh));
    }
    s->messages_.assign(std::move(stored));
  }
  return s;
}

namespace {

Result<std::vector<store::Summary>> summaries(Result<std::vector<store::Summary>> rows) {
  if (!rows.ok()) return rows.error();
  for (auto& r : *rows) {
    r.MatchItemID.clear();
    r.AgentStatus.clear();
  }
  return rows;
}

}  // namespace

Result<std::vector<store::Summary>> Session::List(const Context& ctx, store::Store& db) {
  return summaries(db.List(ctx));
}
Result<std::vector<store::Summary>> Session::ListArchived(const Context& ctx, store::Store& db) {
  return summaries(db.ListArchived(ctx));
}
Result<std::vector<store::Summary>> Session::ListAll(const Context& ctx, store::Store& db) {
  return summaries(db.ListAll(ctx));
}

Error Session::RecoverInterrupted() {
  if (!db_) return Error();
  Context ctx = Context::Background();
  // A turn that ended, however it ended, settled itself; only one that the
  // start-up repair found running, or one whose end was uncertain, may have
  // left the history open.
  store::Execution exec;
  if (db_->State(ctx, id_, store::kStateExecution, exec) ||
      exec.State != store::kSubmissionUncertain) {
    return Error();
  }
  NORVEL_ASSIGN_OR_RETURN(std::vector<llm::Message> journalled, journalHistory(ctx));
  {
    MutexLock g(mu);
    addUnsavedLocked(std::move(journalled));
    // A stop told already (the turn's own note, or an earlier resume) is
    // not told again.
    const bool told = endsStoppedLocked();
    closeOpenCallsLocked();
    if (!told) messages_.push_back(hiddenNote(std::string(kStopNoteFailed)));
  }
  return Checkpoint();
}

void Session::addUnsavedLocked(std::vector<llm::Message> journal) {
  std::unordered_set<std::string> saved;
  bool onlySystem = true;
  for (const auto& m : messages_) {
    if (!m.ID.empty()) saved.insert(m.ID);
    if (m.Role != llm::kRoleSystem) onlySystem = false;
  }
  // Past the last saved message the journal holds what came after the
  // save; before it, what the saved history holds or replaced (a
  // compaction's messages among them), which stays replaced.
  size_t from = onlySystem ? 0 : journal.size();
  for (size_t i = journal.size(); i > 0; i--) {
    if (saved.count(journal[i - 1].ID)) {
      from = i;
      break;
    }
  }
  for (size_t i = from; i < journal.size(); i++) {
    if (saved.count(journal[i].ID) || !reusable(journal[i])) continue;
    messages_.push_back(std::move(journal[i]));
  }
}

bool Session::endsStoppedLocked() const {
  if (messages_.empty()) return false;
  const llm::Message& last = messages_.back();
  return isHidden(last) &&
         (last.Content == kStopNoteFailed || last.Content == kStopNoteInterrupted);
}

void Session::MarkDeleted() {
  {
    MutexLock s(saveMu);
    deleted_ = true;
  }
  Interrupt();
}

Result<std::string> Session::Rename(const Context& ctx, store::Store& db, std::string_view title) {
  MutexLock s(saveMu);
  if (deleted_) return store::NotFound();
  MutexLock g(mu);
  Result<std::string> stored = db.Rename(ctx, id_, title);
  if (stored.ok()) title_ = *stored;
  return stored;
}

}  // namespace norvel::agent

namespace norvel::agent {

namespace {

constexpr std::string_view kForkNotice =
    "This is a new chat forked from an earlier conversation. The copied conversation is "
    "historical context. No goal or queued action is active in this new chat. Follow the new "
    "user request rather than automatically continuing unfinished source work.";

}  // namespace

Result<std::vector<protocol::Item>> Session::StoredHistory(const Context& ctx, store::Store& db,
                                                           std::string_view id) {
  NORVEL_ASSIGN_OR_RETURN(store::Session row, db.Load(ctx, id));
  protocol::SessionStartParams cfg;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(row.Config.empty() ? "{}" : row.Config, cfg));
  std::vector<llm::Message> stored;
  if (!row.Messages.empty()) NORVEL_RETURN_IF_ERROR(json::Unmarshal(row.Messages, stored));
  // A transient session reads the journal and the phase traces.
  Session transient(row.ID);
  transient.db_ = &db;
  {
    MutexLock g(transient.mu);
    transient.messages_.assign(std::move(stored));
  }
  NORVEL_ASSIGN_OR_RETURN(std::vector<llm::Message> msgs, transient.journalHistory(ctx));
  return transient.withPhases(transient.withCodeTraces(renderHistory(msgs, cfg.Model.Model)));
}

Result<std::shared_ptr<Session>> Session::ForkAt(const Context& ctx, std::string newID,
                                                 const std::string& itemID,
                                                 const std::optional<protocol::ModelConfig>& model,
                                                 const std::vector<Option>& options) {
  if (!runMu.try_lock()) return i18n::E("请等待当前轮次结束");
  auto fork = forkAtLocked(ctx, std::move(newID), itemID, model, options);
  runMu.unlock();
  return fork;
}

Result<std::shared_ptr<Session>> Session::forkAtLocked(
    const Context& ctx, std::string newID, const std::string& itemID,
    const std::optional<protocol::ModelConfig>& model, const std::vector<Option>& options) {
  NORVEL_RETURN_IF_ERROR(Checkpoint());
  NORVEL_ASSIGN_OR_RETURN(std::vector<llm::Message> history, journalHistory(ctx));
  size_t cut = history.size();
  if (!itemID.empty()) {
    size_t found = history.size();
    for (size_t i = 0; i < history.size(); i++) {
      std::string idx = std::to_string(i);
      if (history[i].ID == itemID || itemID == "user_h" + idx || itemID == "msg_h" + idx) {
        found = i;
        break;
      }
    }
    if (found == history.size()) return i18n::E("要分叉的消息已不存在");
    cut = found + 1;
    if (!history[found].ToolCalls.empty()) {
      while (cut < history.size() && history[cut].Role == llm::kRoleTool) cut++;
    }
  }
  // No call before the cut may lack its result.
  auto get = [&history](size_t i) -> const llm::Message& { return history[i]; };
  auto open = [&] {
    for (size_t i = 0; i < cut; i++) {
      if (!llm::UnansweredCalls(history.size(), i, get, cut).empty()) return true;
    }
    return false;
  };
  while (cut > 0 && open()) cut--;
  protocol::SessionStartParams cfg;
  {
    MutexLock g(mu);
    cfg = config_;
    cfg.Title = title_ + " (fork)";
  }
  cfg.ParentID.clear();
  cfg.AgentPath.clear();
  cfg.ForkSourceID = id_;
  cfg.ForkItemID = itemID;
  if (model) cfg.Model = *model;
  NORVEL_ASSIGN_OR_RETURN(std::shared_ptr<Session> fork,
                          New(ctx, std::move(newID), cfg, keyFor_, options));
  for (size_t i = 0; i < cut; i++) {
    if (!reusable(history[i])) continue;
    if (history[i].Role == llm::kRoleUser && !isHidden(history[i])) {
      MutexLock g(fork->mu);
      fork->turnCount_++;
    }
    fork->appendMessage(history[i]);
  }
  MutexLock g(fork->mu);
  fork->messages_.push_back(hiddenNote(std::string(kForkNotice)));
  return fork;
}

std::pair<std::string, std::string> Session::ForkOrigin() {
  MutexLock g(mu);
  return {config_.ForkSourceID, config_.ForkItemID};
}

Error Session::UndoChange(const Context& ctx, const std::string& changeID) {
  if (!runMu.try_lock()) return i18n::E("请等待当前轮次结束");
  Error e = undoChangeLocked(ctx, changeID);
  runMu.unlock();
  return e;
}

Error Session::undoChangeLocked(const Context& ctx, const std::string& changeID) {
  if (!db_) return i18n::E("文件改动记录不可用");
  tools::Env env;
  {
    MutexLock g(mu);
    env.Workspace = config_.Workdir;
    env.ProtectedPaths = config_.ProtectedPaths;
  }
  env.Home = homeDirectory();
  return db_->UndoChange(ctx, id_, changeID, [&env](std::string_view path) -> Error {
    auto target = env.ResolveWrite(path);
    return target.ok() ? Error() : target.error();
  });
}

}  // namespace norvel::agent
