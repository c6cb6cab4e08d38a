// A thin RAII layer over the SQLite C API.
//
//   Db       one connection (sqlite3*). Not internally locked: one thread at a
//            time; callers that share a Db serialise its use (a Mutex held
//            across a statement's whole iteration).
//   Stmt     one prepared statement with typed binds and columns (by index,
//            0-based for columns and 1-based for parameters as in SQLite, or
//            by name). When destroyed it goes back to its connection, reset
//            and with its bindings cleared, for the next Prepare of the same
//            text: the statements a connection runs over and over are
//            compiled once.
//   Tx       a transaction (BEGIN IMMEDIATE by default) rolled back when
//            destroyed without Commit.
//
// Errors keep SQLite's raw result code: every failure carries a `ResultCode`
// detail (extended code; the primary code is its low 8 bits), found anywhere
// in a wrapped chain with Code(err) / PrimaryCode(err). Messages are
// SQLite's own text, e.g. "file is not a database".
//
// Contexts: every call that runs SQL takes a Context. While a statement steps,
// a progress handler stops it once the context is done, and the context's
// OnDone interrupts it at once (sqlite3_interrupt). A stopped step fails with
// SQLITE_INTERRUPT and the context's error as its cause, so both
// Is(Canceled()) / Is(DeadlineExceeded()) and PrimaryCode == SQLITE_INTERRUPT
// hold.
//
// Example:
//   sqlite::OpenOptions opts;
//   opts.pragmas = {"foreign_keys(1)"};
//   auto db = sqlite::Db::Open("/data/x.db", opts);
//   auto st = db->Prepare("SELECT id, title FROM t WHERE id > ?");
//   st->Bind(1, int64_t{5});
//   while (true) {
//     NORVEL_ASSIGN_OR_RETURN(bool row, st->Step(ctx));
//     if (!row) break;
//     use(st->ColumnInt64(0), st->ColumnText("title"));
//   }
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace norvel::sqlite {

// The raw SQLite result code of a failure (extended when SQLite gave one),
// and for a failure of the file system beneath it the system's error
// number (0 when there was none).
struct ResultCode : ErrorDetail {
  explicit ResultCode(int c, int sys = 0) : code(c), sysErrno(sys) {}
  int code;
  int sysErrno;
  int Primary() const { return code & 0xff; }
};

// The extended result code carried by err or any error it wraps; 0 if none.
int Code(const Error& err);
// Code(err) & 0xff.
int PrimaryCode(const Error& err);
// An error with SQLite's message for code and the code (and sysErrno) as
// detail.
Error FromCode(int code, std::string_view message = {}, int sysErrno = 0);

// The no-row condition: a query that had to return a row found none. Callers
// test it with err.Is(NoRows()).
const Error& NoRows();

// Column (and value) types as SQLite reports them.
enum class Type {
  Integer = SQLITE_INTEGER,
  Float = SQLITE_FLOAT,
  Text = SQLITE_TEXT,
  Blob = SQLITE_BLOB,
  Null = SQLITE_NULL
};

// A blob parameter (a std::string_view binds as text).
struct BlobView {
  std::string_view data;
};

// Text bound without a copy, for large values: the caller keeps it alive
// and unchanged until the statement is finalized or rebound.
struct UnownedText {
  std::string_view text;
};

class Db;
class StmtCache;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool valid() const { return st_ != nullptr; }
  sqlite3_stmt* raw() const { return st_; }
  // The SQL text the statement was prepared from.
  std::string_view Sql() const;

  // Parameters are 1-based. Text and blobs are copied by SQLite, UnownedText
  // is not.
  Error Bind(int idx, int64_t v);
  Error Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Error Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Error Bind(int idx, double v);
  Error Bind(int idx, std::string_view v);
  Error Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Error Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Error Bind(int idx, BlobView v);
  Error Bind(int idx, UnownedText v);
  Error Bind(int idx, std::nullptr_t);
  // Named parameters, with their prefix (":name", "@name", "$name").
  template <class T>
  Error Bind(std::string_view name, T&& v) {
    int idx = ParamIndex(name);
    if (idx <= 0) return Error::New("sqlite: no parameter named " + std::string(name));
    return Bind(idx, std::forward<T>(v));
  }
  // Binds the values to parameters 1..n in order.
  template <class... A>
  Error BindAll(A&&... args) {
    Error err;
    int idx = 0;
    ((err = err ? err : Bind(++idx, std::forward<A>(args))), ...);
    return err;
  }
  int ParamCount() const;
  // 1-based index of a named parameter; 0 when there is none.
  int ParamIndex(std::string_view name) const;

  // Runs the statement to its next row: true for a row, false when done.
  Result<bool> Step(const Context& ctx);
  // Steps until done, ignoring rows (for statements that change data).
  Error Exec(const Context& ctx);
  // Ready to run again; bindings stay.
  void Reset();
  void ClearBindings();

  // Columns of the current row, 0-based. Text and blob views stay valid until
  // the next Step, Reset or the statement's end.
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  // 0-based index of a result column by name (exact, then ignoring ASCII
  // case); -1 when none.
  int ColumnIndex(std::string_view name) const;
  Type ColumnType(int i) const;
  bool ColumnIsNull(int i) const { return ColumnType(i) == Type::Null; }
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string_view ColumnText(int i) const;
  std::string_view ColumnBlob(int i) const;
  // The declared type of a result column that comes from a table ("" else).
  std::string_view ColumnDeclType(int i) const;

  // By name; an unknown name reads as NULL / 0 / "".
  Type ColumnType(std::string_view name) const;
  int64_t ColumnInt64(std::string_view name) const;
  double ColumnDouble(std::string_view name) const;
  std::string_view ColumnText(std::string_view name) const;
  std::string_view ColumnBlob(std::string_view name) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* st, std::shared_ptr<StmtCache> cache)
      : db_(db), st_(st), cache_(std::move(cache)) {}
  Error stepError(int rc, const Context& ctx);
  // Hands the statement back to its connection's cache (or finalizes it).
  void release();
  Db* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  mutable std::unique_ptr<std::unordered_map<std::string, int>> names_;
};

struct OpenOptions {
  // Open for reading only; otherwise read-write.
  bool readOnly = false;
  // Create the file when it does not exist (ignored with readOnly).
  bool create = true;
  // Interpret the path as a "file:" URI.
  bool uri = false;
  // PRAGMA bodies run on the connection right after it opens, before any
  // other statement, e.g. "foreign_keys(1)". A failure fails Open.
  std::vector<std::string> pragmas;
  // When > 0, sqlite3_busy_timeout after the pragmas.
  int busyTimeoutMs = 0;
  // VM instructions between two context checks of the progress handler.
  int progressOps = 1000;
};

// One row of PRAGMA table_info.
struct ColumnInfo {
  int cid = 0;
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;  // the default's SQL text
  int pk = 0;                               // position in the primary key, 0 = none
};

// One row of PRAGMA index_list.
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::string origin;  // "c" (CREATE INDEX), "u" (UNIQUE), "pk"
  bool partial = false;
};

class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  static Result<std::unique_ptr<Db>> Open(std::string_view path, const OpenOptions& opts = {});

  sqlite3* raw() const { return db_; }
  const std::string& Path() const { return path_; }

  // Compiles one statement (text after the first statement is ignored
  // unless `tail` is given, which receives it), or takes the idle one
  // compiled from the same text.
  Result<Stmt> Prepare(std::string_view sql, std::string_view* tail = nullptr);
  // Runs every statement of sql in turn, ignoring rows.
  Error Exec(const Context& ctx, std::string_view sql);

  // Runs a query that yields one row and reads its first column; no row
  // gives NoRows(). Handy for PRAGMA reads.
  Result<int64_t> QueryInt64(const Context& ctx, std::string_view sql);
  Result<std::string> QueryText(const Context& ctx, std::string_view sql);

  int64_t LastInsertRowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  int64_t TotalChanges() const;
  bool InTransaction() const;  // false in autocommit mode

  // Busy timeout in ms (sqlite3_busy_timeout; 0 turns it off).
  Error SetBusyTimeout(int ms);

  // Introspection through PRAGMA table_info / index_list / index_info.
  Result<std::vector<ColumnInfo>> TableInfo(const Context& ctx, std::string_view table);
  Result<std::vector<IndexInfo>> IndexList(const Context& ctx, std::string_view table);
  Result<std::vector<std::string>> IndexColumns(const Context& ctx, std::string_view index);
  Result<bool> TableExists(const Context& ctx, std::string_view table);

  // The error of the connection's last failed call, with its code.
  Error LastError() const;

  // The change counter of the main file's header as the file holds it at
  // this moment: one read of the file, no lock taken. In rollback-journal
  // mode every commit of any connection moves it; nothing when the file is
  // in write-ahead-log mode, which leaves it alone, or cannot be read.
  std::optional<uint32_t> FileChangeCounter() const;

  // Makes what the journal file holds durable now (fsync of the write-ahead
  // log or of the rollback journal); nothing when no journal file is open.
  Error SyncJournal();
  // fn runs on the committing thread as each write transaction of this
  // connection commits (a commit that then fails included). Replaces an
  // earlier one; empty removes it.
  void OnCommit(std::function<void()> fn);

  // In write-ahead-log mode: fn runs on the committing thread after each
  // commit with the frames the log now holds. It replaces the automatic
  // checkpoint, which then is the caller's to run (CheckpointLog). Empty
  // restores the automatic one.
  void OnLogCommit(std::function<void(int frames)> fn);
  // Copies what the log holds into the database without waiting for
  // writers or readers (a passive checkpoint); it may leave part of it.
  Error CheckpointLog();

  // Closes the connection (statements must be gone). Idempotent.
  Error Close();

 private:
  friend class Stmt;
  friend class StepGuard;
  Db() = default;
  static int progress(void* self);

  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  std::string path_;
  // The context of the statement that is stepping, for the progress handler.
  std::atomic<const Context*> active_{nullptr};
  std::function<void()> onCommit_;
  std::function<void(int)> onLogCommit_;
};

// Quotes an SQL identifier: "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

enum class TxMode { Deferred, Immediate, Exclusive };

// A transaction. Destroying it without Commit rolls it back.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  static Result<Tx> Begin(const Context& ctx, Db& db, TxMode mode = TxMode::Immediate);
  Error Commit(const Context& ctx);
  // Rolls back (even when ctx is done). No-op after Commit/Rollback.
  Error Rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace norvel::sqlite
