// Threads with their rollout, legacy conversations, files, projects and
// named settings.
#include <set>

#include "appdb/ops.h"
#include "appdb/schema.h"
#include "appdb/store.h"
#include "appdb/table.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace norvel::appdb {

namespace {

// A JSON object of text members with sorted keys.
model::JSON textObject(const std::map<std::string, std::string>& members) {
  // The order comes from std::map, which keeps its keys sorted, so equal members give equal text.
  return model::JSON(json::Marshal(members).value());
}

// Builds the item that opens every rollout, at ordinal 1. The thread must already be inserted,
// because the item refers to it by row id, while the payload carries its UUID. The legacy id is
// added only for a migrated conversation; CreateThread passes an empty string and gets a payload
// with thread_id alone. TurnID stays empty, since the item belongs to no turn.
model::RolloutItem firstItem(const model::Thread& t, std::string_view legacyConversation) {
  std::map<std::string, std::string> payload{{"thread_id", t.UUID}};
  if (!legacyConversation.empty()) {
    payload["legacy_conversation_id"] = std::string(legacyConversation);
  }
  model::RolloutItem item;
  item.ThreadID = t.ID;
  item.Ordinal = 1;
  item.Kind = std::string(model::kRolloutThreadStarted);
  item.Payload = textObject(payload);
  return item;
}

// The input of a user message that a rewind hands back.
struct UserMessagePayload {
  // Either member may be empty, but not both: a message of attachments alone can be rewound, one
  // with nothing in it is refused.
  std::string content;
  std::vector<std::string> attachments;
  NORVEL_JSON_FIELDS(json::Field("content", &UserMessagePayload::content),
                     json::Field("attachments", &UserMessagePayload::attachments));
};

// The payload of a migrated legacy message.
std::string legacyMessagePayload(const model::Message& m) {
  // Written by hand because the message id is a number and textObject takes only text members. The
  // keys still come out in sorted order.
  json::Writer w;
  w.BeginObject();
  w.Key("content").String(m.Content);
  w.Key("legacy_message_id").Int(m.ID);
  w.Key("role").String(m.Role);
  w.EndObject();
  return w.Take();
}

}  // namespace

// ---- threads and rollout items ----

Error ApplicationStore::CreateThread(const Context& ctx, model::Thread& t) {
  // Inserts the thread and its opening rollout item in one transaction, so no thread is ever
  // stored without its first item.
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // These defaults go straight into the caller's object, so they stay there even if the insert
  // below fails.
  if (t.UUID.empty()) t.UUID = ids::RandomUUID();
  if (t.SessionID.empty()) t.SessionID = ids::RandomUUID();
  if (t.Status.empty()) t.Status = std::string(model::kThreadActive);
  // The insert works on a copy. The caller's thread receives the stored row, with its id, only
  // after the commit has succeeded.
  model::Thread row = t;
  // The early returns below leave without committing, which rolls back what was written so far.
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_RETURN_IF_ERROR(schema::Threads().Insert(c, ctx, row));
  // Has to follow the thread insert, which supplies the row id that the item points to.
  model::RolloutItem item = firstItem(row, "");
  NORVEL_RETURN_IF_ERROR(schema::RolloutItems().Insert(c, ctx, item));
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  t = std::move(row);
  return Error();
}

Result<model::Thread> ApplicationStore::GetThreadByUUID(const Context& ctx, std::string_view uuid,
                                                        bool includeArchived) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Without includeArchived an archived thread looks exactly like one that does not exist.
  return schema::Threads().First(
      c, ctx, includeArchived ? "WHERE uuid = ?" : "WHERE uuid = ? AND status <> 'archived'",
      {uuid});
}

Result<Listing<model::Thread>> ApplicationStore::ListThreads(const Context& ctx,
                                                             std::string_view userID,
                                                             bool includeArchived, int64_t page,
                                                             int64_t pageSize) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  std::vector<std::string> conds;
  Args args;
  // An empty user id drops the condition and lists the threads of all users.
  if (!userID.empty()) {
    conds.push_back("user_id = ?");
    args.push_back(userID);
  }
  if (!includeArchived) conds.push_back("status <> 'archived'");
  // For user u without archived threads this gives "WHERE user_id = ? AND status <> 'archived'"
  // with one argument. With no conditions it is empty, and the queries run over the whole table.
  std::string where = conds.empty() ? "" : "WHERE " + str::Join(conds, " AND ");
  Listing<model::Thread> out;
  // Counts with the same condition and arguments as the page below, but without the page clause,
  // so Total covers all matching threads and not just the rows returned.
  NORVEL_ASSIGN_OR_RETURN(out.Total, c.Count(ctx, "SELECT COUNT(*) FROM threads " + where, args));
  NORVEL_ASSIGN_OR_RETURN(
      out.Rows,
      schema::Threads().Find(
          c, ctx, where + " ORDER BY updated_at DESC" + PageClause(page, pageSize), args));
  return out;
}

Error ApplicationStore::UpdateThreadProfile(const Context& ctx, std::string_view uuid,
                                            int64_t providerID, std::string_view modelName,
                                            int64_t searchEngineID) {
  // Archived threads are excluded by the condition and keep the provider and model they had. The
  // number of changed rows is not examined here, unlike in UpdateThreadProject.
  return asError(exec(ctx,
                      "UPDATE threads SET provider_id = ?, model_name = ?, search_engine_id = ?, "
                      "updated_at = ? WHERE uuid = ? AND status <> 'archived'",
                      {providerID, modelName, searchEngineID, model::Time::Now(), uuid}));
}

Error ApplicationStore::UpdateThreadProject(const Context& ctx, std::string_view uuid,
                                            std::string_view projectUUID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(int64_t n, c.Exec(ctx,
                                            "UPDATE threads SET project_uuid = ?, updated_at = ? "
                                            "WHERE uuid = ? AND status <> 'archived'",
                                            {projectUUID, model::Time::Now(), uuid}));
  // No row changed means the uuid is unknown or the thread is archived, and both are reported as
  // not found.
  return n == 0 ? ErrNotFound() : Error();
}

Result<int64_t> ApplicationStore::CountThreadsUsingProvider(const Context& ctx,
                                                            int64_t providerID) {
  // There is no status condition, so archived threads still count as users of the provider.
  return count(ctx, "SELECT COUNT(*) FROM threads WHERE provider_id = ?", {providerID});
}

Result<int64_t> ApplicationStore::CountThreadsUsingSearchEngine(const Context& ctx,
                                                                int64_t searchEngineID) {
  // Archived threads count here too.
  return count(ctx, "SELECT COUNT(*) FROM threads WHERE search_engine_id = ?", {searchEngineID});
}

Error ApplicationStore::ArchiveThread(const Context& ctx, int64_t threadID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Read once so that archived_at and updated_at hold the same moment.
  model::Time now = model::Time::Now();
  return asError(c.Exec(
      ctx, "UPDATE threads SET status = 'archived', archived_at = ?, updated_at = ? WHERE id = ?",
      {now, now, threadID}));
}

Result<std::vector<model::RolloutItem>> ApplicationStore::AppendRollout(
    const Context& ctx, int64_t threadID, std::vector<model::RolloutItem> items) {
  // Nothing to append returns before the lock and leaves the thread's updated_at unchanged.
  if (items.empty()) return items;
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  // Read inside the transaction that also inserts, so the numbering rests on the state being
  // written to. COALESCE turns the NULL of a thread without items into 0, which makes its first
  // ordinal 1.
  NORVEL_ASSIGN_OR_RETURN(
      int64_t last,
      c.Count(ctx, "SELECT COALESCE(MAX(ordinal), 0) FROM rollout_items WHERE thread_id = ?",
              {threadID}));
  model::Time now = model::Time::Now();
  for (size_t i = 0; i < items.size(); i++) {
    // Ids and thread ids given by the caller are overwritten: the database assigns the ids, and
    // the items can only land in the thread named by threadID.
    items[i].ID = 0;
    items[i].ThreadID = threadID;
    // If the last ordinal is 4, three new items get 5, 6 and 7. The unique index on thread and
    // ordinal refuses the insert if a number is already taken.
    items[i].Ordinal = last + static_cast<int64_t>(i) + 1;
    // A time set by the caller is kept; the rest of the batch shares one moment.
    if (items[i].CreatedAt.IsZero()) items[i].CreatedAt = now;
  }
  NORVEL_RETURN_IF_ERROR(schema::RolloutItems().InsertAll(c, ctx, items));
  // Appending counts as activity, which moves the thread up in ListThreads.
  NORVEL_RETURN_IF_ERROR(
      asError(c.Exec(ctx, "UPDATE threads SET updated_at = ? WHERE id = ?", {now, threadID})));
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  return items;
}

Result<std::vector<model::RolloutItem>> ApplicationStore::LoadRollout(const Context& ctx,
                                                                      int64_t threadID) {
  // Sorted by ordinal, which defines the order of the rollout, rather than by id or time.
  return find(ctx, schema::RolloutItems(), "WHERE thread_id = ? ORDER BY ordinal ASC", {threadID});
}

Result<RewoundTurn> ApplicationStore::RewindLastTurnWithAttachments(const Context& ctx,
                                                                    int64_t threadID) {
  // Removes the latest turn and hands back what the user had entered. Every check comes before the
  // DELETE, so a refused rewind leaves the thread as it was. Appending continues from the highest
  // ordinal left: if the removed turn held 2 to 5 after an opening item at 1, the next item gets 2
  // again.
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_ASSIGN_OR_RETURN(
      auto found, schema::RolloutItems().Find(
                      c, ctx, "WHERE thread_id = ? AND kind = ? ORDER BY ordinal DESC LIMIT 1",
                      {threadID, model::kRolloutUserMessage}));
  if (found.empty()) return Error::New("thread has no turn to retry");
  const model::RolloutItem& last = found[0];
  // An empty turn id must not reach the DELETE below, where it would match every item outside a
  // turn, including the one that opens the thread.
  if (last.TurnID.empty()) return Error::New("latest turn cannot be retried");
  UserMessagePayload input;
  // Decoded before anything is deleted, because the payload is the only copy of the input this
  // method has to return.
  if (Error e = json::Unmarshal(last.Payload.data, input)) {
    return Error::Wrap("decode latest turn input: ", e);
  }
  if (input.content.empty() && input.attachments.empty()) {
    return Error::New("latest turn input is empty");
  }
  // Matches on the turn id, so the replies, tool results and markers of the turn go together with
  // the user message. The files table is not touched, so attachments stay linked to the thread.
  NORVEL_RETURN_IF_ERROR(
      asError(c.Exec(ctx, "DELETE FROM rollout_items WHERE thread_id = ? AND turn_id = ?",
                     {threadID, last.TurnID})));
  NORVEL_RETURN_IF_ERROR(asError(c.Exec(ctx, "UPDATE threads SET updated_at = ? WHERE id = ?",
                                        {model::Time::Now(), threadID})));
  // The input is returned only once the deletion is committed, so a caller never receives text for
  // a turn that is still stored.
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  return RewoundTurn{std::move(input.content), std::move(input.attachments)};
}

Result<std::string> ApplicationStore::RewindLastTurn(const Context& ctx, int64_t threadID) {
  // Takes no lock itself, because the called method locks mu_. The attachments are removed from
  // the rollout just the same; they are only missing from the result.
  NORVEL_ASSIGN_OR_RETURN(RewoundTurn r, RewindLastTurnWithAttachments(ctx, threadID));
  return std::move(r.Content);
}

Error ApplicationStore::MigrateLegacyConversations(const Context& ctx, std::string_view userID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // A database created with the current schema lacks these tables. If even one is missing there is
  // nothing to migrate, and that counts as success.
  for (const char* table : {"conversations", "agents", "messages"}) {
    NORVEL_ASSIGN_OR_RETURN(bool exists, c.db().TableExists(ctx, table));
    if (!exists) return Error();
  }
  // An empty user id selects the conversations of all users.
  NORVEL_ASSIGN_OR_RETURN(
      auto conversations,
      userID.empty()
          ? schema::Conversations().Find(c, ctx, "ORDER BY id ASC")
          : schema::Conversations().Find(c, ctx, "WHERE user_id = ? ORDER BY id ASC", {userID}));
  for (const model::Conversation& conv : conversations) {
    // Calls the variant that does not lock, as mu_ is already held. Each conversation has its own
    // transaction, so a failure stops the loop but keeps those already migrated. A later run finds
    // their threads and carries on with the rest.
    auto r = migrateConversation(ctx, conv.UUID);
    if (!r.ok()) return Error::Wrap("migrate conversation " + conv.UUID + ": ", r.error());
  }
  return Error();
}

Result<model::Thread> ApplicationStore::MigrateConversation(const Context& ctx,
                                                            std::string_view conversationUUID) {
  MutexLock lock(mu_);
  // The public entry only adds the lock; MigrateLegacyConversations shares the same work under its
  // own.
  return migrateConversation(ctx, conversationUUID);
}

Result<model::Thread> ApplicationStore::migrateConversation(const Context& ctx,
                                                            std::string_view uuid) {
  // The caller must hold mu_. That also keeps the lookup below and the later insert together, so
  // two callers of this store cannot both find nothing and migrate the same conversation.
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(
      auto existing,
      schema::Threads().Find(c, ctx, "WHERE legacy_conversation_uuid = ? ORDER BY id ASC LIMIT 1",
                             {uuid}));
  // Makes migration repeatable: a second call returns the thread from the first, archived or not,
  // and writes nothing. This lookup is what prevents duplicates, since the index on the column is
  // not unique.
  if (!existing.empty()) return std::move(existing[0]);

  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_ASSIGN_OR_RETURN(auto convs,
                          schema::Conversations().Find(c, ctx, "WHERE uuid = ? LIMIT 1", {uuid}));
  if (convs.empty()) {
    // Find reports no match as an empty list, so the miss is logged here explicitly.
    c.LogNotFound("SELECT ... FROM conversations WHERE uuid = ?");
    return ErrRecordNotFound();
  }
  const model::Conversation& conv = convs[0];
  NORVEL_ASSIGN_OR_RETURN(
      auto agents, schema::Agents().Find(c, ctx, "WHERE uuid = ? LIMIT 1", {conv.AgentUUID}));
  // The thread takes its provider and model from the agent, so a conversation whose agent is gone
  // cannot be migrated and gives an error.
  if (agents.empty()) {
    c.LogNotFound("SELECT ... FROM agents WHERE uuid = ?");
    return ErrRecordNotFound();
  }
  const model::Agent& agent = agents[0];

  // The thread gets new ids and keeps the conversation's uuid only as a link back. Provider,
  // model, search engine and working directory are copied from the agent, so later changes to the
  // agent do not reach the thread.
  model::Thread t;
  t.UUID = ids::RandomUUID();
  t.SessionID = ids::RandomUUID();
  t.LegacyConversationUUID = conv.UUID;
  t.UserID = conv.UserID;
  t.Title = conv.Title;
  t.AgentUUID = agent.UUID;
  t.ProviderID = agent.ProviderID;
  t.ModelName = agent.ModelName;
  t.SearchEngineID = agent.SearchEngineID;
  t.WorkingDir = agent.WorkingDir;
  t.Status = std::string(model::kThreadActive);
  // Inserted before the items are built, because they need t.ID.
  NORVEL_RETURN_IF_ERROR(schema::Threads().Insert(c, ctx, t));

  NORVEL_ASSIGN_OR_RETURN(
      auto messages,
      schema::Messages().Find(c, ctx, "WHERE conversation_id = ? ORDER BY id ASC", {conv.ID}));
  std::vector<model::RolloutItem> items;
  items.push_back(firstItem(t, conv.UUID));
  std::string turn;
  // Captures turn by reference, so each item gets the turn id current at the moment of the call.
  // The ordinal follows from the list's length: the opening item is already in it, so the first
  // item added here gets 2.
  auto add = [&](std::string_view kind, bool visible, model::JSON payload) {
    model::RolloutItem it;
    it.ThreadID = t.ID;
    it.Ordinal = static_cast<int64_t>(items.size()) + 1;
    it.TurnID = turn;
    it.Kind = std::string(kind);
    it.ModelVisible = visible;
    it.Payload = std::move(payload);
    items.push_back(std::move(it));
  };
  const model::JSON empty("{}");
  // Groups the flat message list into turns. The messages user, tool, assistant become turn
  // started at 2, user message at 3, tool completed at 4, assistant final at 5 and turn completed
  // at 6, all with one turn id. The started and completed markers have an empty payload and are
  // not visible to the model.
  for (const model::Message& m : messages) {
    model::JSON payload(legacyMessagePayload(m));
    if (m.Role == "user") {
      // A user message opens a new turn even if the previous one had no answer; that earlier turn
      // then stays without a completed marker.
      turn = ids::RandomUUID();
      add(model::kRolloutTurnStarted, false, empty);
      add(model::kRolloutUserMessage, true, payload);
    } else if (m.Role == "assistant") {
      // An assistant message with no open turn, such as a second one in a row, gets a turn of its
      // own without a started marker.
      if (turn.empty()) turn = ids::RandomUUID();
      add(model::kRolloutAssistantFinal, true, payload);
      add(model::kRolloutTurnCompleted, false, empty);
      // Closes the turn so that the next message cannot join one already marked completed.
      turn.clear();
    } else {
      // Any role other than user and assistant ends up here as a tool result. The turn stays open,
      // so a following assistant message belongs to it.
      if (turn.empty()) turn = ids::RandomUUID();
      add(model::kRolloutToolCompleted, true, payload);
    }
  }
  NORVEL_RETURN_IF_ERROR(schema::RolloutItems().InsertAll(c, ctx, items));
  // The thread and its whole history become visible together. After a failure neither exists, so
  // the next attempt starts from the beginning.
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  return t;
}

// ---- files ----

Error ApplicationStore::CreateFile(const Context& ctx, model::File& f) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // A uuid set by the caller is kept, and the unique index refuses it if another file has it.
  if (f.UUID.empty()) f.UUID = ids::RandomUUID();
  return schema::Files().Insert(c, ctx, f);
}

Result<model::File> ApplicationStore::GetFileByUUID(const Context& ctx, std::string_view uuid) {
  return first(ctx, schema::Files(), "WHERE uuid = ?", {uuid});
}

Result<std::vector<model::File>> ApplicationStore::ListFilesByConversation(const Context& ctx,
                                                                           int64_t id) {
  return find(ctx, schema::Files(), "WHERE conversation_id = ? ORDER BY id ASC", {id});
}

Result<std::vector<model::File>> ApplicationStore::ListFilesByMessage(const Context& ctx,
                                                                      int64_t id) {
  return find(ctx, schema::Files(), "WHERE message_id = ? ORDER BY id ASC", {id});
}

Result<std::vector<model::File>> ApplicationStore::ListFilesByThread(const Context& ctx,
                                                                     int64_t id) {
  return find(ctx, schema::Files(), "WHERE thread_id = ? ORDER BY id ASC", {id});
}

Error ApplicationStore::LinkFilesToThread(const Context& ctx, int64_t threadID,
                                          const std::vector<std::string>& uuids) {
  // Trims the ids and drops blanks and repeats, keeping the first of each: " a", "a", "" and "b"
  // become a and b. The count check further down depends on this, because a repeated id would
  // still match only one row and look like a missing file.
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const std::string& u : uuids) {
    std::string t(str::TrimSpace(u));
    if (t.empty() || !seen.insert(t).second) continue;
    wanted.push_back(std::move(t));
  }
  if (wanted.empty()) return Error();
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  std::string marks;
  Args args;
  for (const std::string& u : wanted) {
    // Builds one placeholder per id, "?, ?" for two, so the SQL text holds no ids and the same
    // list serves both statements.
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(u);
  }
  NORVEL_ASSIGN_OR_RETURN(auto files,
                          schema::Files().Find(c, ctx, "WHERE uuid IN (" + marks + ")", args));
  // The uuid column is unique, so each id matches at most one row, and fewer rows than ids means
  // that some are missing. One missing file refuses the whole batch.
  if (files.size() < wanted.size()) return Error::New("one or more attachments are missing");
  for (const model::File& f : files) {
    // A thread id of 0 means not yet linked. Files already linked to this same thread pass, so
    // linking again is harmless, for instance when a rewound turn is sent once more.
    if (f.ThreadID != 0 && f.ThreadID != threadID) {
      return Error::New("attachment " + str::Quote(f.Filename) +
                        " belongs to another conversation");
    }
  }
  // The thread id goes first because the placeholder in SET comes before those in the IN list:
  // thread 7 with files a and b binds 7, a, b.
  Args update{threadID};
  for (const Value& v : args) update.push_back(v);
  NORVEL_RETURN_IF_ERROR(
      asError(c.Exec(ctx, "UPDATE files SET thread_id = ? WHERE uuid IN (" + marks + ")", update)));
  return tx.Commit(ctx);
}

Result<std::vector<model::File>> ApplicationStore::ListPendingFilesBefore(
    const Context& ctx, const model::Time& before) {
  // Pending means linked to neither a thread nor a conversation. Both sides pass through Instant
  // because stored times may carry different offsets and plain text would sort them wrongly:
  // 2024-01-02 04:00:00+08:00 is earlier than 2024-01-01 21:00:00Z, though its text sorts later.
  return find(ctx, schema::Files(),
              "WHERE thread_id = 0 AND conversation_id = 0 AND " + Instant("created_at") + " < " +
                  Instant("?"),
              {before});
}

Error ApplicationStore::UpdateFileMessageID(const Context& ctx, int64_t fileID, int64_t messageID) {
  // Sets the message alone. A file without a thread or conversation still counts as pending
  // afterwards.
  return asError(exec(ctx, "UPDATE files SET message_id = ? WHERE id = ?", {messageID, fileID}));
}

Error ApplicationStore::LinkFileToMessage(const Context& ctx, int64_t fileID,
                                          int64_t conversationID, int64_t messageID) {
  // A conversation id other than 0 also takes the file out of ListPendingFilesBefore.
  return asError(exec(ctx, "UPDATE files SET conversation_id = ?, message_id = ? WHERE id = ?",
                      {conversationID, messageID, fileID}));
}

Error ApplicationStore::DeleteFile(const Context& ctx, int64_t fileID) {
  // Removes the row only; nothing is done here about the content at its storage path.
  return asError(exec(ctx, "DELETE FROM files WHERE id = ?", {fileID}));
}

// ---- projects and settings ----

Error ApplicationStore::CreateProject(const Context& ctx, model::Project& p) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  if (p.UUID.empty()) p.UUID = ids::RandomUUID();
  return schema::Projects().Insert(c, ctx, p);
}

Result<std::vector<model::Project>> ApplicationStore::ListProjects(const Context& ctx,
                                                                   std::string_view userID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // An empty user id lists the projects of all users.
  if (userID.empty()) return schema::Projects().Find(c, ctx, "ORDER BY updated_at DESC");
  return schema::Projects().Find(c, ctx, "WHERE user_id = ? ORDER BY updated_at DESC", {userID});
}

Error ApplicationStore::DeleteProject(const Context& ctx, std::string_view uuid) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  model::Time now = model::Time::Now();
  // The project's threads are kept but archived, and their project_uuid is cleared so that none
  // points to a deleted project. Threads that were archived before get the new archive time as
  // well.
  NORVEL_RETURN_IF_ERROR(asError(c.Exec(ctx,
                                        "UPDATE threads SET project_uuid = '', status = "
                                        "'archived', archived_at = ?, updated_at = ? WHERE "
                                        "project_uuid = ?",
                                        {now, now, uuid})));
  NORVEL_ASSIGN_OR_RETURN(int64_t n, c.Exec(ctx, "DELETE FROM projects WHERE uuid = ?", {uuid}));
  if (n == 0) return ErrNotFound();  // the transaction rolls back the archiving
  return tx.Commit(ctx);
}

Result<std::string> ApplicationStore::GetAppSetting(const Context& ctx, std::string_view key,
                                                    std::string_view fallback) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(auto rows,
                          schema::AppSettings().Find(c, ctx, "WHERE key = ? LIMIT 1", {key}));
  // The fallback applies only when the key has no row. A stored empty value is returned as it is.
  if (rows.empty()) return std::string(fallback);
  return std::move(rows[0].Value);
}

Error ApplicationStore::SetAppSetting(const Context& ctx, std::string_view key,
                                      std::string_view value) {
  // A single statement both inserts and updates. It relies on key being the primary key: a second
  // write for the same key hits the conflict and replaces value and time, with excluded standing
  // for the row that could not be inserted.
  return asError(exec(ctx,
                      "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON "
                      "CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = "
                      "excluded.updated_at",
                      {key, value, model::Time::Now()}));
}

}  // namespace norvel::appdb
