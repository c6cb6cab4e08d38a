// A session's history, one message a row: a turn's save writes the messages
// it added or changed, not the whole conversation again. The sessions row's
// messages column keeps only what is no JSON array (a legacy file's odd
// value, say), so that it reads back as it was stored.
#include <algorithm>
#include <string>

#include "base/json.h"
#include "store/internal.h"

namespace norvel::store::internal {

namespace {

// Stores each session's messages as one row per array element, keyed by session and position, and
// reads them back joined into one JSON array. WriteHistory picks the positions to store (all of
// them, the ones named as changed, or those that differ from the rows), upserts them and then
// deletes rows past the new end. ReadHistory walks the rows in position order. MoveHistoriesToRows
// creates the table once and passes each array that SplitHistory can take from the messages column
// to WriteHistory, all in one transaction.
constexpr std::string_view kHistorySchema = R"sql(
CREATE TABLE history (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(session_id, position)
)
)sql";

}  // namespace

const std::string_view kHistoryRows =
    "SELECT body FROM history WHERE session_id = ? ORDER BY position";

// The views point into the caller's text, so that text must outlive the result. An empty array
// gives an empty vector, not nullopt.
std::optional<std::vector<std::string_view>> SplitHistory(std::string_view messages) {
  Result<json::Document> doc = json::Document::ParseView(messages);
  if (!doc.ok() || !doc->Root().IsArray()) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(doc->Root().Size());
  for (json::ValueRef m : doc->Root().GetElements()) out.push_back(m.raw());
  return out;
}

Error WriteHistory(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                   const Store::History& history, bool fresh) {
  const std::vector<std::string_view>& ms = history.messages;
  std::vector<size_t> write;
  bool past = false;  // rows past the end to delete
  if (fresh) {
    write.resize(ms.size());
    for (size_t i = 0; i < ms.size(); i++) write[i] = i;
  } else if (history.changed) {
    write = *history.changed;
    // Without a known earlier row count the delete runs to be sure. With 5 saved rows and 3
    // messages, positions 3 and 4 are deleted.
    past = !history.savedRows || ms.size() < *history.savedRows;
  } else {
    // Starts all false, so a position that has no row yet counts as different and is written.
    std::vector<bool> same(ms.size());
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        Prepare(db, "SELECT position, body FROM history WHERE session_id = ?", sessionID));
    while (true) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      int64_t p = st.ColumnInt64(0);
      if (p < 0 || static_cast<uint64_t>(p) >= ms.size()) {
        past = true;
        continue;
      }
      // Compared as it would be stored.
      NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> kept,
                              KeepMediaApart(ctx, nullptr, sessionID, ms[p]));
      // The null db above yields the reference text without storing a picture; the insert below is
      // what stores it.
      same[p] = st.ColumnText(1) == (kept ? std::string_view(*kept) : ms[p]);
    }
    for (size_t i = 0; i < ms.size(); i++) {
      if (!same[i]) write.push_back(i);
    }
  }
  // Positions named as changed may lie past the end, where ms[i] would read out of bounds: {2, 7}
  // with 4 messages leaves {2}.
  write.erase(std::remove_if(write.begin(), write.end(), [&](size_t i) { return i >= ms.size(); }),
              write.end());
  NORVEL_RETURN_IF_ERROR(
      InsertRows(ctx, db, "INSERT INTO history (session_id, position, body) VALUES",
                 " ON CONFLICT(session_id, position) DO UPDATE SET body = excluded.body", sessionID,
                 write.size(),
                 [&](sqlite::Stmt& st, int at, size_t k, std::deque<std::string>& held) -> Error {
                   const size_t i = write[k];
                   NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> kept,
                                           KeepMediaApart(ctx, &db, sessionID, ms[i]));
                   // A deque keeps its elements in place as it grows, so texts already bound
                   // unowned for earlier rows of the group stay valid.
                   if (kept) held.push_back(std::move(*kept));
                   if (Error e = st.Bind(at, static_cast<int64_t>(i))) return e;
                   return st.Bind(at + 1, sqlite::UnownedText{kept ? held.back() : ms[i]});
                 }));
  if (past) {
    NORVEL_RETURN_IF_ERROR(Exec(ctx, db, "DELETE FROM history WHERE session_id = ? AND position >= ?",
                                sessionID, static_cast<int64_t>(ms.size()))
                               .error());
  }
  return Error();
}

Result<bool> ReadHistory(const Context& ctx, sqlite::Stmt& rows, std::string_view sessionID,
                         std::string& out) {
  rows.Reset();
  NORVEL_RETURN_IF_ERROR(rows.BindAll(sessionID));
  // The array is appended after whatever out already holds; on a failed step out is cut back to
  // this length.
  const size_t start = out.size();
  bool any = false;
  while (true) {
    Result<bool> row = rows.Step(ctx);
    if (!row.ok()) {
      out.resize(start);
      return row.error();
    }
    if (!*row) break;
    // Bodies a and b come out as [a,b]; with no rows not even the bracket is written.
    out.push_back(any ? ',' : '[');
    out.append(rows.ColumnText(0));
    any = true;
  }
  rows.Reset();
  if (any) out.push_back(']');
  return any;
}

Error MoveHistoriesToRows(const Context& ctx, sqlite::Db& db,
                          const std::function<void(std::string_view)>& moved) {
  NORVEL_ASSIGN_OR_RETURN(bool present, db.TableExists(ctx, "history"));
  // The table is created in the same transaction as the move, so its presence means the move is
  // done.
  if (present) return Error();
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, db));
  NORVEL_RETURN_IF_ERROR(db.Exec(ctx, kHistorySchema));
  // The ids are collected first, so that the sessions table is not updated while a select is still
  // walking it.
  std::vector<std::string> ids;
  {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                            db.Prepare("SELECT id FROM sessions WHERE messages <> '[]'"));
    while (true) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      ids.emplace_back(st.ColumnText(0));
    }
  }
  for (const std::string& id : ids) {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                            Prepare(db, "SELECT messages FROM sessions WHERE id = ?", id));
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) continue;
    // A copy, because the statement is released next while the split messages still point into
    // this text.
    const std::string text(st.ColumnText(0));
    st = {};
    // Whatever is no array stays in the column, as Save keeps it.
    std::optional<std::vector<std::string_view>> ms = SplitHistory(text);
    if (!ms) continue;
    Store::History h;
    h.messages = std::move(*ms);
    // The table was created in this transaction, so there are no stored rows to compare with.
    NORVEL_RETURN_IF_ERROR(WriteHistory(ctx, db, id, h, true));
    NORVEL_RETURN_IF_ERROR(
        Exec(ctx, db, "UPDATE sessions SET messages = '[]' WHERE id = ?", id).error());
    if (moved) moved(id);
  }
  return tx.Commit(ctx);
}

}  // namespace norvel::store::internal
