/*
 * Keeps the page's records, its attached files and the notes of workspace copies in one SQLite
 * database, and answers the page's commands from it. A command finds the store of its data
 * directory through storeOf and For, then calls a method that holds mu_ around its database work.
 * Apply, PutFile and PutAttachments check the shape of their input before locking, then measure
 * used() at the start of a transaction and pass checkTotal before committing. A file has to be put
 * before a draft or attachment may name it. Opening the store sweeps away files and workspace
 * copies that nothing names.
 */
#include "page_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "commands.h"
#include "sqlite/sqlite.h"
#include "workspace_commands.h"

namespace norvel::shell {
namespace {

// IF NOT EXISTS lets this run at every open. The files table has to keep its rowid, unlike the
// others: boundUnnamedFiles sorts by it to tell newer files from older ones.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS records(
  store TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(store, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS files(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS attachments(
  session TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY(session, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS imports(
  name TEXT PRIMARY KEY, dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,
  mtime INTEGER NOT NULL) WITHOUT ROWID;
PRAGMA user_version(1);
)";

// Freed space is given back once it is worth a file system call.
constexpr int64_t kGiveBackAt = int64_t(1) << 20;

// A new store needs a branch in checkValue as well as an entry here, because a name without a
// branch of its own is checked there as draft assets.
const std::string_view kStores[] = {"local", "text", "answers", "assets", "imports"};

Error invalid(std::string_view what) {
  return Error::New("invalid page state: " + std::string(what));
}

bool knownStore(std::string_view store) {
  for (std::string_view s : kStores) {
    if (s == store) return true;
  }
  return false;
}

// The limit counts bytes, not characters. Apply lets the key be empty in every store except
// "local".
Error checkKey(std::string_view key, bool mayBeEmpty) {
  if (key.size() > kPageKeyLimit) return invalid("key longer than 1024 bytes");
  if (key.empty() && !mayBeEmpty) return invalid("empty key");
  return Error();
}

// What a draft's assets name: the attachments' ids and their names in the
// workspace.
struct AssetNames {
  // Filled together, so entry i of both lists comes from the same attachment.
  std::vector<std::string> ids, names;
};

// The names of a draft's assets, after checking their shape.
Result<AssetNames> assetFiles(const json::ValueRef& v) {
  if (!v.IsObject()) return invalid("draft assets must be an object");
  json::ValueRef photos = v.Find("photos"), attachments = v.Find("attachments");
  if (!photos.valid() || !photos.IsArray() || !attachments.valid() || !attachments.IsArray()) {
    return invalid("draft assets need the lists photos and attachments");
  }
  // Photos are checked for their type only; their Base64 is not decoded here.
  for (json::ValueRef p : photos.GetElements()) {
    if (!p.IsString()) return invalid("a draft photo must be a text");
  }
  AssetNames out;
  for (json::ValueRef a : attachments.GetElements()) {
    // An element that is no object leaves all three refs invalid, so the test below refuses it
    // without looking anything up in it.
    json::ValueRef id = a.IsObject() ? a.Find("id") : json::ValueRef();
    json::ValueRef name = a.IsObject() ? a.Find("name") : json::ValueRef();
    json::ValueRef pages = a.IsObject() ? a.Find("pages") : json::ValueRef();
    // pages may be absent, null or a text. It is checked but not returned, since only ids and
    // names tie a draft to files and workspace copies.
    if (!id.valid() || !id.IsString() || !ValidAttachmentId(id.GetString()) || !name.valid() ||
        !name.IsString() || (pages.valid() && !pages.IsString() && !pages.IsNull())) {
      return invalid("a draft attachment needs an id of 32 hexadecimal digits and a name");
    }
    out.ids.push_back(id.GetString());
    out.names.push_back(name.GetString());
  }
  return out;
}

// The compact value to keep and what it names.
struct Checked {
  std::string value;
  // Stays empty for every store but "assets".
  AssetNames names;
};

// Measures the raw text before parsing it, so an oversized value costs no parse. What may follow
// depends on the store: for "imports", true passes while false and 1 are refused.
Result<Checked> checkValue(std::string_view store, std::string_view json) {
  if (json.size() > kPageValueLimit) return invalid("a value larger than 16 MiB");
  NORVEL_ASSIGN_OR_RETURN(json::Document doc, json::Document::ParseView(json));
  json::ValueRef v = doc.Root();
  Checked out;
  if (store == "local" || store == "text" || store == "answers") {
    if (!v.IsString())
      return invalid("the value of a " + std::string(store) + " record must be a text");
  } else if (store == "imports") {
    if (!v.IsBool() || !v.GetBool()) return invalid("the value of an imports record must be true");
  } else {
    NORVEL_ASSIGN_OR_RETURN(out.names, assetFiles(v));
  }
  // All splices this text into its answer verbatim and Read returns it as it is, so only text that
  // parsed above may be stored.
  NORVEL_ASSIGN_OR_RETURN(out.value, json::Compact(json));
  return out;
}

// Tells whether the query yields a row. The second parameter is bound only when the statement has
// one, so the same helper serves needFile with its single id and Apply with a store and a key.
Result<bool> exists(sqlite::Db& db, std::string_view sql, std::string_view a,
                    std::string_view b = {}) {
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare(sql));
  NORVEL_RETURN_IF_ERROR(st.Bind(1, a));
  if (st.ParamCount() > 1) NORVEL_RETURN_IF_ERROR(st.Bind(2, b));
  return st.Step(Context::Background());
}

// Runs inside the caller's transaction, where an error makes the caller return before its commit
// and so refuses the whole batch.
Error needFile(sqlite::Db& db, std::string_view id) {
  NORVEL_ASSIGN_OR_RETURN(bool found, exists(db, "SELECT 1 FROM files WHERE id = ?", id));
  if (!found) return Error::New("no file is kept for attachment " + std::string(id));
  return Error();
}

// The database and the journal files SQLite gives its mode are the user's
// alone: drafts and attachments are nobody else's business. A database of
// an earlier version made readable to others is narrowed.
Error ownerOnly(const std::string& path) {
  // The database itself comes first and is the only one created here; the journal files are
  // narrowed when they exist and otherwise left for SQLite to make.
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    // O_NOFOLLOW turns a symbolic link at this path into an error, so the mode of the link's
    // target is not changed.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && p == path) {
      // Created with its final mode, so the file is at no moment open to others, whatever the
      // umask. SQLite takes an empty file as a new database.
      fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Error::New("cannot open " + p + ": " + std::strerror(errno));
    }
    int rc = ::fchmod(fd, 0600);
    // Saved first because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error::New("cannot restrict " + p + ": " + std::strerror(err));
  }
  return Error();
}

// What identifies a workspace copy as the one import_file made.
struct FileId {
  int64_t dev = 0, ino = 0, size = 0, mtime = 0;
};

// Gives nothing for a missing path and for anything but a regular file. lstat does not follow
// symbolic links, so a link put in place of a copy is never taken for the copy.
std::optional<FileId> fileId(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The time becomes whole nanoseconds: 5 s and 7 ns give 5000000007. A rewrite within the same
  // second can therefore still show as a change.
  return FileId{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Sets, because the same file may be named by several chats and drafts and one name is enough to
// keep it. The ids are matched against files, the names against imports.
struct PageStore::Named {
  std::set<std::string> ids, names;
};

// Uppercase digits are refused, which leaves each id a single spelling; ids are compared as plain
// text in the database.
bool ValidAttachmentId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
Mutex openStoresMu;
// Never freed: commands may still run while the process ends.
auto* openStores GUARDED_BY(openStoresMu) = new std::map<std::string, std::shared_ptr<PageStore>>();
}  // namespace

// The lock is held while the store opens, so two first calls for one directory cannot open it
// twice; calls for other directories wait meanwhile. A failed open returns before the map is
// changed, and the next call tries again.
Result<std::shared_ptr<PageStore>> PageStore::For(const std::string& dataDir) {
  MutexLock l(openStoresMu);
  auto it = openStores->find(dataDir);
  if (it != openStores->end()) return it->second;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<PageStore> store,
                          Open(dataDir + "/page", dataDir + "/workspace"));
  std::shared_ptr<PageStore> shared(std::move(store));
  (*openStores)[dataDir] = shared;
  return shared;
}

// The steps depend on their order: directory, file mode, database, schema, vacuum mode, then the
// sweeps. An error in any of them fails the open and no store is returned.
Result<std::unique_ptr<PageStore>> PageStore::Open(const std::string& dir,
                                                   const std::string& workspace,
                                                   PageStoreLimits limits) {
  // Drafts and attachments are the user's own: others on the machine have
  // no business reading them.
  NORVEL_RETURN_IF_ERROR(fs::MkdirAll(dir, 0700));
  const std::string path = dir + "/page.db";
  // Has to come before SQLite opens the path, because SQLite gives the journal files it creates
  // the mode of the database file.
  NORVEL_RETURN_IF_ERROR(ownerOnly(path));
  const Context ctx = Context::Background();
  sqlite::OpenOptions opts;
  // Incremental vacuum is chosen before the first table exists; a database
  // of an earlier version gets it below. The log is cut back to this size
  // whenever it starts over.
  opts.pragmas = {"auto_vacuum(INCREMENTAL)", "journal_mode(WAL)", "synchronous(NORMAL)",
                  "journal_size_limit(16777216)"};
  // A lock held by another connection is waited for up to five seconds before a statement fails.
  opts.busyTimeoutMs = 5000;
  NORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Db> db, sqlite::Db::Open(path, opts));
  NORVEL_RETURN_IF_ERROR(db->Exec(ctx, kSchema));
  NORVEL_ASSIGN_OR_RETURN(int64_t vacuum, db->QueryInt64(ctx, "PRAGMA auto_vacuum"));
  // SQLite reports incremental mode as 2. Once a database has tables, switching from no
  // auto-vacuum takes a full VACUUM, which rewrites the whole file; later opens read 2 and skip
  // it.
  if (vacuum != 2) NORVEL_RETURN_IF_ERROR(db->Exec(ctx, "PRAGMA auto_vacuum(INCREMENTAL); VACUUM"));
  std::unique_ptr<PageStore> store(new PageStore());
  // Nobody else can reach the store yet; the lock satisfies the REQUIRES(mu_) of the methods
  // below. Being declared after store, it is released before an error return destroys the store
  // and its mutex.
  MutexLock l(store->mu_);
  store->db_ = std::move(db);
  store->limits_ = limits;
  NORVEL_RETURN_IF_ERROR(store->dropUnnamedFiles());
  if (!workspace.empty()) NORVEL_RETURN_IF_ERROR(store->removeUnnamedImports(workspace));
  // Comes after the sweeps so that the pages they freed are counted.
  store->giveBack();
  return store;
}

// Defined here, where sqlite::Db is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
PageStore::~PageStore() = default;

// Gathers names from the attachments table and from every draft in the "assets" store. Callers run
// it inside their own transaction, so what they delete is judged against the same state of the
// database.
Result<PageStore::Named> PageStore::named() {
  const Context ctx = Context::Background();
  Named out;
  {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db_->Prepare("SELECT id, name FROM attachments"));
    for (;;) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      out.ids.emplace(st.ColumnText(0));
      out.names.emplace(st.ColumnText(1));
    }
  }
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                          db_->Prepare("SELECT value FROM records WHERE store = 'assets'"));
  for (;;) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    auto doc = json::Document::ParseView(st.ColumnText(0));
    // A record that does not parse or has the wrong shape is passed over instead of failing the
    // caller. It contributes no names, so a file that only it mentions counts as unnamed.
    if (!doc.ok()) continue;
    auto names = assetFiles(doc->Root());
    if (!names.ok()) continue;
    out.ids.insert(names->ids.begin(), names->ids.end());
    out.names.insert(names->names.begin(), names->names.end());
  }
  return out;
}

// Deletes every file whose id named() does not report, in one transaction. Only for opening: a
// file put moments ago, whose draft is still to be written, would go too.
Error PageStore::dropUnnamedFiles() {
  const Context ctx = Context::Background();
  sqlite::Db& db = *db_;
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, db));
  NORVEL_ASSIGN_OR_RETURN(Named named, this->named());
  // The ids are collected first and the query ends with its block, so no row is deleted from under
  // a running scan.
  std::vector<std::string> unnamed;
  {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare("SELECT id FROM files"));
    for (;;) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      std::string id(st.ColumnText(0));
      if (!named.ids.count(id)) unnamed.push_back(std::move(id));
    }
  }
  for (const std::string& id : unnamed) {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare("DELETE FROM files WHERE id = ?"));
    NORVEL_RETURN_IF_ERROR(st.Bind(1, id));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  return tx.Commit(ctx);
}

// Goes through the notes left in imports, removes the copies that are still unnamed and unchanged,
// and empties the table of all the notes it read.
Error PageStore::removeUnnamedImports(const std::string& workspace) {
  const Context ctx = Context::Background();
  sqlite::Db& db = *db_;
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, db));
  NORVEL_ASSIGN_OR_RETURN(Named named, this->named());
  std::vector<std::pair<std::string, FileId>> noted;
  {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                            db.Prepare("SELECT name, dev, ino, size, mtime FROM imports"));
    for (;;) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      noted.push_back(
          {std::string(st.ColumnText(0)),
           {st.ColumnInt64(1), st.ColumnInt64(2), st.ColumnInt64(3), st.ColumnInt64(4)}});
    }
  }
  for (const auto& [name, id] : noted) {
    // Only a copy that is still as it was made goes: one the agent wrote
    // since is the agent's.
    bool plain = !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
    // A name that is empty, starts with a dot or holds a slash never leads to a removal, so the
    // path built here is an entry directly in the workspace: "a.pdf" qualifies, ".a" and "b/a.pdf"
    // do not.
    if (plain && !named.names.count(name)) {
      std::string path = workspace + "/" + name;
      auto now = fileId(path);
      // All four values have to agree. A file put in place of the copy normally differs in inode,
      // an edited one in size or time.
      if (now && now->dev == id.dev && now->ino == id.ino && now->size == id.size &&
          now->mtime == id.mtime) {
        ::unlink(path.c_str());
      }
    }
    // The note goes whether or not the file did, so a copy is judged at one open only. Should the
    // commit fail after a removal, the note survives; the next open finds no file and just drops
    // the note.
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare("DELETE FROM imports WHERE name = ?"));
    NORVEL_RETURN_IF_ERROR(st.Bind(1, name));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  return tx.Commit(ctx);
}

// Forgets the notes of copies that a draft or attachment now names. From then on the sweep at
// opening leaves them alone, even if the draft is deleted later. A name without a note deletes
// nothing and is no error.
Error PageStore::claimImports(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db_->Prepare("DELETE FROM imports WHERE name = ?"));
    NORVEL_RETURN_IF_ERROR(st.Bind(1, name));
    NORVEL_RETURN_IF_ERROR(st.Exec(Context::Background()));
  }
  return Error();
}

// Adds up the unnamed files from newest to oldest and drops those at which the sum passes the
// bound. With a bound of 100 and sizes 40, 50, 20, 5 the sums are 40, 90, 110, 115: the last two
// go, although the 5 alone would have fitted.
Error PageStore::boundUnnamedFiles(std::string_view keep) {
  const Context ctx = Context::Background();
  NORVEL_ASSIGN_OR_RETURN(Named named, this->named());
  std::vector<std::string> drop;
  {
    // Newest first: what the newest hold together stays.
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st, db_->Prepare("SELECT id, length(bytes) FROM files ORDER BY rowid DESC"));
    int64_t held = 0;
    for (;;) {
      NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
      if (!row) break;
      std::string id(st.ColumnText(0));
      // Named files are neither counted nor dropped; only the total bound applies to them.
      if (named.ids.count(id)) continue;
      held += st.ColumnInt64(1);
      // keep needs its own test because it is not always the newest: a repeated put of an id
      // leaves the old row, with its old rowid, in place.
      if (held > limits_.unnamedFiles && id != keep) drop.push_back(std::move(id));
    }
  }
  for (const std::string& id : drop) {
    NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db_->Prepare("DELETE FROM files WHERE id = ?"));
    NORVEL_RETURN_IF_ERROR(st.Bind(1, id));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  return Error();
}

// Free pages are subtracted because the file keeps them after a delete. With 1000 pages, 200 of
// them free, of 4096 bytes each, this gives 800 * 4096 = 3276800. Deletes thus count at once,
// before the file shrinks.
Result<int64_t> PageStore::used() {
  const Context ctx = Context::Background();
  NORVEL_ASSIGN_OR_RETURN(int64_t pages, db_->QueryInt64(ctx, "PRAGMA page_count"));
  NORVEL_ASSIGN_OR_RETURN(int64_t free, db_->QueryInt64(ctx, "PRAGMA freelist_count"));
  NORVEL_ASSIGN_OR_RETURN(int64_t size, db_->QueryInt64(ctx, "PRAGMA page_size"));
  return (pages - free) * size;
}

// before has to be read in the same transaction, ahead of its changes. With a bound of 1000, going
// from 1200 to 1100 passes, and so does staying at 1200; going from 1200 to 1201 is refused.
Error PageStore::checkTotal(int64_t before) {
  NORVEL_ASSIGN_OR_RETURN(int64_t after, used());
  // What makes room is always taken, past the bound or not.
  if (after > limits_.total && after > before) return Error::New(std::string(kPageStoreFull));
  return Error();
}

// Called after the commit, since SQLite cannot checkpoint the log from within a write transaction.
// Failures are ignored: the data is already stored, and only the file stays larger.
void PageStore::giveBack() {
  const Context ctx = Context::Background();
  auto free = db_->QueryInt64(ctx, "PRAGMA freelist_count");
  auto size = db_->QueryInt64(ctx, "PRAGMA page_size");
  // With pages of 4096 bytes, 256 free ones reach the threshold and 255 do not.
  if (!free.ok() || !size.ok() || *free * *size < kGiveBackAt) return;
  // The file shrinks when the log is copied back; the log itself is cut.
  (void)db_->Exec(ctx, "PRAGMA incremental_vacuum");
  (void)db_->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<std::string> PageStore::All(std::string_view store) {
  if (!knownStore(store)) return invalid("unknown store \"" + std::string(store) + "\"");
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st, db_->Prepare("SELECT key, value FROM records WHERE store = ? ORDER BY key"));
  NORVEL_RETURN_IF_ERROR(st.Bind(1, store));
  json::Writer w;
  w.BeginObject();
  for (;;) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    // The value is already compact JSON, so it goes in unquoted; only the key is written as a
    // text. A store without records gives an empty object.
    w.Key(st.ColumnText(0)).Verbatim(st.ColumnText(1));
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> PageStore::Read(std::string_view store, std::string_view key) {
  if (!knownStore(store)) return invalid("unknown store \"" + std::string(store) + "\"");
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                          db_->Prepare("SELECT value FROM records WHERE store = ? AND key = ?"));
  NORVEL_RETURN_IF_ERROR(st.BindAll(store, key));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  // This cannot be mistaken for a record, since checkValue admits texts, true and objects but
  // never null.
  if (!row) return std::string("null");
  return std::string(st.ColumnText(0));
}

// Validation of the whole batch comes before the lock, so a malformed write costs no transaction.
// The writes are then made in order: when a key occurs twice the last one wins, or with
// missingOnly the first.
Error PageStore::Apply(const std::vector<Write>& writes, bool missingOnly) {
  size_t batch = 0;
  // Counts the values as sent, before compacting; a delete counts as 0. Two values of exactly 16
  // MiB still fit.
  for (const Write& w : writes) batch += w.value ? w.value->size() : 0;
  if (batch > kPageBatchLimit) return invalid("a batch of values larger than 32 MiB");
  // One entry per write at the same index; an empty one marks a delete.
  std::vector<std::optional<Checked>> checked;
  for (const Write& w : writes) {
    if (!knownStore(w.store)) return invalid("unknown store \"" + w.store + "\"");
    NORVEL_RETURN_IF_ERROR(checkKey(w.key, w.store != "local"));
    if (!w.value) {
      checked.emplace_back();
      continue;
    }
    NORVEL_ASSIGN_OR_RETURN(Checked c, checkValue(w.store, *w.value));
    checked.emplace_back(std::move(c));
  }
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  sqlite::Db& db = *db_;
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, db));
  NORVEL_ASSIGN_OR_RETURN(int64_t before, used());
  for (size_t i = 0; i < writes.size(); i++) {
    const Write& w = writes[i];
    if (!checked[i]) {
      // missingOnly only fills gaps, so it skips deletes as well.
      if (missingOnly) continue;
      NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                              db.Prepare("DELETE FROM records WHERE store = ? AND key = ?"));
      NORVEL_RETURN_IF_ERROR(st.BindAll(w.store, w.key));
      NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
      continue;
    }
    if (missingOnly) {
      NORVEL_ASSIGN_OR_RETURN(
          bool found,
          exists(db, "SELECT 1 FROM records WHERE store = ? AND key = ?", w.store, w.key));
      if (found) continue;
    }
    // The files have to be in the database already. One missing file refuses every write of the
    // batch, not only this one.
    for (const std::string& id : checked[i]->names.ids) NORVEL_RETURN_IF_ERROR(needFile(db, id));
    NORVEL_RETURN_IF_ERROR(claimImports(checked[i]->names.names));
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        db.Prepare("INSERT OR REPLACE INTO records(store, key, value) VALUES(?, ?, ?)"));
    // The bound text belongs to checked, which outlives the statement.
    NORVEL_RETURN_IF_ERROR(st.BindAll(w.store, w.key, sqlite::UnownedText{checked[i]->value}));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  NORVEL_RETURN_IF_ERROR(checkTotal(before));
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  giveBack();
  return Error();
}

// Stores the file and then makes room among the unnamed ones, all in one transaction.
Error PageStore::PutFile(std::string_view id, const File& file) {
  if (!ValidAttachmentId(id)) return invalid("an attachment id must be 32 hexadecimal digits");
  if (file.name.size() > kPageNameLimit || file.type.size() > kPageTypeLimit) {
    return invalid("a file name or media type that is too long");
  }
  if (file.bytes.size() > kImportFileLimit) return Error::New("File exceeds 25 MiB");
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, *db_));
  NORVEL_ASSIGN_OR_RETURN(int64_t before, used());
  {
    // OR IGNORE makes a repeated put of the same id succeed without replacing the bytes or the
    // name.
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        db_->Prepare("INSERT OR IGNORE INTO files(id, name, type, bytes) VALUES(?, ?, ?, ?)"));
    NORVEL_RETURN_IF_ERROR(st.BindAll(id, file.name, file.type, sqlite::BlobView{file.bytes}));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  // A file comes before the draft that names it; until then the oldest
  // such files make room.
  NORVEL_RETURN_IF_ERROR(boundUnnamedFiles(id));
  // Checked after old files were dropped, so the room they gave counts in favour of the new one.
  NORVEL_RETURN_IF_ERROR(checkTotal(before));
  NORVEL_RETURN_IF_ERROR(tx.Commit(ctx));
  giveBack();
  return Error();
}

Result<std::optional<PageStore::File>> PageStore::GetFile(std::string_view id) {
  if (!ValidAttachmentId(id)) return invalid("an attachment id must be 32 hexadecimal digits");
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st,
                          db_->Prepare("SELECT name, type, bytes FROM files WHERE id = ?"));
  NORVEL_RETURN_IF_ERROR(st.Bind(1, id));
  NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
  // An unknown id is no error: the result is simply empty, while a malformed id is refused above.
  if (!row) return std::optional<File>();
  return std::optional<File>(File{std::string(st.ColumnText(0)), std::string(st.ColumnText(1)),
                                  std::string(st.ColumnBlob(2))});
}

// Links files that are already kept to a chat. Every pair is checked before the lock, and a pair
// whose file is missing refuses the whole list.
Error PageStore::PutAttachments(std::string_view session,
                                const std::vector<std::pair<std::string, std::string>>& idAndName,
                                bool missingOnly) {
  if (session.empty() || session.size() > kPageKeyLimit)
    return invalid("a chat id of 1 to 1024 bytes");
  for (const auto& [id, name] : idAndName) {
    if (!ValidAttachmentId(id)) return invalid("an attachment id must be 32 hexadecimal digits");
    if (name.size() > kPageNameLimit) return invalid("an attachment name longer than 1024 bytes");
  }
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  sqlite::Db& db = *db_;
  NORVEL_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(ctx, db));
  NORVEL_ASSIGN_OR_RETURN(int64_t before, used());
  std::vector<std::string> names;
  for (const auto& [id, name] : idAndName) names.push_back(name);
  NORVEL_RETURN_IF_ERROR(claimImports(names));
  for (const auto& [id, name] : idAndName) {
    NORVEL_RETURN_IF_ERROR(needFile(db, id));
    // If a chat holds an id as "a.pdf" and it is put again as "b.pdf", OR REPLACE renames it and
    // OR IGNORE leaves "a.pdf".
    NORVEL_ASSIGN_OR_RETURN(
        sqlite::Stmt st,
        db.Prepare(missingOnly
                       ? "INSERT OR IGNORE INTO attachments(session, id, name) VALUES(?, ?, ?)"
                       : "INSERT OR REPLACE INTO attachments(session, id, name) VALUES(?, ?, ?)"));
    NORVEL_RETURN_IF_ERROR(st.BindAll(session, id, name));
    NORVEL_RETURN_IF_ERROR(st.Exec(ctx));
  }
  NORVEL_RETURN_IF_ERROR(checkTotal(before));
  return tx.Commit(ctx);
}

// Call this once the copy is completely written: a later change of size or time makes it look
// edited, and the sweep then keeps it. The sweep looks for name directly in the workspace, so name
// has to be the entry that path leads to. Noting a name again replaces the older identity.
Error PageStore::NoteImport(std::string_view name, const std::string& path) {
  auto id = fileId(path);
  if (!id) return Error::New("cannot read the new workspace file " + std::string(name));
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      db_->Prepare(
          "INSERT OR REPLACE INTO imports(name, dev, ino, size, mtime) VALUES(?, ?, ?, ?, ?)"));
  NORVEL_RETURN_IF_ERROR(st.BindAll(name, id->dev, id->ino, id->size, id->mtime));
  return st.Exec(Context::Background());
}

// The join leaves out an attachment whose file is not kept. Only the length of the bytes is asked
// for, so listing does not copy the files out.
Result<std::vector<PageStore::Attachment>> PageStore::Attachments(std::string_view session) {
  const Context ctx = Context::Background();
  MutexLock l(mu_);
  NORVEL_ASSIGN_OR_RETURN(
      sqlite::Stmt st,
      db_->Prepare("SELECT a.id, a.name, f.name, f.type, length(f.bytes) FROM attachments a "
                   "JOIN files f ON f.id = a.id WHERE a.session = ? ORDER BY a.id"));
  NORVEL_RETURN_IF_ERROR(st.Bind(1, session));
  std::vector<Attachment> out;
  for (;;) {
    NORVEL_ASSIGN_OR_RETURN(bool row, st.Step(ctx));
    if (!row) break;
    out.push_back({std::string(st.ColumnText(0)), std::string(st.ColumnText(1)),
                   std::string(st.ColumnText(2)), std::string(st.ColumnText(3)),
                   st.ColumnInt64(4)});
  }
  return out;
}

// ---- Commands ---------------------------------------------------------------

namespace {

Result<std::shared_ptr<PageStore>> storeOf(const AppHandle& app) {
  NORVEL_ASSIGN_OR_RETURN(std::string data, app.DataDir());
  return PageStore::For(data);
}

// A command whose body answers from the store of the call's data directory.
Command storeCommand(std::string name, std::vector<ArgSpec> args,
                     std::function<Result<std::string>(PageStore&, const Call&)> body) {
  // Replies once on either path: with the error when the store cannot be opened, else with the
  // body's result.
  return {std::move(name), std::move(args), [body = std::move(body)](Call c) {
            auto store = storeOf(*c.app);
            if (!store.ok()) return c.reply(store.error());
            c.reply(body(**store, c));
          }};
}

// Turns a method that returns only an Error into a command's answer: the error itself, or JSON
// null on success.
Result<std::string> nullOr(Error e) {
  if (e) return e;
  return std::string("null");
}

// An argument that was left out counts as false.
bool flag(const Call& c, std::string_view key) {
  json::ValueRef v = c.Arg(key);
  return v.valid() && v.GetBool();
}

// Checks only the shape of each write; limits, store names and the values themselves are left to
// Apply.
Result<std::vector<PageStore::Write>> writesOf(const json::ValueRef& list) {
  std::vector<PageStore::Write> out;
  for (json::ValueRef w : list.GetElements()) {
    json::ValueRef store = w.IsObject() ? w.Find("store") : json::ValueRef();
    json::ValueRef key = w.IsObject() ? w.Find("key") : json::ValueRef();
    if (!store.valid() || !store.IsString() || !key.valid() || !key.IsString()) {
      return invalid("each write needs a store and a key");
    }
    json::ValueRef value = w.Find("value");
    PageStore::Write one{store.GetString(), key.GetString(), std::nullopt};
    // Keeps the JSON text, not the decoded value: a text a arrives as three characters, quotes
    // included, the form checkValue parses. A missing value and null both leave it empty, which
    // means delete.
    if (value.valid() && !value.IsNull()) one.value = std::string(value.raw());
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

void AddPageCommands(CommandTable& t) {
  t.Add(storeCommand("page_state", {}, [](PageStore& s, const Call& c) -> Result<std::string> {
    NORVEL_ASSIGN_OR_RETURN(std::string local, s.All("local"));
    std::string out = "{\"local\":" + local;
    // The field appears only for a port other than 0; with 8080 the answer ends in
    // ,"keptPortBusy":8080}.
    if (uint16_t busy = c.app->TakeBusyKeptPort()) {
      out += ",\"keptPortBusy\":" + std::to_string(busy);
    }
    return out + "}";
  }));
  t.Add(storeCommand("page_read", {{"store", json::Type::String}, {"key", json::Type::String}},
                     [](PageStore& s, const Call& c) {
                       return s.Read(c.Arg("store").GetString(), c.Arg("key").GetString());
                     }));
  t.Add(storeCommand(
      "page_write", {{"writes", json::Type::Array}, {"missingOnly", json::Type::Bool, true}},
      [](PageStore& s, const Call& c) -> Result<std::string> {
        NORVEL_ASSIGN_OR_RETURN(std::vector<PageStore::Write> writes, writesOf(c.Arg("writes")));
        return nullOr(s.Apply(writes, flag(c, "missingOnly")));
      }));
  t.Add(storeCommand(
      "page_file_put",
      {{"id", json::Type::String},
       {"name", json::Type::String},
       {"type", json::Type::String},
       {"encoded", json::Type::String}},
      [](PageStore& s, const Call& c) -> Result<std::string> {
        std::string encoded = c.Arg("encoded").GetString();
        // Refuses by encoded length before spending memory on decoding; PutFile checks the decoded
        // size again.
        if (encoded.size() > kImportEncodedLimit) {
          return Error::New("File exceeds 25 MiB");
        }
        NORVEL_ASSIGN_OR_RETURN(std::string bytes, base64::StrictStdDecode(encoded));
        PageStore::File f{c.Arg("name").GetString(), c.Arg("type").GetString(), std::move(bytes)};
        return nullOr(s.PutFile(c.Arg("id").GetString(), f));
      }));
  t.Add(storeCommand("page_file", {{"id", json::Type::String}},
                     [](PageStore& s, const Call& c) -> Result<std::string> {
                       NORVEL_ASSIGN_OR_RETURN(auto f, s.GetFile(c.Arg("id").GetString()));
                       if (!f) return std::string("null");
                       json::Writer w;
                       w.BeginObject().Key("name").String(f->name).Key("type").String(f->type);
                       w.Key("encoded").String(base64::StdEncode(f->bytes)).EndObject();
                       return w.Take();
                     }));
  t.Add(storeCommand("attachments_put",
                     {{"session", json::Type::String},
                      {"attachments", json::Type::Array},
                      {"missingOnly", json::Type::Bool, true}},
                     [](PageStore& s, const Call& c) -> Result<std::string> {
                       std::vector<std::pair<std::string, std::string>> list;
                       // Only the types are checked here; PutAttachments checks the form of the
                       // ids and the lengths.
                       for (json::ValueRef a : c.Arg("attachments").GetElements()) {
                         json::ValueRef id = a.IsObject() ? a.Find("id") : json::ValueRef();
                         json::ValueRef name = a.IsObject() ? a.Find("name") : json::ValueRef();
                         if (!id.valid() || !id.IsString() || !name.valid() || !name.IsString()) {
                           return invalid("each attachment needs an id and a name");
                         }
                         list.emplace_back(id.GetString(), name.GetString());
                       }
                       return nullOr(s.PutAttachments(c.Arg("session").GetString(), list,
                                                      flag(c, "missingOnly")));
                     }));
  t.Add(storeCommand("attachments_list", {{"session", json::Type::String}},
                     [](PageStore& s, const Call& c) -> Result<std::string> {
                       NORVEL_ASSIGN_OR_RETURN(auto list,
                                               s.Attachments(c.Arg("session").GetString()));
                       json::Writer w;
                       w.BeginArray();
                       for (const auto& a : list) {
                         w.BeginObject().Key("id").String(a.id).Key("name").String(a.name);
                         w.Key("fileName").String(a.fileName).Key("type").String(a.type);
                         w.Key("size").Int(a.size).EndObject();
                       }
                       w.EndArray();
                       return w.Take();
                     }));
}

}  // namespace norvel::shell
