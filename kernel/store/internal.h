// Helpers shared by the store's source files.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace norvel::store::internal

namespace norvel::store {

template <class... A>
Error Store::run(const Context& ctx, std::string_view sql, A&&... args) {
  return write(ctx, [&](sqlite::Db& db, const Context& c) { return internal::Exec(c, db, sql, args...).error(); });
}

}  // namespace norvel::store
