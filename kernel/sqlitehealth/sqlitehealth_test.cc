/*
 * Runs the database health checks against real SQLite files in temporary directories: healthy,
 * locked, overwritten, emptied, or left behind by a killed process. Check works on an open
 * connection and CheckFile on a path; a corruption error is then handed to Preserve, which copies
 * the files into a new folder under the database's .recovery directory and returns the error
 * reworded. Explain does the rewording for disk failures. An Error tests true when it holds a
 * failure, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "sqlitehealth/sqlitehealth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <map>
#include <random>

#include "i18n/i18n.h"
#include "sqlite/temp_dir.h"

namespace norvel::sqlitehealth {
namespace {

using sqlite::ReadFile;
using sqlite::TempDir;
using sqlite::WriteFile;
namespace fsys = std::filesystem;

const Context bg = Context::Background();

// A failed open is recorded as a test failure and yields null. gtest's ASSERT macros can't be used
// here, because they need a function that returns void.
std::unique_ptr<sqlite::Db> MustOpen(const std::string& path) {
  auto db = sqlite::Db::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// The same seed gives the same bytes on each run, so a failure on this data can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Without a .recovery directory the error code is set, the loop body doesn't run and the list is
// empty. Directory order is unspecified, so callers may index the list only when it holds one
// entry.
std::vector<std::string> CorruptDirs(const std::string& dbPath) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dbPath + ".recovery", ec)) {
    out.push_back(e.path().string());
  }
  return out;
}

struct Warnings {
  std::vector<std::string> lines;
  // The callback holds a pointer to this object, so the object must stay in place and alive while
  // the callback is in use. Each line is copied, since the view may not outlive the call.
  Warn fn() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
};

TEST(Health, HealthyDatabaseAndBusyTimeout) {
  TempDir dir;
  auto db = MustOpen(dir / "ok.db");
  ASSERT_FALSE(db->Exec(bg, "CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
  // The timeout must read the same after the check as before it, including 0, which means no
  // waiting at all.
  for (int timeout : {5000, 50, 0}) {
    ASSERT_FALSE(db->SetBusyTimeout(timeout));
    Warnings w;
    EXPECT_FALSE(Check(bg, *db, w.fn()));
    EXPECT_EQ(*db->QueryInt64(bg, "PRAGMA busy_timeout"), timeout);
    EXPECT_TRUE(w.lines.empty());
  }
}

TEST(Health, LockedDatabaseIsTreatedAsHealthy) {
  TempDir dir;
  auto holder = MustOpen(dir / "locked.db");
  ASSERT_FALSE(holder->Exec(bg, "CREATE TABLE t(a)"));
  // Opened before the exclusive transaction starts, so the lock is met in Check and not while
  // opening.
  auto db = MustOpen(dir / "locked.db");
  ASSERT_FALSE(db->SetBusyTimeout(5000));
  ASSERT_FALSE(holder->Exec(bg, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)"));
  Warnings w;
  EXPECT_FALSE(Check(bg, *db, w.fn()));
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0], "SQLite startup integrity check incomplete (locked or interrupted)");
  // The connection's own timeout must be back in place even when the check could not finish.
  EXPECT_EQ(*db->QueryInt64(bg, "PRAGMA busy_timeout"), 5000);
  ASSERT_FALSE(holder->Exec(bg, "COMMIT"));
  // After the commit the same connection can be checked, and the warning callback may be left out.
  EXPECT_FALSE(Check(bg, *db));
}

TEST(Health, CancelledCheckPasses) {
  TempDir dir;
  auto db = MustOpen(dir / "c.db");
  auto [ctx, cancel] = WithCancel(bg);
  // Cancelled before the check starts: the unfinished check counts as no error, and one warning
  // tells of it.
  cancel();
  Warnings w;
  EXPECT_FALSE(Check(ctx, *db, w.fn()));
  EXPECT_EQ(w.lines.size(), 1u);
}

TEST(Health, RandomBytesAreCorruptAndPreserved) {
  TempDir dir;
  const std::string path = dir / "sessions.db";
  const std::string junk = RandomBytes(10000, 7);
  WriteFile(path, junk);
  Error err;
  {
    // The inner scope closes the connection before Preserve copies the file; err outlives it.
    // Opening succeeds even on junk, and the damage shows in Check.
    auto db = MustOpen(path);
    err = Check(bg, *db);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(sqlite::PrimaryCode(err), SQLITE_NOTADB);
  EXPECT_TRUE(IsCorruption(err));

  Error reported = Preserve(path, err);
  EXPECT_TRUE(IsCorruption(reported));
  // The reworded error still has the original one in its chain, so callers can test for either.
  EXPECT_TRUE(reported.Is(err));
  auto dirs = CorruptDirs(path);
  ASSERT_EQ(dirs.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(fsys::path(dirs[0]).filename().string().rfind("corrupt-", 0), 0u);
  EXPECT_EQ(reported.Message(),
            i18n::D("数据库损坏，原文件已保留，备份位于 {path}；请关闭应用后从有效备份恢复",
                    {"path", dirs[0]}) +
                ": " + err.Message());
  // One copy (no companions), identical, private; the original untouched.
  std::vector<std::string> copies;
  for (const auto& e : fsys::directory_iterator(dirs[0])) copies.push_back(e.path().string());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(fsys::path(copies[0]).filename(), "sessions.db");
  EXPECT_EQ(ReadFile(copies[0]), junk);
  EXPECT_EQ(ReadFile(path), junk);
  struct stat st {};
  stat(copies[0].c_str(), &st);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(dirs[0].c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat((path + ".recovery").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second preservation gets a directory of its own.
  Preserve(path, err);
  EXPECT_EQ(CorruptDirs(path).size(), 2u);
}

TEST(Health, DamagedPagesAreCorrupt) {
  TempDir dir;
  const std::string path = dir / "pages.db";
  {
    auto db = MustOpen(path);
    // Each text is 12 bytes ("row " and 8 digits), so 3000 rows hold 36000 bytes before the index
    // stores them again. That alone is above the 32768 bytes asserted below.
    ASSERT_FALSE(db->Exec(bg,
                          "CREATE TABLE t(a TEXT); CREATE INDEX t_a ON t(a);"
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
                          "WHERE x < 3000) INSERT INTO t SELECT printf('row %08d', x) FROM c"));
  }
  std::string data = ReadFile(path);
  ASSERT_GT(data.size(), 8u * 4096);
  // Overwrite the cell area of every page after the schema page.
  for (size_t page = 1; page * 4096 < data.size(); page++) {
    std::string noise = RandomBytes(2000, static_cast<unsigned>(page));
    data.replace(page * 4096 + 1000, noise.size(), noise);
  }
  WriteFile(path, data);
  auto db = MustOpen(path);
  Error err = Check(bg, *db);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsCorruption(err)) << err.Message();
}

TEST(Health, CompanionsAreCopied) {
  TempDir dir;
  const std::string path = dir / "wal.db";
  // The connection stays open to the end of the test: SQLite removes the -wal and -shm files when
  // the last connection closes normally.
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Exec(bg, "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
  ASSERT_TRUE(fsys::exists(path + "-wal"));
  ASSERT_TRUE(fsys::exists(path + "-shm"));
  // A database in WAL mode keeps no rollback journal, so one is put there by hand to cover the
  // fourth suffix.
  WriteFile(path + "-journal", "stale journal");
  // The database is sound here. Preserve acts on the error it is given, not on the state of the
  // file.
  Error reported = Preserve(path, Corruption("*** in database main ***"));
  auto dirs = CorruptDirs(path);
  ASSERT_EQ(dirs.size(), 1u);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string copy = dirs[0] + "/wal.db" + suffix;
    ASSERT_TRUE(fsys::exists(copy)) << copy;
    EXPECT_EQ(ReadFile(copy), ReadFile(path + suffix)) << suffix;
  }
  EXPECT_NE(reported.Message().find("*** in database main ***"), std::string::npos);
  // The database still works: nothing was moved.
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t"), 1);
}

TEST(Health, BackupFailures) {
  TempDir dir;
  // The fixed text at the start of the message when no copy could be made. The corruption's own
  // message follows, then the reason for the failed backup in parentheses.
  const std::string failed = i18n::D("数据库损坏，原文件已保留；备份失败，请关闭应用后检查恢复");
  Error corrupt = sqlite::FromCode(SQLITE_CORRUPT, "database disk image is malformed");
  {
    // The main file is missing.
    Error r = Preserve(dir / "gone.db", corrupt);
    EXPECT_EQ(r.Message().rfind(failed + ": " + corrupt.Message() + " (open ", 0), 0u)
        << r.Message();
    EXPECT_TRUE(IsCorruption(r));
    EXPECT_EQ(CorruptDirs(dir / "gone.db").size(), 1u);  // the directory stays
  }
  {
    // The main "file" is a directory.
    fsys::create_directory(dir / "d.db");
    Error r = Preserve(dir / "d.db", corrupt);
    EXPECT_NE(r.Message().find("(backup source is not a regular file: " + (dir / "d.db") + ")"),
              std::string::npos)
        << r.Message();
  }
  {
    // The recovery directory cannot be made.
    WriteFile(dir / "x.db", "data");
    // A regular file already has the directory's name, so creating the directory fails. The
    // database itself must stay as it was.
    WriteFile(dir / "x.db.recovery", "a file in the way");
    Error r = Preserve(dir / "x.db", corrupt);
    EXPECT_EQ(r.Message().rfind(failed, 0), 0u);
    EXPECT_EQ(ReadFile(dir / "x.db"), "data");
  }
}

// The files of a database, suffix by suffix.
std::map<std::string, std::string> Files(const std::string& path) {
  // A missing companion gets no key, so comparing two of these maps shows files that were created
  // or deleted as well as changed content.
  std::map<std::string, std::string> out;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (fsys::exists(path + suffix)) out[suffix] = ReadFile(path + suffix);
  }
  return out;
}

// Runs sql on path in a child process that is killed before it can close.
void KilledWriter(const std::string& path, const std::string& sql) {
  pid_t writer = fork();
  // SIGKILL lets no destructor run, so SQLite can't checkpoint, roll back or delete anything. What
  // the statements left on disk stays there for the test.
  if (writer == 0) {
    auto db = sqlite::Db::Open(path);
    // Errors are dropped here because the child can't report to gtest; the caller checks for the
    // companions instead.
    if (db.ok()) (void)(*db)->Exec(bg, sql);
    ::kill(::getpid(), SIGKILL);
    _exit(0);
  }
  ::waitpid(writer, nullptr, 0);
}

TEST(Health, CheckFileChangesNoFile) {
  TempDir dir;
  // A missing file is no error: the result is false, and the check must not create the file, as an
  // ordinary open would.
  EXPECT_FALSE(*CheckFile(bg, dir / "missing.db"));
  EXPECT_FALSE(fsys::exists(dir / "missing.db"));

  // The first case leaves a log that was not checkpointed. The second stops inside a transaction:
  // its rows hold 60000 bytes, and a cache of one page forces changed pages into the database file
  // before any commit, so its journal is needed for recovery.
  struct Case {
    std::string name;  // needs escaping in a URI
    std::string sql;
    std::vector<std::string> left;  // companions the killed writer leaves
  } cases[] = {
      {"a b?c#d%.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)",
       {"-wal", "-shm"}},
      {"hot.db",
       "CREATE TABLE t(a); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x "
       "< 200) INSERT INTO t SELECT randomblob(300) FROM c; PRAGMA cache_size=1; BEGIN; UPDATE t "
       "SET a=randomblob(200)",
       {"-journal"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    KilledWriter(path, c.sql);
    auto before = Files(path);
    // Without these companions an unchanged set of files would prove little, so the setup is
    // checked first.
    for (const auto& suffix : c.left) ASSERT_TRUE(before.count(suffix)) << c.name << suffix;
    Result<bool> r = CheckFile(bg, path);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(*r) << c.name;
    // An ordinary open that reads would roll the journal back and delete it, so equal maps show
    // that CheckFile does no recovery.
    EXPECT_TRUE(Files(path) == before) << c.name << ": a file changed";
    EXPECT_FALSE(fsys::exists(path + ".recovery")) << c.name;
  }

  // Random bytes are corrupt; a WAL without its index cannot be read this way.
  WriteFile(dir / "noise.db", RandomBytes(8192, 7));
  Result<bool> r = CheckFile(bg, dir / "noise.db");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCorruption(r.error()));
  KilledWriter(dir / "w.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(a)");
  ASSERT_TRUE(fsys::exists(dir / "w.db-wal"));
  fsys::remove(dir / "w.db-shm");
  // The log can't be used without its -shm index, so the answer is false without an error, the
  // same as for a missing file.
  EXPECT_FALSE(*CheckFile(bg, dir / "w.db"));
}

// An empty database file is an emptied one unless a journal or a log beside
// it holds what the next open puts back.
TEST(Health, EmptiedFiles) {
  struct Case {
    // In main, an empty string means that no file is made and "-" means a file of zero bytes; a
    // plain empty string couldn't tell the two apart.
    std::string name, main, wal, journal;
    bool emptied;
  };
  const Case cases[] = {
      {"no file", "", "", "", false},
      {"an empty file", "-", "", "", true},
      {"an empty file beside a log", "-", "log", "", false},
      {"an empty file beside a journal", "-", "", "journal", false},
      {"a file with bytes", "SQLite format 3", "", "", false},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own name, so companions from an earlier case can't sit beside a later
    // file.
    const std::string path = dir / ("db-" + std::to_string(++n));
    if (!c.main.empty()) WriteFile(path, c.main == "-" ? "" : c.main);
    if (!c.wal.empty()) WriteFile(path + "-wal", c.wal);
    if (!c.journal.empty()) WriteFile(path + "-journal", c.journal);
    Error e = Emptied(path);
    EXPECT_EQ(static_cast<bool>(e), c.emptied) << e.Message();
    EXPECT_EQ(IsCorruption(e), c.emptied);
    // "-" has size 1 and so doesn't count as data. A log beside an empty file counts, a journal
    // does not: the log case expects true, the journal case false.
    EXPECT_EQ(HoldsData(path), c.main.size() > 1 || !c.wal.empty());
  }
}

TEST(Health, OtherErrorsPassThrough) {
  TempDir dir;
  WriteFile(dir / "a.db", "x");
  // A busy database isn't corrupt, so the error comes back equal and no recovery directory
  // appears.
  Error busy = sqlite::FromCode(SQLITE_BUSY);
  EXPECT_EQ(Preserve(dir / "a.db", busy), busy);
  EXPECT_FALSE(fsys::exists(dir / "a.db.recovery"));
}

// Failures of the files beneath a database say what is wrong and name the
// file; everything else passes as it is, and an explained error is not
// explained again, nor taken for a corruption.
TEST(Health, FailuresOfTheDiskAreExplained) {
  TempDir dir;
  const std::string here = dir / "a.db", nowhere = dir / "missing/a.db";
  // The expected prefixes are English. The locale outlasts the test, so it is set again at the
  // end; the loop uses EXPECT only, since a failed ASSERT would return before that.
  i18n::SetLocale("en");
  struct Case {
    const char* what;
    std::string path;
    // The third argument of FromCode is the errno. It decides between errors with the same SQLite
    // code: SQLITE_IOERR_WRITE with EDQUOT is a full disk, with EROFS a read-only one.
    Error err;
    std::string prefix;  // empty: the error comes back unchanged
  } cases[] = {
      {"full", here, sqlite::FromCode(SQLITE_FULL), "The disk is full, so " + here + " can't be written: "},
      {"shared memory on a full disk", here, sqlite::FromCode(SQLITE_IOERR_SHMSIZE, "disk I/O error", ENOSPC),
       "The disk is full, so " + here + " can't be written: "},
      {"over quota", here, sqlite::FromCode(SQLITE_IOERR_WRITE, "disk I/O error", EDQUOT),
       "The disk is full, so " + here + " can't be written: "},
      {"read-only disk", here, sqlite::FromCode(SQLITE_IOERR_WRITE, "disk I/O error", EROFS),
       here + " can't be written: its disk or folder is read-only: "},
      {"no permission", here, sqlite::FromCode(SQLITE_IOERR_ACCESS, "disk I/O error", EACCES),
       "No permission to write " + here + ": "},
      {"cannot open in a writable folder", here, sqlite::FromCode(SQLITE_CANTOPEN), ""},
      {"cannot open in a missing folder", nowhere, sqlite::FromCode(SQLITE_CANTOPEN), ""},
      {"other input and output", here, sqlite::FromCode(SQLITE_IOERR_READ, "disk I/O error", EIO), ""},
      {"busy", here, sqlite::FromCode(SQLITE_BUSY), ""},
      {"no code", here, Error::New("plain"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Error got = Explain(tc.path, tc.err);
    if (tc.prefix.empty()) {
      EXPECT_EQ(got, tc.err);
      continue;
    }
    EXPECT_EQ(got.Message(), tc.prefix + tc.err.Message());
    // Rewording keeps the SQLite code, so callers can still branch on it.
    EXPECT_EQ(sqlite::Code(got), sqlite::Code(tc.err));
    EXPECT_EQ(Explain(tc.path, got), got);
    EXPECT_EQ(Preserve(tc.path, got), got);
    // Preserve given the raw error explains it too, so a caller gets the same text whether or not
    // it called Explain first.
    EXPECT_EQ(Preserve(tc.path, tc.err).Message(), got.Message());
    EXPECT_FALSE(IsCorruption(got));
  }
  i18n::SetLocale("zh-CN");
}

TEST(Health, IsCorruption) {
  // Extended codes count by their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11,
  // SQLITE_CORRUPT. SQLITE_IOERR_SHORT_READ is 522, which gives 10, an I/O error. The wrapped rows
  // show that the whole cause chain is searched, not just the outermost error.
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {Error::New("plain"), false},
      {sqlite::FromCode(SQLITE_CORRUPT), true},
      {sqlite::FromCode(SQLITE_NOTADB), true},
      {sqlite::FromCode(SQLITE_CORRUPT_VTAB), true},
      {sqlite::FromCode(SQLITE_CORRUPT_SEQUENCE), true},
      {sqlite::FromCode(SQLITE_BUSY), false},
      {sqlite::FromCode(SQLITE_IOERR_SHORT_READ), false},
      {Corruption("row 3 missing from index"), true},
      {Error::Wrap("check database: ", Error::Wrap("x: ", sqlite::FromCode(SQLITE_NOTADB))), true},
      {Error::Wrap("outer: ", Error::Wrap("busy: ", Error::WithCause(
                                                        "also", sqlite::FromCode(SQLITE_CORRUPT)))),
       true},
      {Error::Wrap("check database: ", Corruption("bad")), true},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsCorruption(tc.err), tc.want) << tc.err.Message();
  EXPECT_EQ(Corruption("the reason").Message(), "the reason");
}

}  // namespace
}  // namespace norvel::sqlitehealth
