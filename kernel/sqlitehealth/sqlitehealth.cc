/*
 * Decides whether a SQLite database is damaged, sets copies of a damaged one aside and words the
 * resulting errors. CheckFile looks through a read-only connection and hands it to Check; if that
 * connection meets a journal it may not roll back, the same Check runs on a scratch copy instead.
 * IsCorruption then steers the error: Preserve copies the files for a corruption, and passes other
 * failures to Explain. Checkpoints must be held before a connection closes, or the close itself
 * could rewrite the files being examined.
 */
#include "sqlitehealth/sqlitehealth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace norvel::sqlitehealth {

namespace {

constexpr int kCheckBudgetMs = 250;
// Below the whole budget, so that one wait for a lock cannot use up all 250 ms.
constexpr int64_t kCheckBusyMs = 100;

// Corruption is tested first, so it is reported even when the budget has run out. A lock, an
// interrupt or a spent budget becomes an empty Error, which callers cannot tell from a healthy
// result; only warn hears the difference.
Error classify(const Context& budget, const Error& err, const Warn& warn) {
  if (IsCorruption(err)) return err;
  int primary = sqlite::PrimaryCode(err);
  if (budget.Err() || primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
      primary == SQLITE_INTERRUPT) {
    if (warn) warn("SQLite startup integrity check incomplete (locked or interrupted)");
    return Error();
  }
  return err;
}

// Copies src to a new file dst (exclusive, 0600), flushed before it closes.
Error copyFile(const std::string& src, const std::string& dst, bool mustExist) {
  // O_NONBLOCK keeps a FIFO in the way from blocking the open.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    // Companion files are often absent, and for them that counts as success with nothing copied.
    if (errno == ENOENT && !mustExist) return Error();
    return fs::SysError("open", src, errno);
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(in);
    return fs::SysError("stat", src, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return Error::New("backup source is not a regular file: " + src);
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fs::SysError("open", dst, e);
  }
  Error err;
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fs::SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than it was given: if 4096 of 65536 go out, off becomes 4096
    // and the next call offers the remaining 61440.
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = fs::SysError("write", dst, errno);
      } else {
        off += w;
      }
    }
  }
  if (!err && ::fsync(out) != 0) err = fs::SysError("sync", dst, errno);
  // A delayed write error can surface in close, so it counts too, but the first error is the one
  // kept. A failed copy leaves its partial file for the caller.
  if (::close(out) != 0 && !err) err = fs::SysError("close", dst, errno);
  ::close(in);
  return err;
}

// A new "corrupt-N" directory under root; a taken name is never reused.
Result<std::string> newCorruptDir(const std::string& root) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string r = ids::RandomBytes(4);
    uint32_t n = 0;
    std::memcpy(&n, r.data(), sizeof n);
    std::string dir = root + "/corrupt-" + std::to_string(n);
    // mkdir both tests and claims the name in one step, so two processes cannot get the same
    // directory. Only a name already taken leads to another try.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fs::SysError("mkdir", dir, errno);
  }
  return Error::New("mkdir " + root + "/corrupt-*: too many attempts");
}

Error copyDatabase(const std::string& dbPath, std::string* dirOut) {
  const std::string root = dbPath + ".recovery";
  NORVEL_RETURN_IF_ERROR(fs::MkdirAll(root, 0700));
  NORVEL_ASSIGN_OR_RETURN(std::string dir, newCorruptDir(root));
  *dirOut = dir;
  const std::string base = path::Base(dbPath);
  // The empty suffix is the main file, the only one that must exist. Keeping the base name, as in
  // app.db and app.db-wal, lets SQLite pair the copies.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    NORVEL_RETURN_IF_ERROR(copyFile(dbPath + suffix, dir + "/" + base + suffix, *suffix == '\0'));
  }
  return Error();
}

// A "file:" URI of path that opens it read-only and never writes its
// shared-memory index.
std::string readOnlyURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = path.empty() || path[0] != '/' ? "file:" : "file://";
  // The byte must be unsigned: 0xC3 then gives the digits 12 and 3, "%C3", where a negative char
  // would index outside hex. Escaping also keeps a "?" or "#" in the name from ending the path.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?mode=ro&readonly_shm=1";
}

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Rolls the hot journal back in a scratch copy and checks that copy; the
// database's own files are only read. False when the copy could not be made.
Result<bool> checkRolledBack(const Context& ctx, const std::string& dbPath, const Warn& warn) {
  const std::string root = dbPath + ".recovery";
  struct stat st {};
  // Remembered so that the cleanup removes root only if this call made it; rmdir also refuses a
  // directory that still holds other backups.
  const bool hadRoot = ::stat(root.c_str(), &st) == 0;
  if (fs::MkdirAll(root, 0700)) return false;
  std::string tmpl = root + "/check-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    if (!hadRoot) ::rmdir(root.c_str());
    return false;
  }
  const std::string dir = tmpl;
  const std::string copy = dir + "/" + path::Base(dbPath);
  bool checked = false;
  Error corrupt;
  // The journal is as necessary as the main file: without it the copy would be checked with its
  // half-finished transaction still in place.
  if (!copyFile(dbPath, copy, true) && !copyFile(dbPath + "-journal", copy + "-journal", true)) {
    sqlite::OpenOptions o;
    o.create = false;
    // Opened for writing, so that SQLite can roll the journal back when the check first reads the
    // copy.
    auto db = sqlite::Db::Open(copy, o);
    if (db.ok()) {
      Error err = Check(ctx, **db, warn);
      checked = !err;
      if (IsCorruption(err)) corrupt = err;
      (*db)->Close();
    }
  }
  // SQLite may have made or removed companions meanwhile, so all four names are tried and missing
  // ones ignored; rmdir works only on an empty directory.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((copy + suffix).c_str());
  ::rmdir(dir.c_str());
  if (!hadRoot) ::rmdir(root.c_str());
  if (corrupt) return corrupt;
  return checked;
}

}  // namespace

Result<bool> CheckFile(const Context& ctx, std::string_view path, const Warn& warn) {
  const std::string dbPath(path);
  if (!nonEmptyFile(dbPath)) return false;
  sqlite::OpenOptions o;
  o.uri = true;
  o.readOnly = true;
  auto db = sqlite::Db::Open(readOnlyURI(dbPath), o);
  if (!db.ok()) return IsCorruption(db.error()) ? Result<bool>(db.error()) : Result<bool>(false);
  // Set before the check so that it is in force for the Close below, however the check ends.
  HoldCheckpoint(**db, true);
  Error err = Check(ctx, **db, warn);
  (*db)->Close();
  if (!err) return true;
  if (IsCorruption(err)) return err;
  // The extended code is needed here: it says that a hot journal is waiting and this connection
  // may not roll it back, while the primary code would match any read-only refusal.
  if (sqlite::Code(err) == SQLITE_READONLY_ROLLBACK) return checkRolledBack(ctx, dbPath, warn);
  return false;
}

bool HoldsData(std::string_view path) {
  const std::string p(path);
  return nonEmptyFile(p) || nonEmptyFile(p + "-wal");
}

Error Emptied(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0) return Error();
  // A hot journal or a log holds what the next open puts back.
  if (nonEmptyFile(p + "-wal") || nonEmptyFile(p + "-journal")) return Error();
  return Corruption(
      i18n::D("数据库文件 {path} 是空的（0 字节），而这个数据目录以前用过", {"path", p}));
}

void HoldCheckpoint(sqlite::Db& db, bool hold) {
  if (db.raw() == nullptr) return;
  // Without this, the last connection to close copies the log back into the main file and deletes
  // it.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, hold ? 1 : 0, nullptr);
}

// db is closed whatever err is, even when Preserve copies nothing and only explains it.
Error PreserveOpen(std::string_view path, sqlite::Db& db, const Error& err) {
  HoldCheckpoint(db, true);
  Error out = Preserve(path, err);
  db.Close();
  return out;
}

Error Corruption(std::string reason) {
  // The text is needed twice, as message and as detail, so one copy is made before reason is moved
  // away.
  std::string msg = reason;
  return Error::WithDetail(std::move(msg), std::make_shared<CorruptionError>(std::move(reason)));
}

bool IsCorruption(const Error& err) {
  if (!err) return false;
  if (err.As<CorruptionError>() != nullptr) return true;
  // Every SQLite failure in the chain counts, not only the first one found.
  for (const Error* e = &err; *e; e = &e->Cause()) {
    int primary = sqlite::PrimaryCode(*e);
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  }
  return false;
}

Error Check(const Context& ctx, sqlite::Db& db, const Warn& warn) {
  auto [budget, cancel] = WithTimeout(ctx, Millis(kCheckBudgetMs));
  Result<int64_t> old = db.QueryInt64(budget, "PRAGMA busy_timeout");
  if (!old.ok()) return classify(budget, old.error(), warn);
  bool restore = false;
  // A timeout of 5000 is lowered to 100 and put back afterwards; one of 50 is already short enough
  // and stays.
  if (*old > kCheckBusyMs) {
    if (Error e = db.Exec(
            budget, str::Sprintf("PRAGMA busy_timeout(%d)", static_cast<int>(kCheckBusyMs)))) {
      return classify(budget, e, warn);
    }
    restore = true;
  }
  Result<std::string> verdict = db.QueryText(budget, "PRAGMA quick_check(1)");
  // Restored before the verdict is looked at, so that each return below leaves the old timeout in
  // place. The caller's context is used without its cancellation, because a spent budget would
  // stop this statement too.
  if (restore) {
    (void)db.Exec(WithoutCancel(ctx),
                  str::Sprintf("PRAGMA busy_timeout(%d)", static_cast<int>(*old)));
  }
  if (!verdict.ok()) return classify(budget, verdict.error(), warn);
  // quick_check answers with the single row "ok" or with a description of a problem; the argument
  // 1 stops it at the first.
  if (*verdict == "ok") return Error();
  return Corruption(*verdict);
}

namespace {

// Marks an error Explain wrote.
struct Explained : ErrorDetail {};

// Why the database at path, or the companions beside it, cannot be written
// by this process: EROFS, EACCES or EPERM; 0 when they can.
int writeRefusal(const std::string& path) {
  auto refused = [](const std::string& p) {
    // AT_EACCESS asks for the effective user, whose rights decide a real open; plain access would
    // test the real user.
    return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  };
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0) {
    if (int e = refused(path)) return e;
  }
  // The directory matters even when the file is writable, because SQLite creates its journal and
  // log beside it.
  return refused(path::Dir(path));
}

}  // namespace

Error Explain(std::string_view path, const Error& err) {
  const sqlite::ResultCode* rc = err.As<sqlite::ResultCode>();
  // Errors that do not come from SQLite pass through, and so does one already explained, which
  // would otherwise get a second prefix.
  if (rc == nullptr || err.As<Explained>() != nullptr) return err;
  const int primary = rc->Primary();
  const std::string where(path);
  int why = rc->sysErrno;
  // SQLite's own error number is no guide here: a file it could not create
  // read-write it tries read-only, and reports that attempt.
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) why = writeRefusal(where);
  std::string what;
  if (primary == SQLITE_FULL || why == ENOSPC || why == EDQUOT) {
    what = i18n::D("磁盘已满，写不进 {path}：", {"path", where});
  } else if (why == EROFS) {
    what = i18n::D("{path} 所在的磁盘或文件夹是只读的，写不进去：", {"path", where});
  } else if (why == EACCES || why == EPERM) {
    what = i18n::D("没有写 {path} 的权限：", {"path", where});
  } else {
    return err;
  }
  // err stays the cause, so its result codes can still be found through the new error.
  return Error::WithDetail(what + err.Message(), std::make_shared<Explained>(), err);
}

Error Preserve(std::string_view path, const Error& err) {
  if (!IsCorruption(err)) return Explain(path, err);
  const std::string dbPath(path);
  std::string dir;
  Error copyErr = copyDatabase(dbPath, &dir);
  if (!copyErr) {
    return Error::WithCause(
        i18n::D("数据库损坏，原文件已保留，备份位于 {path}；请关闭应用后从有效备份恢复",
                {"path", dir}) +
            ": " + err.Message(),
        err);
  }
  // A failed backup does not hide the damage: both messages are shown, and err remains the cause,
  // so IsCorruption still holds for the result.
  return Error::WithCause(i18n::D("数据库损坏，原文件已保留；备份失败，请关闭应用后检查恢复") +
                              ": " + err.Message() + " (" + copyErr.Message() + ")",
                          err);
}

}  // namespace norvel::sqlitehealth
