#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "sqlitehealth/sqlitehealth.h"
#include "store/internal.h"
#include "store/usage_writer.h"

namespace norvel::store {

using internal::Exec;
using internal::Prepare;

namespace {

constexpr std::string_view kNotFoundKey = "会话不存在";
constexpr Duration kSyncSoonDelay = std::chrono::milliseconds(20);
// Log frames past which the log is copied into the database (SQLite's own
// threshold for its automatic checkpoint).
constexpr int kCheckpointFrames = 1000;

constexpr std::string_view kSessionSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  workdir TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  turn_count INTEGER NOT NULL DEFAULT 0,
  config TEXT NOT NULL DEFAULT '{}',
  messages TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS sessions_updated_at ON sessions (updated_at DESC);
CREATE TABLE IF NOT EXISTS work_state (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(session_id,kind)
);
CREATE TABLE IF NOT EXISTS submissions (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  state TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id,request_id)
);
CREATE INDEX IF NOT EXISTS submissions_state ON submissions (session_id, state);
CREATE TABLE IF NOT EXISTS transcript (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  body TEXT NOT NULL,
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  UNIQUE(session_id,message_id)
);
CREATE TABLE IF NOT EXISTS media (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  sha256 TEXT NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY(session_id,sha256)
);
)sql";

constexpr std::string_view kUsageSchema = R"sql(
CREATE TABLE IF NOT EXISTS usage_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  input INTEGER NOT NULL DEFAULT 0,
  output INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  tool TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  failed INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS usage_events_at ON usage_events (at);
)sql";

// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 5000;

Error wrap(std::string_view key, const Error& cause) { return Error::Wrap(i18n::D(key), cause); }

Error notFound() { return Error::WithCause(i18n::D(kNotFoundKey), NotFound()); }

// The last commit the current thread made in each store it wrote to, for
// SyncOwn. Stores are told apart by a number of their own, never reused.
struct OwnCommits {
  struct Entry {
    uint64_t store = 0;
    uint64_t seq = 0;
  };
  std::array<Entry, 4> last{};
  size_t next = 0;
  bool forgot = false;  // an entry was overwritten: unknown stores may be dirty

  void note(uint64_t store, uint64_t seq) {
    for (auto& e : last) {
      if (e.store == store) {
        e.seq = seq;
        return;
      }
    }
    if (last[next].store != 0) forgot = true;
    last[next] = {store, seq};
    next = (next + 1) % last.size();
  }
  // The thread's last commit in the store, 0 for none; nullopt when unknown.
  std::optional<uint64_t> of(uint64_t store) const {
    for (const auto& e : last) {
      if (e.store == store) return e.seq;
    }
    if (forgot) return std::nullopt;
    return 0;
  }
};
thread_local OwnCommits tOwnCommits;

std::atomic<uint64_t> gStoreNumbers{0};

Result<bool> hasColumn(const Context& ctx, sqlite::Db& db, std::string_view column) {
  NORVEL_ASSIGN_OR_RETURN(std::vector<sqlite::ColumnInfo> cols, db.TableInfo(ctx, "sessions"));
  for (const auto& c : cols) {
    if (c.name == column) return true;
  }
  return false;
}

}  // namespace

namespace internal {

const std::string_view kSummaryColumns =
    "id, title, created_at, updated_at, workdir, model, turn_count, "
    "COALESCE(json_extract(config, '$.parentId'), ''), archived_at";

Summary ReadSummary(const sqlite::Stmt& st) {
  Summary s;
  s.ID = std::string(st.ColumnText(0));
  s.Title = std::string(st.ColumnText(1));
  s.CreatedAt = Time::Millis(st.ColumnInt64(2));
  s.UpdatedAt = Time::Millis(st.ColumnInt64(3));
  s.Workdir = std::string(st.ColumnText(4));
  s.Model = std::string(st.ColumnText(5));
  s.TurnCount = st.ColumnInt64(6);
  s.ParentID = std::string(st.ColumnText(7));
  int64_t archived = st.ColumnInt64(8);
  if (archived > 0) s.ArchivedAt = Time::Millis(archived);
  return s;
}

}  // namespace internal

const Error& NotFound() {
  static const Error e = Error::New(std::string(kNotFoundKey));
  return e;
}

Result<std::string> NormalizeTitle(std::string_view title) {
  std::string_view t = str::TrimSpace(title);
  if (t.empty()) return i18n::E("会话名称不能为空");
  if (!utf8::Valid(t) || utf8::RuneCount(t) > 200) return i18n::E("会话名称最多 200 个字符");
  for (size_t i = 0; i < t.size();) {
    char32_t r = utf8::Decode(t, &i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      return i18n::E("会话名称不能包含换行或控制字符");
    }
  }
  return std::string(t);
}

std::string ToolSource(std::string_view toolName) {
  size_t sep = toolName.find("__");
  if (sep != std::string_view::npos && sep > 0) {
    return "mcp:" + std::string(toolName.substr(0, sep));
  }
  return "builtin";
}

// --- opening ----------------------------------------------------------------

std::string Store::PathIn(std::string_view dataDir) { return path::Join(std::string(dataDir), "sessions.db"); }

Result<std::unique_ptr<Store>> Store::Open(std::string_view dataDir) {
  return Open(dataDir, Options());
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view dataDir, Options opts) {
  const Context ctx = Context::Background();
  if (Error e = fs::MkdirAll(dataDir, 0755)) return wrap("创建数据目录失败：", e);
  const std::string path = PathIn(dataDir);

  if (Error e = opts.usedBefore ? sqlitehealth::Emptied(path) : Error()) {
    return sqlitehealth::Preserve(path, e);
  }
  // Checked before our own connection opens it: a damaged file left by a
  // killed kernel keeps its live WAL for the copies.
  Result<bool> checked = sqlitehealth::CheckFile(ctx, path, opts.log);
  if (!checked.ok()) return sqlitehealth::Preserve(path, checked.error());

  // Foreign keys go on before any other statement runs on the connection.
  sqlite::OpenOptions o;
  o.pragmas = {"foreign_keys(1)"};
  // A failure of the files themselves (a full disk, a read-only folder)
  // says so, and names the file.
  auto explain = [&](const Error& e) { return sqlitehealth::Explain(path, e); };
  Result<std::unique_ptr<sqlite::Db>> opened = sqlite::Db::Open(path, o);
  if (!opened.ok()) return wrap("打开会话库失败：", explain(opened.error()));
  std::unique_ptr<sqlite::Db> db = std::move(opened).value();

  auto fail = [&](Error e) -> Error {
    db.reset();
    return e;
  };
  if (!*checked) {
    sqlitehealth::HoldCheckpoint(*db, true);
    if (Error e = sqlitehealth::Check(ctx, *db, opts.log)) {
      return sqlitehealth::PreserveOpen(path, *db, e);
    }
    sqlitehealth::HoldCheckpoint(*db, false);
  }
  // The sessions are read once, when they are loaded: a full-size cache
  // would only keep the last saves' pages for the kernel's life.
  if (Error e = db->Exec(ctx, "PRAGMA busy_timeout(" + std::to_string(kBusyTimeoutMs) +
                                  "); PRAGMA journal_mode(WAL); PRAGMA cache_size(-256)")) {
    return sqlitehealth::PreserveOpen(path, *db, e);
  }
  // With the write-ahead log, commits are not synced one by one: the log
  // reaches the disk at Sync and at checkpoints (a crash of the process
  // loses nothing either way). Without it every commit stays synced.
  Result<std::string> mode = db->QueryText(ctx, "PRAGMA journal_mode");
  bool relaxed = mode.ok() && str::EqualFoldASCII(*mode, "wal");
  if (relaxed) {
    if (Error e = db->Exec(ctx, "PRAGMA synchronous(NORMAL)")) {
      return sqlitehealth::PreserveOpen(path, *db, e);
    }
  }
  if (Error e = db->Exec(ctx, kSessionSchema)) return fail(wrap("初始化会话库失败：", explain(e)));
  if (Error e = db->Exec(ctx, kUsageSchema)) return fail(wrap("初始化用量表失败：", explain(e)));

  Result<bool> archived = hasColumn(ctx, *db, "archived_at");
  if (!archived.ok()) return fail(wrap("读会话表结构失败：", archived.error()));
  if (!*archived) {
    if (Error e = db->Exec(ctx,
                           "ALTER TABLE sessions ADD COLUMN archived_at INTEGER NOT NULL "
                           "DEFAULT 0")) {
      return fail(wrap("给会话表加归档列失败：", explain(e)));
    }
  }
  Result<bool> manual = hasColumn(ctx, *db, "manual_title");
  if (!manual.ok()) return fail(manual.error());
  if (!*manual) {
    if (Error e = db->Exec(ctx,
                           "ALTER TABLE sessions ADD COLUMN manual_title TEXT NOT NULL "
                           "DEFAULT ''")) {
      return fail(explain(e));
    }
  }
  if (Error e = internal::MoveHistoriesToRows(ctx, *db, opts.historyMoved)) {
    return fail(wrap("迁移会话历史失败：", explain(e)));
  }

  std::unique_ptr<Store> st(new Store());
  st->path_ = path;
  st->number_ = ++gStoreNumbers;
  st->relaxed_ = relaxed;
  st->cipher_ = std::move(opts.cipher);
  {
    MutexLock l(st->mu_);
    st->db_ = std::move(db);
  }
  Store* raw = st.get();
  if (relaxed) {
    // A checkpoint copies the whole log and syncs the database: run on the
    // committing thread, it lands on a turn's path every few megabytes.
    {
      MutexLock l(st->mu_);
      st->db_->OnLogCommit([raw](int frames) {
        // The commit's frames are in the log now: a sync from here on
        // covers it.
        tOwnCommits.note(raw->number_, raw->commits_.fetch_add(1) + 1);
        if (frames < kCheckpointFrames || raw->checkpointWanted_.exchange(true)) return;
        raw->syncSoon_.Notify();
      });
    }
    auto [stop, cancel] = WithCancel(Context::Background());
    st->stopSyncer_ = cancel;
    st->syncer_ = Spawn("store-sync", [raw, stop = stop] {
      std::unique_ptr<sqlite::Db> checkpointer;
      while (raw->syncSoon_.Wait(stop)) {
        // A request that follows soon syncs what it finds.
        if (raw->syncerStopped_.WaitFor(kSyncSoonDelay)) break;
        (void)raw->Sync();
        if (raw->checkpointWanted_.exchange(false)) raw->checkpointLog(checkpointer);
      }
    });
  }
  st->usage_ = std::make_unique<UsageWriter>(
      [raw](const std::vector<UsageEvent>& batch) { (void)raw->insertUsage(batch); });
  return st;
}

Store::~Store() { Close(); }

std::string Store::SealSecret(std::string_view plain) const {
  return cipher_ ? cipher_->Seal(plain) : std::string(plain);
}

Result<std::string> Store::OpenSecret(std::string_view stored) const {
  if (cipher_) return cipher_->Open(stored);
  // Sealed by a store that had the key: there is nothing to open it with.
  if (str::HasPrefix(stored, secrets::kPrefix)) {
    return Error::WithCause(i18n::D(secrets::Unreadable().Message()), secrets::Unreadable());
  }
  return std::string(stored);
}

namespace {
// Enough for the reads of turns that start together; more would hold a page
// cache each for reads that take microseconds.
constexpr int kReaders = 4;
}  // namespace

std::unique_ptr<sqlite::Db> Store::takeReader(bool wait) {
  if (!relaxed_) return nullptr;
  {
    MutexLock r(readersMu_);
    for (;;) {
      if (readersClosed_) return nullptr;
      if (!idleReaders_.empty()) {
        std::unique_ptr<sqlite::Db> db = std::move(idleReaders_.back());
        idleReaders_.pop_back();
        return db;
      }
      if (openReaders_ < kReaders) break;
      if (!wait) return nullptr;
      readerFreed_.Wait(readersMu_);
    }
    openReaders_++;
  }
  sqlite::OpenOptions o;
  o.create = false;
  o.busyTimeoutMs = kBusyTimeoutMs;
  o.pragmas = {"query_only(1)", "cache_size(-256)"};
  Result<std::unique_ptr<sqlite::Db>> opened = sqlite::Db::Open(path_, o);
  if (opened.ok()) return std::move(opened).value();
  MutexLock r(readersMu_);
  openReaders_--;
  readerFreed_.NotifyAll();
  return nullptr;
}

void Store::giveBackReader(std::unique_ptr<sqlite::Db> db) {
  {
    MutexLock r(readersMu_);
    // A reader left inside a transaction would hold its snapshot for good.
    if (!readersClosed_ && !db->InTransaction()) {
      idleReaders_.push_back(std::move(db));
      readerFreed_.NotifyAll();
      return;
    }
  }
  // Closed before it stops counting: Close waits for the count to reach
  // nothing and then needs the writer to be the last connection.
  db.reset();
  MutexLock r(readersMu_);
  openReaders_--;
  readerFreed_.NotifyAll();
}

Store::Reading::Reading(Store& st, bool scan) NO_THREAD_SAFETY_ANALYSIS : st_(st) {
  // A short read takes the shared connection when it is free: it keeps its
  // page cache, which a reader of its own drops whenever another connection
  // has committed.
  if (!scan && st.mu_.try_lock()) {
    db_ = st.db_.get();
    return;
  }
  // A short read never waits for a reader, which a long read may hold: the
  // writer's batch ends sooner.
  own_ = st.takeReader(/*wait=*/scan);
  // Every statement of the read sees one state of the database, as it
  // would under the shared connection's lock.
  if (own_ && !own_->Exec(Context::Background(), "BEGIN")) {
    db_ = own_.get();
    return;
  }
  if (own_) st.giveBackReader(std::move(own_));
  st.mu_.lock();
  db_ = st.db_.get();
}

Store::Reading::~Reading() NO_THREAD_SAFETY_ANALYSIS {
  if (!own_) {
    st_.mu_.unlock();
    return;
  }
  if (own_->Exec(Context::Background(), "COMMIT"))
    (void)own_->Exec(Context::Background(), "ROLLBACK");
  st_.giveBackReader(std::move(own_));
}

Error Store::Sync() { return syncUpTo(commits_.load()); }

Error Store::syncUpTo(uint64_t upTo) {
  if (!relaxed_ || synced_.load() >= upTo) return Error();
  MutexLock s(syncMu_);
  // Closing checkpointed the log into the database and synced both.
  if (closed_ || synced_.load() >= upTo) return Error();
  // One sync serves every commit written so far, so the callers queued
  // behind this one find theirs covered and do not sync again.
  uint64_t covered = commits_.load();
  if (Error e = syncLog()) return e;
  syncCount_++;
  synced_.store(std::max(synced_.load(), covered));
  return Error();
}

Error Store::syncLog() {
  std::string log = path_ + "-wal";
  struct stat cur {};
  if (::stat(log.c_str(), &cur) != 0) {
    // No log: what was committed is in the database file, synced by the
    // checkpoint that emptied it.
    if (errno == ENOENT) return Error();
    return Error::New("stat " + log + ": " + std::strerror(errno));
  }
  bool fresh = false;
  if (logFd_ < 0 || logDev_ != cur.st_dev || logIno_ != cur.st_ino) {
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFd_ < 0) return Error::New("open " + log + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(logFd_, &st) != 0) return Error::New("stat " + log + ": " + std::strerror(errno));
    logDev_ = st.st_dev;
    logIno_ = st.st_ino;
    fresh = true;
  }
  if (::fdatasync(logFd_) != 0) return Error::New("sync " + log + ": " + std::strerror(errno));
  // A log file made since the last look needs its directory entry on disk.
  if (fresh) {
    std::string dir = path::Dir(path_);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return Error::New("open " + dir + ": " + std::strerror(errno));
    int rc = ::fsync(d);
    int err = errno;
    ::close(d);
    if (rc != 0) return Error::New("sync " + dir + ": " + std::strerror(err));
  }
  return Error();
}

struct Store::PendingWrite {
  const Context* ctx = nullptr;
  const WriteFn* fn = nullptr;
  Error result;
  uint64_t seq = 0;  // the commit that holds it
  // Set last: its writer may return (and free it) as soon as it sees it.
  std::atomic<bool> done{false};
};

Error Store::write(const Context& ctx, const WriteFn& fn) {
  PendingWrite w;
  w.ctx = &ctx;
  w.fn = &fn;
  MutexLock q(writesMu_);
  writes_.push_back(&w);
  // One writer at a time takes every write waiting and runs them; the
  // others wait for their own to be done rather than for the connection,
  // which they would otherwise take one after another only to find their
  // write already committed.
  while (!w.done.load()) {
    if (writing_) {
      writesDone_.Wait(writesMu_);
      continue;
    }
    writing_ = true;
    q.Unlock();
    {
      MutexLock l(mu_);
      // Taken once the connection is ours: what queued meanwhile joins.
      std::vector<PendingWrite*> batch;
      {
        MutexLock taken(writesMu_);
        batch.swap(writes_);
      }
      if (writeHook_) writeHook_();
      runWrites(batch);
    }
    q.Lock();
    writing_ = false;
    writesDone_.NotifyAll();
  }
  if (w.seq != 0) tOwnCommits.note(number_, w.seq);
  // SQLite's "database is locked" does not say whose lock it is.
  if (sqlite::PrimaryCode(w.result) == SQLITE_BUSY) {
    return Error::Wrap(i18n::D("会话库正被其他程序占用，等了 {seconds} 秒仍未放开：",
                               {"seconds", kBusyTimeoutMs / 1000}),
                       w.result);
  }
  return w.result;
}

size_t Store::WaitingWrites() {
  MutexLock q(writesMu_);
  return writes_.size();
}

void Store::runWrites(const std::vector<PendingWrite*>& batch) {
  sqlite::Db& db = *db_;
  auto alone = [&](PendingWrite* w) {
    uint64_t before = commits_.load();
    w->result = w->ctx->Done() ? w->ctx->Err() : (*w->fn)(db, *w->ctx);
    if (commits_.load() != before) w->seq = commits_.load();
    w->done = true;
  };
  if (batch.size() == 1) return alone(batch[0]);
  const Context bg = Context::Background();
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(bg, db);
  if (!tx.ok()) {
    for (PendingWrite* w : batch) alone(w);
    return;
  }
  std::vector<PendingWrite*> kept;
  for (size_t i = 0; i < batch.size(); i++) {
    PendingWrite* w = batch[i];
    if (w->ctx->Done()) {
      w->result = w->ctx->Err();
      w->done = true;
      continue;
    }
    Error e = db.Exec(bg, "SAVEPOINT write");
    if (!e) e = (*w->fn)(db, bg);
    if (!e) e = db.Exec(bg, "RELEASE write");
    if (!e) {
      kept.push_back(w);
      continue;
    }
    w->result = e;
    w->done = true;
    if (!db.InTransaction()) {
      // SQLite gave up the whole transaction, the writes before this one
      // with it: they and the rest run one by one.
      for (PendingWrite* k : kept) alone(k);
      for (size_t j = i + 1; j < batch.size(); j++) alone(batch[j]);
      return;
    }
    (void)db.Exec(bg, "ROLLBACK TO write");
    (void)db.Exec(bg, "RELEASE write");
  }
  Error committed = tx->Commit(bg);
  uint64_t seq = commits_.load();
  for (PendingWrite* k : kept) {
    if (committed) {
      k->result = committed;
    } else {
      k->seq = seq;
    }
    k->done = true;
  }
}

// Writers go on meanwhile; a log that keeps growing is asked for again by
// the next commit past the threshold. Closing checkpoints whatever is left.
void Store::checkpointLog(std::unique_ptr<sqlite::Db>& own) {
  if (!own) {
    sqlite::OpenOptions o;
    o.create = false;
    o.busyTimeoutMs = 0;
    Result<std::unique_ptr<sqlite::Db>> opened = sqlite::Db::Open(path_, o);
    if (!opened.ok()) return;
    own = std::move(opened).value();
    // A connection takes up the log with its first read; until then a
    // checkpoint on it has nothing to copy.
    if (!own->QueryInt64(Context::Background(), "PRAGMA schema_version").ok()) {
      own.reset();
      return;
    }
  }
  if (checkpointHook_) checkpointHook_(false);
  (void)own->CheckpointLog();
  if (checkpointHook_) checkpointHook_(true);
}

void Store::SyncSoon() {
  if (relaxed_) syncSoon_.Notify();
}

Error Store::SyncOwn() {
  std::optional<uint64_t> mine = tOwnCommits.of(number_);
  return syncUpTo(mine ? *mine : commits_.load());
}

Error Store::Close() {
  std::call_once(closeOnce_, [this] {
    if (usage_) usage_->Flush();
    // Closing checkpoints the log into the database and syncs both.
    syncerStopped_.Set();
    if (stopSyncer_) stopSyncer_();
    if (syncer_.Joinable()) syncer_.Join();
    {
      // Closed before the writer, so that it is the last connection and
      // leaves the database checkpointed; a read under way ends first.
      std::vector<std::unique_ptr<sqlite::Db>> idle;
      MutexLock r(readersMu_);
      readersClosed_ = true;
      openReaders_ -= static_cast<int>(idleReaders_.size());
      idle.swap(idleReaders_);
      while (openReaders_ > 0) readerFreed_.Wait(readersMu_);
      r.Unlock();
    }
    MutexLock s(syncMu_);
    if (logFd_ >= 0) ::close(logFd_);
    logFd_ = -1;
    MutexLock l(mu_);
    // The connection object stays: calls after Close fail instead of crashing.
    if (db_) closeErr_ = db_->Close();
    closed_ = true;
  });
  return closeErr_;
}

// --- sessions ---------------------------------------------------------------

Error Store::Save(const Context& ctx, const Session& s) {
  const std::string_view messages =
      s.Messages.empty() ? std::string_view("[]") : std::string_view(s.Messages);
  std::optional<std::vector<std::string_view>> split = internal::SplitHistory(messages);
  if (!split) return save(ctx, s, messages, nullptr);
  History h;
  h.messages = std::move(*split);
  return save(ctx, s, "[]", &h);
}

Error Store::Save(const Context& ctx, const Session& s, const History& history) {
  return save(ctx, s, "[]", &history);
}

Error Store::Save(const Context& ctx, const Session& s, const History& history,
                  const SaveAlong& along) {
  return save(ctx, s, "[]", &history, &along);
}

// The history's rows and the session's row commit together; the row itself
// no longer holds the history, so updating it is small whatever the chat's
// length.
Error Store::save(const Context& ctx, const Session& s, std::string_view column,
                  const History* history, const SaveAlong* along) {
  const std::string_view config = s.Config.empty() ? std::string_view("{}") : std::string_view(s.Config);
  const sqlite::UnownedText messages{column};
  std::string started;
  if (along && along->started) {
    NORVEL_ASSIGN_OR_RETURN(started, json::Marshal(*along->started));
  }
  std::string finished;
  if (along && along->finished) {
    NORVEL_ASSIGN_OR_RETURN(finished, json::Marshal(*along->finished));
  }
  // Set by a failed write of `along`, whose error is not the save's.
  bool alongFailed = false;
  auto alongWrites = [&](sqlite::Db& db, const Context& c) -> Error {
    Error e;
    if (along->submission) e = internal::InsertSubmission(c, db, s.ID, *along->submission);
    if (!e) e = internal::JournalAll(c, db, s.ID, along->journal);
    if (!e && along->started) {
      e = internal::StartExecution(c, db, s.ID, along->requestID, along->started->TurnID, started);
    }
    if (!e && along->finished)
      e = internal::FinishExecution(c, db, s.ID, *along->finished, finished);
    alongFailed = static_cast<bool>(e);
    return e;
  };
  Error e = write(ctx, [&](sqlite::Db& db, const Context& c) {
    alongFailed = false;
    return internal::Transacted(c, db, [&]() -> Error {
      Result<int64_t> r =
          Exec(c, db,
               "UPDATE sessions SET title = CASE WHEN manual_title <> '' THEN "
               "manual_title ELSE ? END, updated_at = ?, workdir = ?, model = ?, "
               "turn_count = ?, config = ?, messages = ? WHERE id = ?",
               s.Title, s.UpdatedAt.ms, s.Workdir, s.Model, s.TurnCount, config, messages, s.ID);
      if (!r.ok()) return r.error();
      const bool fresh = *r == 0;
      if (fresh) {
        r = Exec(
            c, db,
            "INSERT INTO sessions (id, title, created_at, updated_at, workdir, model, turn_count, "
            "config, messages) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            s.ID, s.Title, s.CreatedAt.ms, s.UpdatedAt.ms, s.Workdir, s.Model, s.TurnCount, config,
            messages);
        if (!r.ok()) return r.error();
      }
      // A text that is no array is the row's alone: no rows stay beside it.
      static const History kNone;
      NORVEL_RETURN_IF_ERROR(internal::WriteHistory(c, db, s.ID, history ? *history : kNone, fresh));
      return along ? alongWrites(db, c) : Error();
    });
  });
  if (e && alongFailed) return e;
  if (e) return wrap("保存会话失败：", e);
  return Error();
}

Result<Session> Store::Load(const Context& ctx, std::string_view id) {
  Reading r(*this, /*scan=*/true);
  Result<sqlite::Stmt> st = Prepare(r.db(),
                                    "SELECT id, title, created_at, updated_at, workdir, model, "
                                    "turn_count, config, messages FROM sessions WHERE id = ?",
                                    id);
  if (!st.ok()) return wrap("读取会话失败：", st.error());
  Result<bool> row = st->Step(ctx);
  if (!row.ok()) return wrap("读取会话失败：", row.error());
  if (!*row) return notFound();
  Session s;
  s.ID = std::string(st->ColumnText(0));
  s.Title = std::string(st->ColumnText(1));
  s.CreatedAt = Time::Millis(st->ColumnInt64(2));
  s.UpdatedAt = Time::Millis(st->ColumnInt64(3));
  s.Workdir = std::string(st->ColumnText(4));
  s.Model = std::string(st->ColumnText(5));
  s.TurnCount = st->ColumnInt64(6);
  s.Config = std::string(st->ColumnText(7));
  const std::string column(st->ColumnText(8));
  *st = {};
  Result<sqlite::Stmt> rows = r.db().Prepare(internal::kHistoryRows);
  if (!rows.ok()) return wrap("读取会话失败：", rows.error());
  Result<bool> kept = internal::ReadHistory(ctx, *rows, s.ID, s.Messages);
  if (!kept.ok()) return wrap("读取会话失败：", kept.error());
  if (!*kept) s.Messages = column;
  *rows = {};
  if (Error e = internal::PutMediaBack(ctx, r.db(), s.ID, s.Messages, /*array=*/true)) {
    return wrap("读取会话失败：", e);
  }
  return s;
}

Error Store::Delete(const Context& ctx, std::string_view id) {
  // The session's goal goes with it.
  CountOnExit counted{goalWrites_};
  MutexLock l(mu_);
  Result<int64_t> r = Exec(ctx, *db_, "DELETE FROM sessions WHERE id = ?", id);
  if (!r.ok()) return wrap("删除会话失败：", r.error());
  return Error();
}

Error Store::SetArchived(const Context& ctx, const std::vector<std::string>& ids, Time at) {
  const int64_t value = at.IsZero() ? 0 : at.ms;
  MutexLock l(mu_);
  for (const std::string& id : ids) {
    Result<int64_t> r =
        Exec(ctx, *db_, "UPDATE sessions SET archived_at = ? WHERE id = ?", value, id);
    if (!r.ok()) return wrap("归档会话失败：", r.error());
  }
  return Error();
}

Result<bool> Store::IsArchived(const Context& ctx, std::string_view id) {
  Reading r(*this);
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                          Prepare(r.db(), "SELECT archived_at FROM sessions WHERE id = ?", id));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  if (!row) return sqlite::NoRows();
  return st.ColumnInt64(0) != 0;
}

Result<std::string> Store::Rename(const Context& ctx, std::string_view id, std::string_view title) {
  NORVEL_ASSIGN_OR_RETURN(std::string t, NormalizeTitle(title));
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      Exec(ctx, *db_, "UPDATE sessions SET title = ?, manual_title = ? WHERE id = ?", t, t, id));
  if (changed == 0) return notFound();
  return t;
}

Result<bool> Store::HasSessions(const Context& ctx) {
  Reading r(*this);
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, r.db().Prepare("SELECT 1 FROM sessions LIMIT 1"));
  return st.Step(ctx);
}

Result<std::vector<Summary>> Store::List(const Context& ctx) { return list(ctx, ListKind::Active); }
Result<std::vector<Summary>> Store::ListArchived(const Context& ctx) {
  return list(ctx, ListKind::Archived);
}
Result<std::vector<Summary>> Store::ListAll(const Context& ctx) { return list(ctx, ListKind::All); }

Result<std::vector<Summary>> Store::list(const Context& ctx, ListKind kind) {
  std::string sql = "SELECT " + std::string(internal::kSummaryColumns) + " FROM sessions ";
  switch (kind) {
    case ListKind::Active:
      sql += "WHERE archived_at = 0 ORDER BY updated_at DESC";
      break;
    case ListKind::Archived:
      sql += "WHERE archived_at > 0 ORDER BY archived_at DESC";
      break;
    case ListKind::All:
      sql += "ORDER BY updated_at DESC";
      break;
  }
  Reading r(*this, /*scan=*/true);
  Result<sqlite::Stmt> st = r.db().Prepare(sql);
  if (!st.ok()) return wrap("列出会话失败：", st.error());
  std::vector<Summary> out;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    NORVEL_ASSIGN_OR_RETURN(bool row, st->Step(ctx));
    if (!row) break;
    out.push_back(internal::ReadSummary(*st));
  }
  return out;
}

}  // namespace norvel::store
