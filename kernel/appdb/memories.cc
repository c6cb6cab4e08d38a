// Memory items with their revisions and evidence, listing, and retrieval
// through the full-text index with a substring fallback.
#include <set>

#include "appdb/ops.h"
#include "appdb/schema.h"
#include "appdb/store.h"
#include "base/ids.h"
#include "base/strings.h"

namespace norvel::appdb {

namespace {

// Compares the fields an update writes, apart from updated_at, to decide whether a revision is
// due. A missing side counts as a change.
bool memoryItemChanged(const model::MemoryItem* a, const model::MemoryItem* b) {
  if (!a || !b) return true;
  if (a->Content != b->Content || a->Summary != b->Summary || a->Importance != b->Importance ||
      a->Confidence != b->Confidence || a->Sensitivity != b->Sensitivity ||
      a->Status != b->Status || a->Pinned != b->Pinned) {
    return true;
  }
  // Expiry differs when just one side has a value, or when both have one and the values are
  // unequal. The dereference is reached only when both are set.
  return a->ExpiresAt.has_value() != b->ExpiresAt.has_value() ||
         (a->ExpiresAt && *a->ExpiresAt != *b->ExpiresAt);
}

// Snapshots content, summary and status only; importance, confidence and the other fields are not
// kept in the history. It runs on the caller's connection, inside the caller's transaction, so an
// item and its revision are committed together.
Error insertRevision(Conn& c, const Context& ctx, const model::MemoryItem& item,
                     std::string_view action, std::string_view actor) {
  model::MemoryRevision rev;
  rev.MemoryID = item.ID;
  rev.Action = std::string(action);
  rev.Content = item.Content;
  rev.Summary = item.Summary;
  rev.Status = item.Status;
  rev.Actor = std::string(actor);
  return schema::MemoryRevisions().Insert(c, ctx, rev);
}

// The conditions under which an item may be retrieved for a query.
std::string visibleWhere(const model::MemoryRetrieveQuery& q, std::string_view prefix, Args* args) {
  // The three values pushed below must follow the order of the placeholders: user, current time,
  // agent. Values for placeholders that come earlier in the full statement must already be in
  // args, and later ones are pushed after this returns. The prefix is the table alias needed when
  // the query joins another table.
  std::string p = prefix.empty() ? "" : std::string(prefix) + ".";
  std::string where = p + "user_id = ? AND " + p + "status = 'active' AND (" + p +
                      "expires_at IS NULL OR " + Instant(p + "expires_at") + " > " + Instant("?") +
                      ") AND (" + p + "scope = 'user' OR (" + p + "scope = 'agent_user' AND " + p +
                      "agent_uuid = ?))";
  args->push_back(q.UserID);
  args->push_back(model::Time::Now());
  args->push_back(q.AgentUUID);
  if (q.PinnedOnly) where += " AND " + p + "pinned = 1";
  return where;
}

// Column names carry no alias, so this suits queries on memory_items alone; the joined full-text
// query spells out its own order.
constexpr std::string_view kListingOrder = "pinned DESC, importance DESC, updated_at DESC";

}  // namespace

// Turns free text into a full-text query that matches when one of the words is found. Quoting
// makes FTS5 read a word as plain text, so a hyphen or colon inside it is not taken as syntax. For
// example, c++ (fast) is first reduced to the words c and fast, then becomes "c" OR "fast".
std::string SanitizeFTS5Query(std::string_view query) {
  std::string cleaned(query);
  for (char& ch : cleaned) {
    if (ch == '"' || ch == '(' || ch == ')' || ch == '+' || ch == '{' || ch == '}' || ch == '^') {
      ch = ' ';
    }
  }
  std::vector<std::string> words = str::Fields(cleaned);
  // Input made up only of stripped characters comes back unchanged; if MATCH rejects it,
  // RetrieveMemories falls back to the substring search.
  if (words.empty()) return std::string(query);
  for (std::string& w : words) {
    std::string upper = str::ToUpperASCII(w);
    if (upper == "AND" || upper == "OR" || upper == "NOT") continue;
    w = "\"" + w + "\"";
  }
  return str::Join(words, " OR ");
}

// Inserts an item or updates the live one with the same user, agent, scope, kind and key, then
// records revision and evidence in the same transaction. An error on the way returns before the
// commit.
Result<model::MemoryItem> ApplicationStore::UpsertMemory(
    const Context& ctx, model::MemoryItem item, std::optional<model::MemoryEvidence> evidence,
    std::string_view actor) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  const auto& table = schema::MemoryItems();
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  // Only active and candidate rows match, so a key whose item has any other status leads to an
  // insert. COALESCE lets a NULL agent match an empty AgentUUID, and if several rows match, the
  // one with the highest id is taken.
  NORVEL_ASSIGN_OR_RETURN(
      auto found,
      table.Find(c, ctx,
                 "WHERE user_id = ? AND COALESCE(agent_uuid, '') = ? AND scope = ? AND kind = ? "
                 "AND memory_key = ? AND status IN ('active', 'candidate') ORDER BY id DESC "
                 "LIMIT 1",
                 {item.UserID, item.AgentUUID, item.Scope, item.Kind, item.MemoryKey}));
  bool changed = true;
  std::string_view action = model::kMemoryActionCreated;
  if (found.empty()) {
    // An ID passed in by the caller is dropped so that the row is inserted as new. The re-read
    // below looks the row up by item.ID, so it relies on Insert filling that in.
    item.ID = 0;
    if (item.UUID.empty()) item.UUID = ids::RandomUUID();
    NORVEL_RETURN_IF_ERROR(table.Insert(c, ctx, item));
  } else {
    const model::MemoryItem& row = found[0];
    // The stored row keeps its identity and creation time, whatever the caller passed in for them.
    item.ID = row.ID;
    item.UUID = row.UUID;
    item.CreatedAt = row.CreatedAt;
    // Compared before the UPDATE, while row still holds the old values. The UPDATE runs even when
    // nothing differs, so updated_at moves forward either way.
    changed = memoryItemChanged(&row, &item);
    action = model::kMemoryActionUpdated;
    NORVEL_RETURN_IF_ERROR(asError(c.Exec(
        ctx,
        "UPDATE memory_items SET content = ?, summary = ?, importance = ?, confidence = ?, "
        "sensitivity = ?, status = ?, pinned = ?, expires_at = ?, updated_at = ? WHERE id = ?",
        {item.Content, item.Summary, item.Importance, item.Confidence, item.Sensitivity,
         item.Status, item.Pinned, item.ExpiresAt, model::Time::Now(), item.ID})));
  }
  // Read back so that the revision and the returned item carry what the database holds, including
  // the new updated_at.
  NORVEL_ASSIGN_OR_RETURN(model::MemoryItem stored, table.First(c, ctx, "WHERE id = ?", {item.ID}));
  // Upserting the same item twice in a row leaves one revision, from the insert; the second call
  // finds no difference.
  if (changed) NORVEL_RETURN_IF_ERROR(insertRevision(c, ctx, stored, action, actor));
  // Evidence is handled even when the item did not change, since a known fact may gain another
  // source.
  if (evidence) {
    model::MemoryEvidence ev = *evidence;
    ev.ID = 0;
    ev.MemoryID = stored.ID;
    // The defaults must be filled in before the count below, because relation and source are part
    // of what makes two evidence rows duplicates.
    if (ev.Relation.empty()) ev.Relation = std::string(model::kEvidenceSource);
    if (ev.Source.empty()) ev.Source = std::string(actor);
    // NULL conversation, message and run columns count as 0, 0 and an empty string here, so
    // evidence without them is still recognised as a repeat.
    NORVEL_ASSIGN_OR_RETURN(
        int64_t dup, c.Count(ctx,
                             "SELECT COUNT(*) FROM memory_evidence WHERE memory_id = ? AND "
                             "relation = ? AND COALESCE(conversation_id, 0) = ? AND "
                             "COALESCE(message_id, 0) = ? AND COALESCE(run_uuid, '') = ? AND "
                             "source = ?",
                             {ev.MemoryID, ev.Relation, ev.ConversationID, ev.MessageID, ev.RunUUID,
                              ev.Source}));
    if (dup == 0) NORVEL_RETURN_IF_ERROR(schema::MemoryEvidence().Insert(c, ctx, ev));
  }
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  return stored;
}

// Takes the lock and delegates; code that already holds mu_ calls the lower-case variant instead.
Result<model::MemoryItem> ApplicationStore::GetMemoryByUUID(const Context& ctx,
                                                            std::string_view userID,
                                                            std::string_view uuid) {
  MutexLock lock(mu_);
  return getMemoryByUUID(ctx, userID, uuid);
}

// Expects mu_ to be held by the caller, as DeleteMemory does.
Result<model::MemoryItem> ApplicationStore::getMemoryByUUID(const Context& ctx,
                                                            std::string_view userID,
                                                            std::string_view uuid) {
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  // Filtering by user as well as uuid means another user's item is treated as not found.
  return schema::MemoryItems().First(c, ctx, "WHERE uuid = ? AND user_id = ?", {uuid, userID});
}

Result<Listing<model::MemoryItem>> ApplicationStore::ListMemories(const Context& ctx,
                                                                  const model::MemoryListQuery& q) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  std::vector<std::string> conds{"user_id = ?"};
  Args args{q.UserID};
  // An empty filter value adds no condition. The column name is spliced into the SQL, so it must
  // stay a literal from this function, while the value is always bound. Condition and argument are
  // added together to keep placeholders and args in step.
  auto eq = [&](const char* col, const std::string& v) {
    if (v.empty()) return;
    conds.push_back(std::string(col) + " = ?");
    args.push_back(v);
  };
  eq("agent_uuid", q.AgentUUID);
  eq("scope", q.Scope);
  eq("kind", q.Kind);
  // The first setting that applies wins: OnlyPending overrides Status, and Status overrides
  // IncludeAll. With none of them set, only active and candidate items are listed.
  if (q.OnlyPending) {
    conds.push_back("status = 'candidate'");
  } else if (!q.Status.empty()) {
    eq("status", q.Status);
  } else if (!q.IncludeAll) {
    conds.push_back("status IN ('active', 'candidate')");
  }
  std::string keyword(str::TrimSpace(q.Keyword));
  if (!keyword.empty()) {
    conds.push_back("(memory_key LIKE ? OR summary LIKE ? OR content LIKE ?)");
    std::string like = "%" + keyword + "%";
    args.insert(args.end(), {like, like, like});
  }
  std::string where = "WHERE " + str::Join(conds, " AND ");
  Listing<model::MemoryItem> out;
  // Total counts every match before paging, using the same conditions and arguments as the page
  // query, so the two agree on what matches.
  NORVEL_ASSIGN_OR_RETURN(out.Total,
                          c.Count(ctx, "SELECT COUNT(*) FROM memory_items " + where, args));
  NORVEL_ASSIGN_OR_RETURN(
      out.Rows, schema::MemoryItems().Find(c, ctx,
                                           where + " ORDER BY " + std::string(kListingOrder) +
                                               PageClause(q.Page, q.PageSize),
                                           args));
  return out;
}

// Tries the full-text index first when there is a query, and uses substring matching only if that
// statement fails. Without a query it returns the top visible items in listing order.
Result<std::vector<model::MemoryItem>> ApplicationStore::RetrieveMemories(
    const Context& ctx, const model::MemoryRetrieveQuery& q) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  const auto& table = schema::MemoryItems();
  // Zero or a negative limit gives 6, 5 stays 5, and 50 is cut to 12.
  int64_t limit = q.Limit <= 0 ? 6 : std::min<int64_t>(q.Limit, 12);
  std::string query(str::TrimSpace(q.Query));
  if (!query.empty()) {
    // Arguments follow the statement: the MATCH text first, then the three from visibleWhere, then
    // the limit.
    Args args{SanitizeFTS5Query(q.Query)};
    std::string where = visibleWhere(q, "m", &args);
    args.push_back(limit);
    std::vector<model::MemoryItem> rows;
    // Pinned items come first whatever their relevance. bm25 returns smaller numbers for better
    // matches, hence the ascending order.
    Error err = c.Query(
        ctx,
        "SELECT " + table.SelectList("m") +
            " FROM memory_items m JOIN memory_items_fts ON memory_items_fts.rowid = m.id WHERE "
            "memory_items_fts MATCH ? AND " +
            where +
            " ORDER BY m.pinned DESC, bm25(memory_items_fts) ASC, m.importance DESC, "
            "m.updated_at DESC LIMIT ?",
        args, [&](sqlite::Stmt& st) -> Error {
          model::MemoryItem item;
          NORVEL_RETURN_IF_ERROR(table.Scan(st, item));
          rows.push_back(std::move(item));
          return Error();
        });
    // A full-text search that succeeds with no rows returns an empty list; it does not trigger the
    // fallback.
    if (!err) return rows;
    // Once the context is finished, the error is returned rather than starting a second query.
    if (ctx.Done()) return err;
  }
  // Starts from fresh arguments, because the earlier list holds the MATCH text and a limit that
  // this statement has no place for.
  Args args;
  std::string where = "WHERE " + visibleWhere(q, "", &args);
  // One pattern is bound three times, once per column. The whole trimmed query must appear as one
  // run of text, unlike the word-by-word search above.
  if (!query.empty()) {
    where += " AND (memory_key LIKE ? OR summary LIKE ? OR content LIKE ?)";
    std::string like = "%" + query + "%";
    args.insert(args.end(), {like, like, like});
  }
  args.push_back(limit);
  return table.Find(c, ctx, where + " ORDER BY " + std::string(kListingOrder) + " LIMIT ?", args);
}

Error ApplicationStore::UpdateMemory(const Context& ctx, const model::MemoryItem& item,
                                     std::string_view action, std::string_view actor) {
  MutexLock lock(mu_);
  return updateMemory(ctx, item, action, actor);
}

// Expects mu_ to be held. It selects the row by item.ID alone and writes all the editable fields,
// so the caller must pass a complete, current item. A revision is added without checking for
// differences, and it is built from the item passed in, not from a re-read.
Error ApplicationStore::updateMemory(const Context& ctx, const model::MemoryItem& item,
                                     std::string_view action, std::string_view actor) {
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  NORVEL_RETURN_IF_ERROR(asError(
      c.Exec(ctx,
             "UPDATE memory_items SET content = ?, summary = ?, importance = ?, confidence = ?, "
             "sensitivity = ?, status = ?, pinned = ?, expires_at = ?, updated_at = ? WHERE id = ?",
             {item.Content, item.Summary, item.Importance, item.Confidence, item.Sensitivity,
              item.Status, item.Pinned, item.ExpiresAt, model::Time::Now(), item.ID})));
  NORVEL_RETURN_IF_ERROR(insertRevision(c, ctx, item, action, actor));
  return tx.Commit(ctx);
}

// Keeps the row and its history: only the status changes, and a revision records the action.
// Retrieval requires active status, so the item no longer turns up there. Reading and writing
// under one lock stops another locked store call from changing the item in between, which this
// full write would otherwise overwrite.
Error ApplicationStore::DeleteMemory(const Context& ctx, std::string_view userID,
                                     std::string_view uuid, std::string_view actor) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(model::MemoryItem item, getMemoryByUUID(ctx, userID, uuid));
  item.Status = std::string(model::kMemoryDeleted);
  return updateMemory(ctx, item, model::kMemoryActionForgotten, actor);
}

// Newest first, by descending id.
Result<std::vector<model::MemoryRevision>> ApplicationStore::ListMemoryRevisions(const Context& ctx,
                                                                                 int64_t memoryID) {
  return find(ctx, schema::MemoryRevisions(), "WHERE memory_id = ? ORDER BY id DESC", {memoryID});
}

Result<std::vector<model::MemoryEvidence>> ApplicationStore::ListMemoryEvidence(const Context& ctx,
                                                                                int64_t memoryID) {
  return find(ctx, schema::MemoryEvidence(), "WHERE memory_id = ? ORDER BY id DESC", {memoryID});
}

// Returns the items whose evidence marks them as used for the message. The join gives one row for
// each matching evidence entry, most important items first, with the id settling ties.
Result<std::vector<model::MemoryItem>> ApplicationStore::ListMemoryUsageByMessage(
    const Context& ctx, int64_t messageID) {
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  const auto& table = schema::MemoryItems();
  std::vector<model::MemoryItem> rows;
  NORVEL_RETURN_IF_ERROR(
      c.Query(ctx,
              "SELECT " + table.SelectList("m") +
                  " FROM memory_items m JOIN memory_evidence e ON e.memory_id = m.id WHERE "
                  "e.message_id = ? AND e.relation = 'used' ORDER BY m.importance DESC, m.id ASC",
              {messageID}, [&](sqlite::Stmt& st) -> Error {
                model::MemoryItem item;
                NORVEL_RETURN_IF_ERROR(table.Scan(st, item));
                rows.push_back(std::move(item));
                return Error();
              }));
  return rows;
}

// Adds one used entry per item and run, all in one transaction, so a failure part way does not
// reach the commit.
Error ApplicationStore::RecordMemoryUsage(const Context& ctx, const std::vector<int64_t>& memoryIDs,
                                          int64_t conversationID, int64_t messageID,
                                          std::string_view runUUID) {
  if (memoryIDs.empty()) return Error();
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, c.Begin(ctx));
  std::set<int64_t> seen;
  for (int64_t id : memoryIDs) {
    // Skips zero and repeated ids: 7, 0, 7, 9 records only 7 and 9.
    if (id == 0 || !seen.insert(id).second) continue;
    NORVEL_ASSIGN_OR_RETURN(
        int64_t n, c.Count(ctx,
                           "SELECT COUNT(*) FROM memory_evidence WHERE memory_id = ? AND relation "
                           "= 'used' AND run_uuid = ?",
                           {id, runUUID}));
    // Makes a repeated call for the same run harmless. The check ignores the message, so a later
    // call with another messageID leaves the existing entry as it was.
    if (n > 0) continue;
    model::MemoryEvidence ev;
    ev.MemoryID = id;
    ev.Relation = std::string(model::kEvidenceUsed);
    ev.ConversationID = conversationID;
    ev.MessageID = messageID;
    ev.RunUUID = std::string(runUUID);
    ev.Source = "retrieval";
    NORVEL_RETURN_IF_ERROR(schema::MemoryEvidence().Insert(c, ctx, ev));
  }
  return tx.Commit(ctx);
}

// Fills in the message for evidence recorded with message id 0, as RecordMemoryUsage stores when
// it is given 0. Entries that already name a message are left alone, and the relation is not
// checked.
Error ApplicationStore::UpdateMemoryEvidenceMessageIDByRun(const Context& ctx,
                                                           std::string_view runUUID,
                                                           int64_t messageID) {
  // An empty run would match evidence stored with an empty run_uuid, and writing 0 over 0 would
  // change nothing, so both return early without error.
  if (runUUID.empty() || messageID == 0) return Error();
  MutexLock lock(mu_);
  NORVEL_ASSIGN_OR_RETURN(Conn c, conn());
  return asError(
      c.Exec(ctx, "UPDATE memory_evidence SET message_id = ? WHERE run_uuid = ? AND message_id = 0",
             {messageID, runUUID}));
}

}  // namespace norvel::appdb
