// The session database "sessions.db": conversations, their lists and
// search, usage, work state, submissions, the message journal and tracked
// file changes.
//
// One Store per kernel, shared by every task. It owns one SQLite connection
// for writes (they run one transaction at a time), a few that only read,
// and the usage writer task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task.h"
#include "secrets/secrets.h"
#include "store/records.h"

namespace date {
class time_zone;
}

namespace norvel::sqlite {
class Db;
}

namespace norvel::store {

// The identity of "session not found"; returned errors wrap it (test with
// Is(NotFound())) and carry its text in the current locale.
const Error& NotFound();

// Checks and trims a title the user typed.
Result<std::string> NormalizeTitle(std::string_view title);

// "mcp:" + server for "server__tool" names, else "builtin".
std::string ToolSource(std::string_view toolName);

class UsageWriter;

class Store {
 public:
  struct Options {
    // Diagnostic log (the start-up health warning); nothing when empty.
    std::function<void(std::string_view)> log;
    // For tests: runs inside the one transaction that moves the histories
    // of an older file into their rows, after each session's.
    std::function<void(std::string_view sessionID)> historyMoved;
    // Seals the secrets of saved session configurations; without it they
    // are kept as they are given.
    std::optional<secrets::Cipher> cipher;
    // The data directory was used before: an empty database file there was
    // emptied, and is kept aside as a damaged one is.
    bool usedBefore = false;
  };

  // The session database of dataDir.
  static std::string PathIn(std::string_view dataDir);
  // Opens or creates dataDir/sessions.db with its schema and starts the
  // usage writer.
  static Result<std::unique_ptr<Store>> Open(std::string_view dataDir, Options opts);
  static Result<std::unique_ptr<Store>> Open(std::string_view dataDir);
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the usage that was recorded before, then closes the database.
  // Later calls do nothing.
  Error Close();

  const std::string& Path() const { return path_; }

  // A secret of a session's saved configuration as it is stored, and as it
  // was given: a value stored in the clear reads as it stands.
  std::string SealSecret(std::string_view plain) const;
  // Before any session is loaded or saved.
  void SetCipher(secrets::Cipher cipher) { cipher_ = std::move(cipher); }
  Result<std::string> OpenSecret(std::string_view stored) const;

  // --- durability ---
  // Every write reaches the operating system as it commits, so a killed
  // kernel loses nothing; it reaches the disk (surviving a power cut) at
  // these points and at the database's checkpoints.
  // Makes every commit so far durable; nothing to do when none is new.
  // Writers do not wait for it.
  Error Sync();
  // The same, when the calling thread committed something not yet durable.
  Error SyncOwn();
  // Syncs a little later, unless a Sync covers it first (a turn that
  // follows at once syncs before it asks its model anyway).
  void SyncSoon();
  // How many syncs of the log were made on request (for tests).
  uint64_t SyncCount() const { return syncCount_.load(); }
  // How many commits reached the log (for tests).
  uint64_t CommitCount() const { return commits_.load(); }
  // How many writes wait for the connection (for tests).
  size_t WaitingWrites();
  // For tests: runs on the syncer before (false) and after (true) each
  // checkpoint of a long log. Set before the store is in use.
  void SetCheckpointHook(std::function<void(bool copied)> fn) { checkpointHook_ = std::move(fn); }
  // For tests: runs on the writer before each batch of writes, while it
  // holds the connection. Set while no write runs.
  void SetWriteHook(std::function<void()> fn) { writeHook_ = std::move(fn); }

  // --- sessions ---
  // A history is kept one message a row, so a save writes only the rows that
  // changed. Save takes the history as the JSON array s.Messages; a text
  // that is no array is kept as it stands.
  Error Save(const Context& ctx, const Session& s);
  // A history given message by message: each message's JSON text, in order.
  struct History {
    std::vector<std::string_view> messages;
    // The positions that may differ from the stored rows, ascending: the
    // caller saved every other one as it is now, and only these messages
    // are read. Absent: every stored row is compared.
    std::optional<std::vector<size_t>> changed;
    // With changed: how many rows the caller's last save left. Rows past
    // the end are only looked for when the history is shorter. Absent:
    // they are always looked for.
    std::optional<size_t> savedRows;
  };
  // The same with the history given apart (s.Messages is not read).
  Error Save(const Context& ctx, const Session& s, const History& history);
  // The same, with `along` in the save's transaction.
  Error Save(const Context& ctx, const Session& s, const History& history,
             const SaveAlong& along);
  // Missing row: an error for which Is(NotFound()) holds.
  Result<Session> Load(const Context& ctx, std::string_view id);
  // Deletes the row with its work state, submissions and transcript; usage
  // rows stay. A missing id is no error.
  Error Delete(const Context& ctx, std::string_view id);
  // Archives each session at `at`, or un-archives it for the zero time.
  Error SetArchived(const Context& ctx, const std::vector<std::string>& ids, Time at);
  // A missing row gives sqlite::NoRows().
  Result<bool> IsArchived(const Context& ctx, std::string_view id);
  // Sets the manual title; returns the stored (normalised) title.
  Result<std::string> Rename(const Context& ctx, std::string_view id, std::string_view title);

  // Whether any session is stored, archived ones included.
  Result<bool> HasSessions(const Context& ctx);
  Result<std::vector<Summary>> List(const Context& ctx);
  Result<std::vector<Summary>> ListArchived(const Context& ctx);
  Result<std::vector<Summary>> ListAll(const Context& ctx);

  // Partial results: each session at most once, in batches of at most 10.
  // Runs on the searching task while the search holds a connection: it
  // must not call the Store.
  using BatchFn = std::function<void(const std::vector<Summary>&)>;
  // Unarchived sessions whose title, working directory or shown messages
  // hold the query (full Unicode case folding), newest first, at most limit
  // (<= 0: 50). A blank query returns List.
  Result<std::vector<Summary>> SearchStream(const Context& ctx, std::string_view query, int limit,
                                            const BatchFn& batch);
  Result<std::vector<Summary>> Search(const Context& ctx, std::string_view query, int limit) {
    return SearchStream(ctx, query, limit, nullptr);
  }

  // --- usage ---
  // Queues the event for the writer; never waits, never fails (a full queue
  // or a closed store drops it).
  void RecordUsage(UsageEvent ev);
  // The summary of the events since `since`, days in zone `loc` (null: the
  // local zone).
  Result<UsageSummary> Usage(const Context& ctx, Time since, const date::time_zone* loc = nullptr);

  // --- work state ---
  // Counts the writes of goals (kind "goal"), each counted once it has
  // committed or failed. A copy of a goal read while the count stayed the
  // same is the stored one.
  uint64_t GoalWrites() const { return goalWrites_.load(); }
  Error PutStateJSON(const Context& ctx, std::string_view sessionID, std::string_view kind,
                     std::string_view body);
  // No row: sqlite::NoRows().
  Result<std::string> StateJSON(const Context& ctx, std::string_view sessionID,
                                std::string_view kind);
  // The rows whose kind begins with prefix: (kind, body), in byte order of
  // the kinds.
  Result<std::vector<std::pair<std::string, std::string>>> StatesWithPrefix(
      const Context& ctx, std::string_view sessionID, std::string_view prefix);
  template <class T>
  Error PutState(const Context& ctx, std::string_view sessionID, std::string_view kind,
                 const T& value) {
    Result<std::string> body = json::Marshal(value);
    if (!body.ok()) return body.error();
    return PutStateJSON(ctx, sessionID, kind, *body);
  }
  template <class T>
  Error State(const Context& ctx, std::string_view sessionID, std::string_view kind, T& dest) {
    Result<std::string> body = StateJSON(ctx, sessionID, kind);
    if (!body.ok()) return body.error();
    return json::Unmarshal(*body, dest);
  }

  // The turn's execution state, and with a request id that request's
  // submission marked running for the turn, in one commit.
  Error StartExecution(const Context& ctx, std::string_view sessionID, std::string_view requestID,
                       const Execution& ex);

  // --- submissions ---
  // Inserts the request in its state ("queued" when it has none), created
  // now.
  Error AcceptSubmission(const Context& ctx, std::string_view sessionID, const Submission& sub);
  // With its fingerprint. No row: sqlite::NoRows().
  Result<Submission> GetSubmission(const Context& ctx, std::string_view sessionID,
                                   std::string_view requestID);
  Error SetSubmission(const Context& ctx, std::string_view sessionID, std::string_view requestID,
                      std::string_view turnID, std::string_view state);
  Error RelinkSubmission(const Context& ctx, std::string_view sessionID, std::string_view requestID,
                         std::string_view turnID);
  Error FinishSubmissions(const Context& ctx, std::string_view sessionID, std::string_view turnID,
                          std::string_view state);
  // Start-up repair: running submissions and executions become uncertain,
  // active goals paused.
  Error RecoverSubmissions(const Context& ctx);
  // "queued" and "uncertain" rows, oldest first (no fingerprint).
  Result<std::vector<Submission>> PendingSubmissions(const Context& ctx,
                                                     std::string_view sessionID);
  Result<bool> HasRunningSubmission(const Context& ctx, std::string_view sessionID);
  Error ResolveSubmission(const Context& ctx, std::string_view sessionID,
                          std::string_view requestID);
  Error EditQueuedSubmission(const Context& ctx, std::string_view sessionID,
                             std::string_view requestID, std::string_view expectedPayload,
                             std::string_view newPayload);
  // Marks the uncertain execution (of that turn, or of any when empty) as
  // reviewed; true when it changed.
  Result<bool> ReviewExecution(const Context& ctx, std::string_view sessionID,
                               std::string_view turnID);

  // --- transcript ---
  // Journals the body once; the first body written for a message id stays.
  Error RecordMessageJSON(const Context& ctx, std::string_view sessionID,
                          std::string_view messageID, std::string_view body);
  template <class T>
  Error RecordMessage(const Context& ctx, std::string_view sessionID, std::string_view messageID,
                      const T& value) {
    Result<std::string> body = json::Marshal(value);
    if (!body.ok()) return body.error();
    return RecordMessageJSON(ctx, sessionID, messageID, *body);
  }
  // The session's journal in the order it was first written.
  Result<std::vector<std::string>> Transcript(const Context& ctx, std::string_view sessionID);

  // --- tracked file changes ---
  // Writes a text file and records the change (before and after) so that it
  // can be undone. With `expected`, refuses when the file no longer holds it.
  // The path is one the caller resolved: a path whose directory part now
  // reaches through a symbolic link is refused (ELOOP), and the file is
  // reached through no link.
  Error WriteTracked(const Context& ctx, std::string_view sessionID, std::string_view turnID,
                     std::string_view path, std::string_view content,
                     std::optional<std::string_view> expected);
  // Newest first, with Conflict computed against the files on disk.
  Result<std::vector<FileChange>> Changes(const Context& ctx, std::string_view sessionID);
  using PathCheck = std::function<Error(std::string_view path)>;
  // Restores the file as it was before the change (removes a created file).
  Error UndoChange(const Context& ctx, std::string_view sessionID, std::string_view changeID,
                   const PathCheck& check);

 private:
  friend Result<int> ImportLegacy(const Context& ctx, Store& st, std::string_view dataDir);
  friend class UsageWriter;
  Store() = default;

  enum class ListKind { Active, Archived, All };
  Result<std::vector<Summary>> list(const Context& ctx, ListKind kind);
  Error save(const Context& ctx, const Session& s, std::string_view column,
             const History* history, const SaveAlong* along = nullptr);
  Error insertUsage(const std::vector<UsageEvent>& batch);
  // Runs one statement with its parameters as a write.
  template <class... A>
  Error run(const Context& ctx, std::string_view sql, A&&... args);
  // A write: fn's statements commit together. The writes of tasks that wait
  // for the connection at the same time go into one transaction, each in a
  // savepoint of its own (a failed one is undone alone): the first of them
  // to get the connection runs them all, and one commit serves them. In a
  // shared transaction fn runs with no deadline; ctx decides only whether
  // it starts.
  using WriteFn = std::function<Error(sqlite::Db& db, const Context& ctx)>;
  struct PendingWrite;
  Error write(const Context& ctx, const WriteFn& fn);
  void runWrites(const std::vector<PendingWrite*>& batch) REQUIRES(mu_);
  Result<int64_t> exec(const Context& ctx, std::string_view sql,
                       std::initializer_list<std::string_view> args);
  // With the write-ahead log a reader never waits for the writer: a read
  // that would (the writer holds the connection), or that reads much, runs
  // on a connection of its own, in one snapshot, so that no session's reads
  // queue behind the saves of the others. Without the log, when no reader
  // opens, or for a short read when long ones hold every reader, a read
  // holds the shared connection.
  class Reading;
  // A reader, opened if none is idle; with all of them lent, null unless
  // `wait`, which waits for one.
  std::unique_ptr<sqlite::Db> takeReader(bool wait);
  void giveBackReader(std::unique_ptr<sqlite::Db> db);

  std::string path_;
  std::optional<secrets::Cipher> cipher_;
  // Serialises every use of the shared connection: every write, and short
  // reads that find it free.
  Mutex mu_;
  std::unique_ptr<sqlite::Db> db_ GUARDED_BY(mu_);
  // Writes waiting to be taken, and whether a writer takes and runs them
  // now; taken after mu_, never held while waiting for it.
  Mutex writesMu_;
  std::vector<PendingWrite*> writes_ GUARDED_BY(writesMu_);
  bool writing_ GUARDED_BY(writesMu_) = false;
  CondVar writesDone_;
  // Commits whose part of the log is written, counted as the log hook sees
  // them, and how many of them the last sync covered; a sync reads them
  // without waiting for the connection. Without the write-ahead log every
  // commit syncs.
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> synced_{0};
  bool relaxed_ = false;
  uint64_t number_ = 0;  // tells this store apart from every other
  Error syncUpTo(uint64_t upTo);
  Error syncLog() REQUIRES(syncMu_);
  // Serialises syncs; taken before mu_.
  Mutex syncMu_;
  bool closed_ GUARDED_BY(syncMu_) = false;
  // Our own descriptor of the log file, to sync it while writers go on.
  int logFd_ GUARDED_BY(syncMu_) = -1;
  uint64_t logDev_ GUARDED_BY(syncMu_) = 0, logIno_ GUARDED_BY(syncMu_) = 0;
  std::atomic<uint64_t> syncCount_{0};
  // Set by a commit that left the log long; the syncer then checkpoints it
  // on a connection of its own, off the path of whoever committed.
  std::atomic<bool> checkpointWanted_{false};
  std::function<void(bool)> checkpointHook_;
  std::function<void()> writeHook_;
  std::atomic<uint64_t> goalWrites_{0};
  void checkpointLog(std::unique_ptr<sqlite::Db>& own);
  Signal syncSoon_;
  Event syncerStopped_;
  CancelFunc stopSyncer_;
  Task syncer_;
  std::unique_ptr<UsageWriter> usage_;
  // Opened when first needed, at most a few; idle ones are kept.
  Mutex readersMu_;
  std::vector<std::unique_ptr<sqlite::Db>> idleReaders_ GUARDED_BY(readersMu_);
  int openReaders_ GUARDED_BY(readersMu_) = 0;  // lent or idle
  bool readersClosed_ GUARDED_BY(readersMu_) = false;
  CondVar readerFreed_;
  std::once_flag closeOnce_;
  Error closeErr_;
};

// One-way import of the older per-session files in dataDir/"sessions";
// returns how many were imported. A session imported once is never imported
// again, so one the user deleted stays deleted.
Result<int> ImportLegacy(const Context& ctx, Store& st, std::string_view dataDir);

}  // namespace norvel::store
