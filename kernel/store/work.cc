// Work state, submissions and the message journal.
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/internal.h"
#include "store/store.h"

namespace norvel::store {

using internal::Exec;
using internal::Prepare;

namespace {

// From a row that starts with request_id, turn_id, state, payload, created_at.
Submission readSubmission(const sqlite::Stmt& st) {
  // Fingerprint stays empty here, as it is not among these columns; GetSubmission adds it itself.
  Submission s;
  s.RequestID = std::string(st.ColumnText(0));
  s.TurnID = std::string(st.ColumnText(1));
  s.State = std::string(st.ColumnText(2));
  s.Payload = json::Raw(std::string(st.ColumnText(3)));
  s.CreatedAt = st.ColumnInt64(4);
  return s;
}

// One row per session and kind: a second write replaces the body. The values are positional, so
// their order has to follow the table's columns.
constexpr std::string_view kPutState =
    "INSERT INTO work_state VALUES (?, ?, ?) "
    "ON CONFLICT(session_id, kind) DO UPDATE SET body = excluded.body";
// Only rows still running under the turn change; queued, dismissed and already finished ones keep
// their state.
constexpr std::string_view kFinishSubmissions =
    "UPDATE submissions SET state = ? WHERE session_id = ? AND turn_id = ? AND state = 'running'";
constexpr std::string_view kSetSubmission =
    "UPDATE submissions SET turn_id = ?, state = ? WHERE session_id = ? AND request_id = ?";

}  // namespace

Error Store::PutStateJSON(const Context& ctx, std::string_view sessionID, std::string_view kind,
                          std::string_view body) {
  Error e = run(ctx, kPutState, sessionID, kind, body);
  if (kind == kStateGoal) goalWrites_++;
  return e;
}

namespace internal {

// Marks the submission as running under the turn and stores the execution body. Only the error of
// each statement is looked at, so a request that matches no row does not stop the execution from
// being stored.
Error StartExecution(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                     std::string_view requestID, std::string_view turnID, std::string_view body) {
  if (requestID.empty()) return Exec(ctx, db, kPutState, sessionID, kStateExecution, body).error();
  return Transacted(ctx, db, [&]() -> Error {
    NORVEL_RETURN_IF_ERROR(
        Exec(ctx, db, kSetSubmission, turnID, kSubmissionRunning, sessionID, requestID).error());
    return Exec(ctx, db, kPutState, sessionID, kStateExecution, body).error();
  });
}

// The submissions take their end state from ex, while body is stored as given, so the caller has
// to pass a body made from the same execution. With ex holding t1 and uncertain, the running
// submissions of t1 become uncertain and those of t2 stay running.
Error FinishExecution(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                      const Execution& ex, std::string_view body) {
  return Transacted(ctx, db, [&]() -> Error {
    NORVEL_RETURN_IF_ERROR(Exec(ctx, db, kPutState, sessionID, kStateExecution, body).error());
    return Exec(ctx, db, kFinishSubmissions, ex.State, sessionID, ex.TurnID).error();
  });
}

// A plain INSERT: a request already stored for the session makes it fail instead of replacing the
// first one. The creation time is the moment of the insert, and sub.CreatedAt is not read.
Error InsertSubmission(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                       const Submission& sub) {
  // An empty state means queued, while a caller may also store a submission that is running from
  // the start.
  std::string_view state = sub.State.empty() ? kSubmissionQueued : std::string_view(sub.State);
  return Exec(ctx, db, "INSERT INTO submissions VALUES (?, ?, ?, ?, ?, ?, ?)", sessionID,
              sub.RequestID, sub.Fingerprint, sub.TurnID, state, sub.Payload.text, Time::Now().ms)
      .error();
}

Error Journal(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
              std::string_view messageID, std::string_view body) {
  // When kept holds a value, that text is stored in place of body. It has to outlive the Exec
  // below, which gets just a view of it.
  NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> kept,
                          KeepMediaApart(ctx, &db, sessionID, body));
  // A message already in the journal keeps its first body, and writing it again is no error.
  return Exec(ctx, db,
              "INSERT INTO transcript (session_id, message_id, body) VALUES (?, ?, ?) "
              "ON CONFLICT(session_id, message_id) DO NOTHING",
              sessionID, messageID, sqlite::UnownedText{kept ? *kept : body})
      .error();
}

Error JournalAll(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                 const std::vector<SaveAlong::Entry>& entries) {
  return InsertRows(
      ctx, db, "INSERT INTO transcript (session_id, message_id, body) VALUES",
      " ON CONFLICT(session_id, message_id) DO NOTHING", sessionID, entries.size(),
      [&](sqlite::Stmt& st, int at, size_t i, std::deque<std::string>& held) -> Error {
        NORVEL_ASSIGN_OR_RETURN(std::optional<std::string> kept,
                                KeepMediaApart(ctx, &db, sessionID, entries[i].body));
        // The statement is bound to views, so a rewritten body must live on until the rows are
        // written. A deque keeps references to its elements valid as more are pushed. The
        // moved-from optional still holds a value, so the test of kept below still picks the right
        // text.
        if (kept) held.push_back(std::move(*kept));
        if (Error e = st.Bind(at, sqlite::UnownedText{entries[i].messageID})) return e;
        return st.Bind(at + 1, sqlite::UnownedText{kept ? held.back() : entries[i].body});
      });
}

}  // namespace internal

Error Store::StartExecution(const Context& ctx, std::string_view sessionID, std::string_view requestID,
                            const Execution& ex) {
  NORVEL_ASSIGN_OR_RETURN(std::string body, json::Marshal(ex));
  return write(ctx, [&](sqlite::Db& db, const Context& c) {
    return internal::StartExecution(c, db, sessionID, requestID, ex.TurnID, body);
  });
}

Result<std::string> Store::StateJSON(const Context& ctx, std::string_view sessionID,
                                     std::string_view kind) {
  Reading r(*this);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      Prepare(r.db(), "SELECT body FROM work_state WHERE session_id = ? AND kind = ?", sessionID,
              kind));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  // A missing row is an error of its own, so callers can tell it from a stored body that is empty.
  if (!row) return sqlite::NoRows();
  return std::string(st.ColumnText(0));
}

Result<std::vector<std::pair<std::string, std::string>>> Store::StatesWithPrefix(
    const Context& ctx, std::string_view sessionID, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> rows;
  Reading r(*this);
  // A range of the primary key rather than LIKE, whose wildcards a prefix
  // may hold.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  // end is now the prefix without its trailing 0xFF bytes, which cannot be raised any further. If
  // nothing is left, as for the prefix \xff, no string bounds the range from above and the query
  // leaves the limit out.
  const bool bounded = !end.empty();
  // Raising the last byte gives the first string past the range. The prefix p/ becomes p0, since 0
  // follows / in ASCII, so p/1 and p/10 lie inside and p0 itself is shut out by the strict
  // comparison. A prefix of a and 0xFF becomes b.
  if (bounded) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      bounded ? Prepare(r.db(),
                        "SELECT kind, body FROM work_state WHERE session_id = ? AND kind >= ? "
                        "AND kind < ? ORDER BY kind",
                        sessionID, prefix, end)
              : Prepare(r.db(),
                        "SELECT kind, body FROM work_state WHERE session_id = ? AND kind >= ? "
                        "ORDER BY kind",
                        sessionID, prefix));
  for (;;) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    rows.emplace_back(std::string(st.ColumnText(0)), std::string(st.ColumnText(1)));
  }
  return rows;
}

Error Store::AcceptSubmission(const Context& ctx, std::string_view sessionID,
                              const Submission& sub) {
  return write(ctx, [&](sqlite::Db& db, const Context& c) {
    return internal::InsertSubmission(c, db, sessionID, sub);
  });
}

Result<Submission> Store::GetSubmission(const Context& ctx, std::string_view sessionID,
                                        std::string_view requestID) {
  Reading r(*this);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      Prepare(r.db(),
              "SELECT request_id, turn_id, state, payload, created_at, fingerprint "
              "FROM submissions WHERE session_id = ? AND request_id = ?",
              sessionID, requestID));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  if (!row) return sqlite::NoRows();
  // The first five columns are in the order readSubmission expects; fingerprint comes last so that
  // it does not shift them.
  Submission s = readSubmission(st);
  s.Fingerprint = std::string(st.ColumnText(5));
  return s;
}

Error Store::SetSubmission(const Context& ctx, std::string_view sessionID,
                           std::string_view requestID, std::string_view turnID,
                           std::string_view state) {
  return run(ctx, kSetSubmission, turnID, state, sessionID, requestID);
}

Error Store::RelinkSubmission(const Context& ctx, std::string_view sessionID,
                              std::string_view requestID, std::string_view turnID) {
  // The state stays as it is. A running submission moved from t1 to t9 is then finished with t9
  // and no longer with t1.
  return run(ctx, "UPDATE submissions SET turn_id = ? WHERE session_id = ? AND request_id = ?",
             turnID, sessionID, requestID);
}

Error Store::FinishSubmissions(const Context& ctx, std::string_view sessionID,
                               std::string_view turnID, std::string_view state) {
  return run(ctx, kFinishSubmissions, state, sessionID, turnID);
}

// Covers all sessions at once and takes every running row for a leftover, so it has to run before
// new work starts: a turn truly under way would be marked uncertain as well.
Error Store::RecoverSubmissions(const Context& ctx) {
  // Goals may change: counted once the writes are done.
  CountOnExit counted{goalWrites_};
  // Declared after counted and so destroyed before it: the mutex is already free when the count is
  // made.
  MutexLock l(mu_);
  NORVEL_RETURN_IF_ERROR(
      db_->Exec(ctx, "UPDATE submissions SET state = 'uncertain' WHERE state = 'running'"));
  // json_set replaces the one field, so the turn and its start time stay in the body.
  NORVEL_RETURN_IF_ERROR(
      db_->Exec(ctx,
                "UPDATE work_state SET body = json_set(body, '$.state', 'uncertain') "
                "WHERE kind = 'execution' AND json_extract(body, '$.state') = 'running'"));
  return db_->Exec(ctx,
                   "UPDATE work_state SET body = json_set(body, '$.status', 'paused') "
                   "WHERE kind = 'goal' AND json_extract(body, '$.status') = 'active'");
}

Result<std::vector<Submission>> Store::PendingSubmissions(const Context& ctx,
                                                          std::string_view sessionID) {
  Reading r(*this);
  // Uncertain submissions are listed with the queued ones. Times are in milliseconds, so several
  // rows can share one; rowid then decides between them.
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      Prepare(r.db(),
              "SELECT request_id, turn_id, state, payload, created_at FROM submissions "
              "WHERE session_id = ? AND state IN ('queued', 'uncertain') "
              "ORDER BY created_at ASC, rowid ASC",
              sessionID));
  std::vector<Submission> out;
  while (true) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    out.push_back(readSubmission(st));
  }
  return out;
}

Result<bool> Store::HasRunningSubmission(const Context& ctx, std::string_view sessionID) {
  Reading r(*this);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st, Prepare(r.db(),
                               "SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id = ? AND "
                               "state = 'running')",
                               sessionID));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  // EXISTS yields a row in either case, so the answer is in its value and not in whether a row
  // came.
  return row && st.ColumnInt64(0) != 0;
}

Error Store::ResolveSubmission(const Context& ctx, std::string_view sessionID,
                               std::string_view requestID) {
  MutexLock l(mu_);
  Result<int64_t> changed = Exec(ctx, *db_,
                                 "UPDATE submissions SET state = 'dismissed' WHERE session_id = ? "
                                 "AND request_id = ? AND state IN ('queued', 'uncertain')",
                                 sessionID, requestID);
  if (!changed.ok() || *changed != 1) return i18n::E("这条输入已不在待恢复状态");
  return Error();
}

Error Store::EditQueuedSubmission(const Context& ctx, std::string_view sessionID,
                                  std::string_view requestID, std::string_view expectedPayload,
                                  std::string_view newPayload) {
  MutexLock l(mu_);
  // Saves only if the stored payload is still the one the caller saw. The texts are compared as
  // they stand, so {"text": "a"} does not match a stored {"text":"a"}.
  NORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          Exec(ctx, *db_,
                               "UPDATE submissions SET payload = ? WHERE session_id = ? AND "
                               "request_id = ? AND state = 'queued' AND payload = ?",
                               newPayload, sessionID, requestID, expectedPayload));
  if (changed != 1) return i18n::E("消息已离开队列或已被修改，无法保存");
  return Error();
}

Result<bool> Store::ReviewExecution(const Context& ctx, std::string_view sessionID,
                                    std::string_view turnID) {
  MutexLock l(mu_);
  // turnID is bound twice: an empty one accepts whichever turn the execution belongs to, any other
  // has to equal its turnId.
  NORVEL_ASSIGN_OR_RETURN(int64_t changed,
                          Exec(ctx, *db_,
                               "UPDATE work_state SET body = json_set(body, '$.state', 'reviewed') "
                               "WHERE session_id = ? AND kind = 'execution' "
                               "AND json_extract(body, '$.state') = 'uncertain' "
                               "AND (? = '' OR json_extract(body, '$.turnId') = ?)",
                               sessionID, turnID, turnID));
  return changed > 0;
}

Error Store::RecordMessageJSON(const Context& ctx, std::string_view sessionID,
                               std::string_view messageID, std::string_view body) {
  return write(ctx, [&](sqlite::Db& db, const Context& c) {
    return internal::Journal(c, db, sessionID, messageID, body);
  });
}

Result<std::vector<std::string>> Store::Transcript(const Context& ctx, std::string_view sessionID) {
  Reading r(*this, /*scan=*/true);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      Prepare(r.db(), "SELECT body FROM transcript WHERE session_id = ? ORDER BY sequence",
              sessionID));
  std::vector<std::string> out;
  while (true) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    out.emplace_back(st.ColumnText(0));
  }
  // Lets go of the finished statement before PutMediaBack works on the same connection.
  st = {};
  for (std::string& body : out) {
    NORVEL_RETURN_IF_ERROR(internal::PutMediaBack(ctx, r.db(), sessionID, body, /*array=*/false));
  }
  return out;
}

}  // namespace norvel::store
