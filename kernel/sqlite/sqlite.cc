/*
 * Runs SQL over SQLite connections, with compiled statements reused, running steps stoppable by a
 * context, and failures carrying SQLite's result code. A statement travels from Prepare, which
 * takes an idle one or compiles the text, through Bind and Step, and into the cache when its Stmt
 * ends. A Db and its statements share that cache, so a Stmt may end after its connection has
 * closed. Each step publishes its context in the Db's active_, which the progress handler polls.
 * Tx sends its BEGIN, COMMIT and ROLLBACK through Db::Exec, so its Db must outlive it.
 */
#include "sqlite/sqlite.h"

#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "base/strings.h"

namespace norvel::sqlite {

// The 0 for an error without a ResultCode equals SQLITE_OK, so it means "not from SQLite" and says
// nothing about success.
int Code(const Error& err) {
  const ResultCode* rc = err.As<ResultCode>();
  return rc ? rc->code : 0;
}

// Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff
// is 5, SQLITE_BUSY.
int PrimaryCode(const Error& err) { return Code(err) & 0xff; }

Error FromCode(int code, std::string_view message, int sysErrno) {
  // An empty message takes SQLite's generic text for the code, so FromCode(SQLITE_READONLY) reads
  // "attempt to write a readonly database (8)".
  std::string msg = message.empty() ? std::string(sqlite3_errstr(code)) : std::string(message);
  msg += " (" + std::to_string(code) + ")";
  return Error::WithDetail(std::move(msg), std::make_shared<ResultCode>(code, sysErrno));
}

const Error& NoRows() {
  // One shared instance, built on first use, so that callers have a fixed error to compare against
  // with Is.
  static const Error e = Error::New("sql: no rows in result set");
  return e;
}

namespace {

// An error of the connection's last call; rc is the code that call returned.
Error connError(sqlite3* db, int rc) {
  // The text belongs to the connection and changes with its next call, so it is copied into the
  // Error before anything else touches db. A null db leaves only the generic text.
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the last call only while it still holds its
  // code; otherwise fall back to the generic text of rc.
  if (db && (sqlite3_extended_errcode(db) & 0xff) != (rc & 0xff)) msg = nullptr;
  // The system's error number tells a full disk or a read-only place from
  // other failures of the files.
  int primary = rc & 0xff, sys = 0;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL ||
             primary == SQLITE_READONLY)) {
    // Asked for only with these four primary codes; with others the detail keeps 0, so that an
    // unrelated number left on the connection is not reported.
    sys = sqlite3_system_errno(db);
  }
  return FromCode(rc, msg ? std::string_view(msg) : std::string_view(), sys);
}

}  // namespace

// The idle statements of one connection, by their SQL text. Shared with the
// statements it handed out, which may end after their connection has closed
// and then are finalized instead.
class StmtCache {
 public:
  // At most this many idle statements; the least recently used goes first.
  static constexpr size_t kIdle = 64;

  // Taking removes the entry, so a compiled statement has one owner at a time; a second Prepare of
  // the same text while the first is in use compiles another. The match is byte for byte: a
  // different space or letter case misses.
  sqlite3_stmt* Take(std::string_view sql) {
    MutexLock g(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->sql == sql) {
        sqlite3_stmt* st = it->st;
        idle_.erase(it);
        return st;
      }
    }
    return nullptr;
  }

  // st is reset and has no bindings.
  void Give(sqlite3_stmt* st) {
    // The key is the text SQLite kept, which ends with the first statement: one prepared from
    // "SELECT 1; SELECT 2" is filed under "SELECT 1;".
    std::string_view sql = sqlite3_sql(st) ? std::string_view(sqlite3_sql(st)) : std::string_view();
    // Assumes the statement is to be finalized; it is spared only if the cache is open and holds
    // no other statement of the same text.
    sqlite3_stmt* drop = st;
    {
      MutexLock g(mu_);
      bool known = false;
      for (const Idle& i : idle_) known = known || i.sql == sql;
      if (!closed_ && !known) {
        drop = nullptr;
        if (idle_.size() >= kIdle) {
          // With 64 idle entries the front one, returned longest ago, makes room, and the size
          // stays at 64. Its entry is erased before the statement is finalized because its sql
          // view points into the statement.
          drop = idle_.front().st;
          idle_.erase(idle_.begin());
        }
        idle_.push_back(Idle{sql, st});
      }
    }
    // Finalized after the lock is released, so other users of the cache don't wait for it.
    if (drop) sqlite3_finalize(drop);
  }

  // Finalizes the idle statements; later ones are finalized as they return.
  void Close() {
    std::vector<Idle> idle;
    {
      MutexLock g(mu_);
      // Set under the same lock as the swap: a statement returned at the same moment is either in
      // the list taken here or sees closed_ and is finalized by Give.
      closed_ = true;
      idle.swap(idle_);
    }
    for (const Idle& i : idle) sqlite3_finalize(i.st);
  }

 private:
  struct Idle {
    std::string_view sql;  // the statement's own text, alive with it
    sqlite3_stmt* st;
  };
  Mutex mu_;
  // Oldest first.
  std::vector<Idle> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Makes a stepping statement stoppable by its context.
class StepGuard {
 public:
  // The Db must be open and the context alive until the guard ends, since both are used through
  // plain pointers meanwhile.
  StepGuard(Db* db, const Context& ctx) : db_(db) {
    prev_ = db_->active_.exchange(&ctx);
    sqlite3* raw = db_->db_;
    // An interrupt sent before sqlite3_step begins has no effect; the progress handler covers that
    // gap, as it finds the context done through active_.
    reg_ = ctx.OnDone([raw] { sqlite3_interrupt(raw); });
  }
  ~StepGuard() {
    // Must come before the guard ends: an interrupt still on its way could otherwise stop the
    // connection's next statement.
    reg_ = Registration();  // waits for a running interrupt
    // Puts back the earlier context instead of null, so that a step started from inside another
    // step leaves the outer one stoppable.
    db_->active_.store(prev_);
  }

 private:
  Db* db_;
  const Context* prev_;
  Registration reg_;
};

// --- Stmt ---------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      cache_(std::move(o.cache_)),
      names_(std::move(o.names_)) {}

// Hands back the statement held so far before taking the new one; assigning to itself must skip
// this, or the statement would be lost.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    cache_ = std::move(o.cache_);
    names_ = std::move(o.names_);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  // Both members are emptied first, so a second release finds nothing and the statement can't be
  // returned twice.
  sqlite3_stmt* st = std::exchange(st_, nullptr);
  std::shared_ptr<StmtCache> cache = std::move(cache_);
  if (!st) return;
  if (!cache) {
    sqlite3_finalize(st);
    return;
  }
  // Ends a half-read query's read transaction; text bound without a copy
  // must not outlive its owner inside the cache.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  cache->Give(st);
}

std::string_view Stmt::Sql() const {
  const char* s = st_ ? sqlite3_sql(st_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

// Returns from the enclosing Bind on failure. On an empty Stmt the bind call gives SQLITE_MISUSE
// and the handle is null, which connError answers with the generic text.
#define NORVEL_SQLITE_BIND(call)                                         \
  do {                                                                   \
    int rc_ = (call);                                                    \
    if (rc_ != SQLITE_OK) return connError(sqlite3_db_handle(st_), rc_); \
  } while (0)

Error Stmt::Bind(int idx, int64_t v) {
  NORVEL_SQLITE_BIND(sqlite3_bind_int64(st_, idx, v));
  return Error();
}

Error Stmt::Bind(int idx, double v) {
  NORVEL_SQLITE_BIND(sqlite3_bind_double(st_, idx, v));
  return Error();
}

Error Stmt::Bind(int idx, std::string_view v) {
  // A non-null pointer keeps an empty text from binding as NULL.
  NORVEL_SQLITE_BIND(sqlite3_bind_text64(st_, idx, v.data() ? v.data() : "", v.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
  return Error();
}

Error Stmt::Bind(int idx, UnownedText v) {
  // SQLITE_STATIC makes SQLite keep the caller's pointer. The bindings are cleared when the Stmt
  // ends, so the text need not live longer than that.
  NORVEL_SQLITE_BIND(sqlite3_bind_text64(st_, idx, v.text.data() ? v.text.data() : "",
                                         v.text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return Error();
}

Error Stmt::Bind(int idx, BlobView v) {
  NORVEL_SQLITE_BIND(sqlite3_bind_blob64(st_, idx, v.data.data() ? v.data.data() : "",
                                         v.data.size(), SQLITE_TRANSIENT));
  return Error();
}

Error Stmt::Bind(int idx, std::nullptr_t) {
  NORVEL_SQLITE_BIND(sqlite3_bind_null(st_, idx));
  return Error();
}

#undef NORVEL_SQLITE_BIND

int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(st_); }

int Stmt::ParamIndex(std::string_view name) const {
  // The copy supplies the terminating zero that SQLite needs and a string_view may lack.
  std::string n(name);
  return sqlite3_bind_parameter_index(st_, n.c_str());
}

Error Stmt::stepError(int rc, const Context& ctx) {
  Error err;
  // An interrupt counts as the context's doing only if the context is done; one raised through the
  // raw handle is reported as SQLite's own error.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) {
    Error cause = ctx.Err();
    err = Error::WithDetail(cause.Message(), std::make_shared<ResultCode>(rc), cause);
  } else {
    // The error is read before the reset below, which is another call on the connection. The reset
    // leaves the statement ready to run again with its bindings.
    err = connError(sqlite3_db_handle(st_), rc);
  }
  sqlite3_reset(st_);
  return err;
}

Result<bool> Stmt::Step(const Context& ctx) {
  if (!st_) return Error::New("sqlite: statement not prepared");
  // An interrupt that arrives while no statement runs is forgotten by SQLite.
  if (ctx.Done()) {
    Error cause = ctx.Err();
    return Error::WithDetail(cause.Message(), std::make_shared<ResultCode>(SQLITE_INTERRUPT),
                             cause);
  }
  int rc;
  {
    // The inner scope ends the guard before rc is examined, so no interrupt can disturb the error
    // handling that follows.
    StepGuard guard(db_, ctx);
    rc = sqlite3_step(st_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return stepError(rc, ctx);
}

Error Stmt::Exec(const Context& ctx) {
  while (true) {
    // Step has already reset the statement if SQLite failed it, so the error can be returned as it
    // is.
    Result<bool> r = Step(ctx);
    if (!r.ok()) return r.error();
    if (!*r) return Error();
  }
}

void Stmt::Reset() {
  if (st_) sqlite3_reset(st_);
}

void Stmt::ClearBindings() {
  if (st_) sqlite3_clear_bindings(st_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }

std::string_view Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? std::string_view(n) : std::string_view();
}

int Stmt::ColumnIndex(std::string_view name) const {
  // The name map is built on the first lookup and kept with the Stmt, so reading many rows by name
  // pays for it once.
  if (!names_) {
    names_ = std::make_unique<std::unordered_map<std::string, int>>();
    int n = ColumnCount();
    // emplace keeps the first of equal names, so for two columns called "id" the lookup gives the
    // left one.
    for (int i = 0; i < n; i++) names_->emplace(std::string(ColumnName(i)), i);
  }
  auto it = names_->find(std::string(name));
  if (it != names_->end()) return it->second;
  int n = ColumnCount();
  for (int i = 0; i < n; i++) {
    // Reached only without an exact match. With columns "id" and "ID", "ID" finds 1 above, while
    // "Id" falls through to here and finds 0.
    if (str::EqualFoldASCII(ColumnName(i), name)) return i;
  }
  return -1;
}

Type Stmt::ColumnType(int i) const { return static_cast<Type>(sqlite3_column_type(st_, i)); }

int64_t Stmt::ColumnInt64(int i) const { return sqlite3_column_int64(st_, i); }

double Stmt::ColumnDouble(int i) const { return sqlite3_column_double(st_, i); }

std::string_view Stmt::ColumnText(int i) const {
  // The text is fetched before its length because the fetch may convert the value, say the integer
  // 42 to "42", and the byte count must be that of the converted form. Taking the length from the
  // count keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

std::string_view Stmt::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  // SQLite gives a null pointer for an empty blob as well as for NULL; ColumnIsNull tells them
  // apart.
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

std::string_view Stmt::ColumnDeclType(int i) const {
  const char* t = sqlite3_column_decltype(st_, i);
  return t ? std::string_view(t) : std::string_view();
}

Type Stmt::ColumnType(std::string_view name) const {
  int i = ColumnIndex(name);
  return i < 0 ? Type::Null : ColumnType(i);
}
int64_t Stmt::ColumnInt64(std::string_view name) const {
  int i = ColumnIndex(name);
  return i < 0 ? 0 : ColumnInt64(i);
}
double Stmt::ColumnDouble(std::string_view name) const {
  int i = ColumnIndex(name);
  return i < 0 ? 0 : ColumnDouble(i);
}
std::string_view Stmt::ColumnText(std::string_view name) const {
  int i = ColumnIndex(name);
  return i < 0 ? std::string_view() : ColumnText(i);
}
std::string_view Stmt::ColumnBlob(std::string_view name) const {
  int i = ColumnIndex(name);
  return i < 0 ? std::string_view() : ColumnBlob(i);
}

// --- Db -------------------------------------------------------------------

Db::~Db() { Close(); }

// SQLite calls this on the stepping thread every so many VM instructions; a non-zero result ends
// the step with SQLITE_INTERRUPT. With no context published it lets the work go on.
int Db::progress(void* self) {
  const Context* ctx = static_cast<Db*>(self)->active_.load();
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

Result<std::unique_ptr<Db>> Db::Open(std::string_view path, const OpenOptions& opts) {
  std::unique_ptr<Db> db(new Db());
  db->path_ = std::string(path);
  db->cache_ = std::make_shared<StmtCache>();
  int flags = opts.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!opts.readOnly && opts.create) flags |= SQLITE_OPEN_CREATE;
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(db->path_.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. It holds the message, so the
    // error is built first, and it must still be closed.
    Error err = connError(db->db_, rc);
    sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    return err;
  }
  sqlite3_extended_result_codes(db->db_, 1);
  // A file it may not write SQLite opens for reading instead, and says so
  // only at the first write, far from here: refuse it now, as a read-only
  // place is refused.
  if (!opts.readOnly && sqlite3_db_readonly(db->db_, "main") == 1) {
    sqlite3_close_v2(db->db_);
    // Cleared so that the Db's destructor doesn't close the handle again.
    db->db_ = nullptr;
    return FromCode(SQLITE_READONLY, "", EACCES);
  }
  // A value of 0 or less falls back to 1000, since SQLite would take it as an order to remove the
  // handler. The Db's address is registered here, so the object must stay in place.
  sqlite3_progress_handler(db->db_, opts.progressOps > 0 ? opts.progressOps : 1000, &Db::progress,
                           db.get());
  for (const std::string& p : opts.pragmas) {
    // Returning early destroys db, which closes the connection.
    if (Error e = db->Exec(Context::Background(), "PRAGMA " + p)) return e;
  }
  if (opts.busyTimeoutMs > 0) {
    if (Error e = db->SetBusyTimeout(opts.busyTimeoutMs)) return e;
  }
  return db;
}

Result<Stmt> Db::Prepare(std::string_view sql, std::string_view* tail) {
  if (!db_) return Error::New("sqlite: database is closed");
  // An idle statement of exactly this text is this text compiled, and it
  // was the whole of it.
  if (sqlite3_stmt* idle = cache_->Take(sql)) {
    // An empty view at the end of sql, which tells Exec that nothing is left to run.
    if (tail) *tail = sql.substr(sql.size());
    return Stmt(this, idle, cache_);
  }
  sqlite3_stmt* st = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &end);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return connError(db_, rc);
  }
  // end points into the caller's text, so the tail is a view of it and lives no longer. For "A; B"
  // the statement is "A;" and the tail " B". Blank or comment-only text succeeds with a null st,
  // hence the valid() checks in the callers.
  if (tail) *tail = sql.substr(static_cast<size_t>(end - sql.data()));
  return Stmt(this, st, cache_);
}

Error Db::Exec(const Context& ctx, std::string_view sql) {
  while (!sql.empty()) {
    std::string_view rest;
    // Declared inside the loop, so each statement is reset and returned before the next is
    // prepared. In a script, lookups use all the remaining text, so only its last statement can
    // come from the cache.
    Result<Stmt> st = Prepare(sql, &rest);
    if (!st.ok()) return st.error();
    if (st->valid()) {  // null for white space and comments
      if (Error e = st->Exec(ctx)) return e;
    }
    // A tail as long as the input means nothing was consumed, and going on would loop forever.
    if (rest.size() == sql.size()) break;
    sql = rest;
  }
  return Error();
}

Result<int64_t> Db::QueryInt64(const Context& ctx, std::string_view sql) {
  NORVEL_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  if (!st.valid()) return NoRows();
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  if (!row) return NoRows();
  // Later rows are not read; the end of st resets the query and so ends its read. A NULL in the
  // first column comes back as 0.
  return st.ColumnInt64(0);
}

Result<std::string> Db::QueryText(const Context& ctx, std::string_view sql) {
  NORVEL_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  if (!st.valid()) return NoRows();
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  if (!row) return NoRows();
  // Copied because the view dies when st is reset on return.
  return std::string(st.ColumnText(0));
}

int64_t Db::LastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int64_t Db::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
int64_t Db::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : 0; }
bool Db::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Error Db::SetBusyTimeout(int ms) {
  if (!db_) return Error::New("sqlite: database is closed");
  int rc = sqlite3_busy_timeout(db_, ms);
  return rc == SQLITE_OK ? Error() : connError(db_, rc);
}

Error Db::LastError() const {
  if (!db_) return Error();
  // Reports the state left by the most recent call, so it must be asked before the connection is
  // used again.
  int rc = sqlite3_extended_errcode(db_);
  if (rc == SQLITE_OK) return Error();
  return FromCode(rc, sqlite3_errmsg(db_));
}

namespace {

// Runs a PRAGMA query and collects one value per row.
template <class T, class F>
Result<std::vector<T>> pragmaRows(Db& db, const Context& ctx, const std::string& sql, F read) {
  NORVEL_ASSIGN_OR_RETURN(Stmt st, db.Prepare(sql));
  std::vector<T> out;
  while (true) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) return out;
    // read must copy what it keeps, as the next Step invalidates the row's views.
    out.push_back(read(st));
  }
}

}  // namespace

Result<std::vector<ColumnInfo>> Db::TableInfo(const Context& ctx, std::string_view table) {
  // A table that doesn't exist gives no rows, so the result is an empty list and not an error.
  return pragmaRows<ColumnInfo>(*this, ctx, "PRAGMA table_info(" + QuoteIdent(table) + ")",
                                [](const Stmt& st) {
                                  ColumnInfo c;
                                  c.cid = static_cast<int>(st.ColumnInt64(0));
                                  c.name = std::string(st.ColumnText(1));
                                  c.type = std::string(st.ColumnText(2));
                                  c.notNull = st.ColumnInt64(3) != 0;
                                  // Tells a column without a default, left as nullopt, from one
                                  // whose default is an empty piece of text.
                                  if (!st.ColumnIsNull(4)) {
                                    c.defaultValue = std::string(st.ColumnText(4));
                                  }
                                  c.pk = static_cast<int>(st.ColumnInt64(5));
                                  return c;
                                });
}

Result<std::vector<IndexInfo>> Db::IndexList(const Context& ctx, std::string_view table) {
  return pragmaRows<IndexInfo>(*this, ctx, "PRAGMA index_list(" + QuoteIdent(table) + ")",
                               [](const Stmt& st) {
                                 IndexInfo ix;
                                 ix.name = std::string(st.ColumnText(1));
                                 ix.unique = st.ColumnInt64(2) != 0;
                                 ix.origin = std::string(st.ColumnText(3));
                                 ix.partial = st.ColumnInt64(4) != 0;
                                 return ix;
                               });
}

Result<std::vector<std::string>> Db::IndexColumns(const Context& ctx, std::string_view index) {
  // An index over an expression or the rowid has no column name there, and its entry becomes an
  // empty string.
  return pragmaRows<std::string>(*this, ctx, "PRAGMA index_info(" + QuoteIdent(index) + ")",
                                 [](const Stmt& st) { return std::string(st.ColumnText(2)); });
}

Result<bool> Db::TableExists(const Context& ctx, std::string_view table) {
  NORVEL_ASSIGN_OR_RETURN(Stmt st,
                          Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
  NORVEL_RETURN_IF_ERROR(st.Bind(1, table));
  // The row itself is the answer: true if one came, false if the query ended at once. Views don't
  // count, as the type must be 'table'.
  return st.Step(ctx);
}

Error Db::SyncJournal() {
  if (!db_) return Error::New("sqlite: database is closed");
  sqlite3_file* f = nullptr;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f);
  // Uses FromCode and not connError here and below: the file's methods are called directly, so the
  // connection's message need not describe the failure.
  if (rc != SQLITE_OK) return FromCode(rc);
  if (f == nullptr || f->pMethods == nullptr) return Error();
  rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
  return rc == SQLITE_OK ? Error() : FromCode(rc);
}

// Read through the connection's own file: a descriptor of ours, once
// closed, would drop the POSIX locks every connection of this process holds
// on the file.
std::optional<uint32_t> Db::FileChangeCounter() const {
  if (!db_) return std::nullopt;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr) {
    return std::nullopt;
  }
  // Bytes 18 and 19: the write and read format versions, 1 for a rollback
  // journal and 2 for a write-ahead log; 24 to 27: the counter, big-endian.
  unsigned char h[10];
  // A file too short for these ten bytes, such as a new and still empty one, fails the read and
  // gives nothing.
  if (f->pMethods->xRead(f, h, sizeof h, 18) != SQLITE_OK) return std::nullopt;
  if (h[0] != 1 || h[1] != 1) return std::nullopt;
  // h starts at byte 18, so byte 24 is h[6]. Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Widening
  // first keeps the shift by 24 out of signed int.
  return uint32_t{h[6]} << 24 | uint32_t{h[7]} << 16 | uint32_t{h[8]} << 8 | uint32_t{h[9]};
}

void Db::OnCommit(std::function<void()> fn) {
  if (!db_) return;
  onCommit_ = std::move(fn);
  if (!onCommit_) {
    // Unhooked at once, because the callback below calls onCommit_ without testing it and an empty
    // function would throw.
    sqlite3_commit_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_commit_hook(
      db_,
      [](void* self) {
        static_cast<Db*>(self)->onCommit_();
        // Zero lets the commit go ahead; any other value would turn it into a rollback.
        return 0;
      },
      this);
}

void Db::OnLogCommit(std::function<void(int)> fn) {
  if (!db_) return;
  onLogCommit_ = std::move(fn);
  if (!onLogCommit_) {
    sqlite3_wal_autocheckpoint(db_, 1000);  // SQLite's default
    return;
  }
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Db*>(self)->onLogCommit_(frames);
        // The commit has already happened; another code would make the committing statement report
        // an error all the same.
        return SQLITE_OK;
      },
      this);
}

Error Db::CheckpointLog() {
  if (!db_) return Error::New("sqlite: database is closed");
  // The null name covers every attached database, not only main.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : connError(db_, rc);
}

Error Db::Close() {
  if (!db_) return Error();
  // Comes first: idle statements count as open ones and would make sqlite3_close refuse.
  cache_->Close();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Statements are still open: the connection closes once they are gone.
    Error err = connError(db_, rc);
    // Called after the error is built, since the handle may not be used any more. Statements still
    // out finalize themselves through the closed cache, and the last of them frees the connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return Error();
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // The name a"b becomes "a""b", so a quote inside can't end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// --- Tx -------------------------------------------------------------------

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction held so far is rolled back before the new one is taken over; its error, if
    // there is one, is dropped.
    Rollback();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Tx::~Tx() { Rollback(); }

Result<Tx> Tx::Begin(const Context& ctx, Db& db, TxMode mode) {
  const char* sql = mode == TxMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TxMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                : "BEGIN";
  // The Tx is created only after BEGIN succeeded, so a failed start leaves nothing to roll back.
  // SQLite refuses a BEGIN inside an open transaction, so these don't nest.
  NORVEL_RETURN_IF_ERROR(db.Exec(ctx, sql));
  return Tx(&db);
}

Error Tx::Commit(const Context& ctx) {
  if (!db_) return Error::New("sqlite: transaction is not active");
  Error err = db_->Exec(ctx, "COMMIT");
  if (err) return err;  // still active: the destructor rolls back
  db_ = nullptr;
  return Error();
}

Error Tx::Rollback() {
  if (!db_) return Error();
  // Cleared before the attempt, so a rollback is tried once even if it fails.
  Db* db = std::exchange(db_, nullptr);
  // Some failures, a full disk for instance, can make SQLite end the transaction itself, and a
  // ROLLBACK then would be an error. A closed Db also reports no transaction.
  if (!db->InTransaction()) return Error();  // SQLite already rolled back
  // Uses the background context because Step refuses to run under one that is done, which is often
  // the very reason for rolling back.
  return db->Exec(Context::Background(), "ROLLBACK");
}

}  // namespace norvel::sqlite
