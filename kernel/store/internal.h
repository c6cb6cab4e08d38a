// Helpers shared by the store's source files.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sqlite/sqlite.h"
#include "store/records.h"
#include "store/store.h"

namespace norvel::store::internal {

// A statement with its parameters bound in order.
template <class... A>
Result<sqlite::Stmt> Prepare(sqlite::Db& db, std::string_view sql, A&&... args) {
  Result<sqlite::Stmt> st = db.Prepare(sql);
  if (!st.ok()) return st;
  if (Error e = st->BindAll(std::forward<A>(args)...)) return e;
  return st;
}

// Runs a statement to its end; the number of rows it changed.
template <class... A>
Result<int64_t> Exec(const Context& ctx, sqlite::Db& db, std::string_view sql, A&&... args) {
  Result<sqlite::Stmt> st = Prepare(db, sql, std::forward<A>(args)...);
  if (!st.ok()) return st.error();
  if (Error e = st->Exec(ctx)) return e;
  return db.Changes();
}

// Inserts `count` rows of a session with the statement `head`, one
// "(?1, ?, ?)" a row, then `tail`: ?1 is the session id, and bind(stmt,
// index, row, held) binds a row's other two values from index on; texts
// it makes for them go into held, which lasts until the row is stored.
// Full groups of rows share a statement, so that what a statement costs
// beyond its rows is paid once a group when an answer of many calls is
// stored; the rest go one at a time (two texts in the statement cache,
// whatever the counts).
template <class BindRow>
Error InsertRows(const Context& ctx, sqlite::Db& db, std::string_view head, std::string_view tail,
                 std::string_view sessionID, size_t count, const BindRow& bind) {
  constexpr size_t kGroup = 64;
  auto text = [&](size_t rows) {
    std::string s(head);
    for (size_t i = 0; i < rows; i++) s += i ? ", (?1, ?, ?)" : " (?1, ?, ?)";
    return s += tail;
  };
  const std::string one = text(1);
  const std::string group = count >= kGroup ? text(kGroup) : std::string();
  std::deque<std::string> held;
  for (size_t at = 0; at < count;) {
    const size_t rows = count - at >= kGroup ? kGroup : 1;
    Result<sqlite::Stmt> st = db.Prepare(rows == kGroup ? group : one);
    if (!st.ok()) return st.error();
    if (Error e = st->Bind(1, sqlite::UnownedText{sessionID})) return e;
    for (size_t i = 0; i < rows; i++) {
      if (Error e = bind(*st, static_cast<int>(2 + 2 * i), at + i, held)) return e;
    }
    if (Error e = st->Exec(ctx)) return e;
    held.clear();
    at += rows;
  }
  return Error();
}

// Runs fn in a transaction of its own, unless db is in one already (the
// writes of a batch commit together): one commit for all its statements.
template <class F>
Error Transacted(const Context& ctx, sqlite::Db& db, F&& fn) {
  if (db.InTransaction()) return fn();
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(ctx, db);
  if (!tx.ok()) return tx.error();
  if (Error e = fn()) return e;
  return tx->Commit(ctx);
}

// StartExecution's, AcceptSubmission's and RecordMessageJSON's statements,
// run in the caller's write (work.cc); body is the marshalled execution.
Error StartExecution(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                     std::string_view requestID, std::string_view turnID, std::string_view body);
// The ended execution's PutState and FinishSubmissions, the same way.
Error FinishExecution(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                      const Execution& ex, std::string_view body);
Error InsertSubmission(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                       const Submission& sub);
Error Journal(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
              std::string_view messageID, std::string_view body);
Error JournalAll(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                 const std::vector<SaveAlong::Entry>& entries);

// The list columns: id, title, created_at, updated_at, workdir, model,
// turn_count, the config's "parentId" and archived_at.
extern const std::string_view kSummaryColumns;
// A Summary from a row that starts with kSummaryColumns.
Summary ReadSummary(const sqlite::Stmt& st);

// Byte position of the folded query in the folded text, turned into a
// character index of the unfolded text; -1 when absent. `scratch` is reused
// between calls.
int64_t FoldedIndex(std::string_view text, std::string_view foldedQuery, std::string& scratch);
// Full Unicode case folding (common and full mappings).
void FoldInto(std::string_view s, std::string& out);
// False only when no string of the JSON text can hold the folded query: the
// whole text, folded with its escapes resolved, does not hold it.
bool MayHold(std::string_view json, std::string_view foldedQuery, std::string& scratch);

// --- the history rows (history.cc) ---
// The elements of a JSON array, each its exact text; nullopt when the text
// is no JSON array.
std::optional<std::vector<std::string_view>> SplitHistory(std::string_view messages);
// Creates the history table where it is missing and moves every history
// still held by the messages column into it, in one transaction: an older
// file is either left as it was or wholly moved. `moved` runs after each
// session's.
Error MoveHistoriesToRows(const Context& ctx, sqlite::Db& db,
                          const std::function<void(std::string_view)>& moved);
// Writes the session's rows: what differs from the stored ones (or what the
// history names as changed), and deletes those past its end. `fresh`: the
// session has no rows yet.
Error WriteHistory(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                   const Store::History& history, bool fresh);
// Reads the session's rows with `rows` (a statement of kHistoryRows) into
// out as one JSON array; false, with out untouched, when it has none. The
// pictures its rows refer to are not put back (PutMediaBack).
extern const std::string_view kHistoryRows;
Result<bool> ReadHistory(const Context& ctx, sqlite::Stmt& rows, std::string_view sessionID,
                         std::string& out);

// --- pictures kept once per session (media.cc) ---
// The message body as it is stored, with its large pictures referred to
// rather than held; none when it is stored as it is. With db, the pictures
// it refers to are written to the session's media rows (once each).
Result<std::optional<std::string>> KeepMediaApart(const Context& ctx, sqlite::Db* db,
                                                  std::string_view sessionID,
                                                  std::string_view body);
// Puts the pictures that a stored body (array: a JSON array of them)
// refers to back in place.
Error PutMediaBack(const Context& ctx, sqlite::Db& db, std::string_view sessionID,
                   std::string& text, bool array);

}  // namespace norvel::store::internal

namespace norvel::store {

template <class... A>
Error Store::run(const Context& ctx, std::string_view sql, A&&... args) {
  return write(ctx, [&](sqlite::Db& db, const Context& c) { return internal::Exec(c, db, sql, args...).error(); });
}

// Adds one to n when it goes out of scope.
struct CountOnExit {
  std::atomic<uint64_t>& n;
  ~CountOnExit() { n++; }
};

// The connection one read runs on, for as long as it lives; statements made
// on it must be gone first (declare them after it).
class Store::Reading {
 public:
  // A scan reads much (whole histories, every session): it takes a reader
  // at once rather than hold the writer's connection.
  explicit Reading(Store& st, bool scan = false);
  ~Reading();
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  sqlite::Db& db() { return *db_; }

 private:
  Store& st_;
  std::unique_ptr<sqlite::Db> own_;
  sqlite::Db* db_ = nullptr;
};

}  // namespace norvel::store
