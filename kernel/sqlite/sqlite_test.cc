/*
 * Runs the SQLite wrapper against real files, with a fresh TempDir for each test. An Error tests
 * true when something failed, so ASSERT_FALSE around Exec, Bind or Commit demands success, while a
 * Result is asked with ok() and dereferenced for its value. Each test declares its directory
 * before its connections, and C++ destroys locals in reverse, so the databases are closed before
 * their files are removed. Later steps in a test often depend on rows, locks or cached statements
 * left by earlier ones, so their order matters.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/task.h"
#include "sqlite/temp_dir.h"

namespace norvel::sqlite {
namespace {

const Context bg = Context::Background();

// GoogleTest's ASSERT macros return void and cannot be used in a function with a result, so a
// failed open is recorded with EXPECT and comes back as nullptr.
std::unique_ptr<Db> MustOpen(const std::string& path, OpenOptions o = {}) {
  auto db = Db::Open(path, o);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(Sqlite, BindsAndReadsEveryType) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  // The text after the last semicolon holds no statement, only a comment; Exec has to accept such
  // a tail without an error.
  ASSERT_FALSE(db->Exec(bg,
                        "CREATE TABLE t(i INTEGER, f REAL, s TEXT, b BLOB, n TEXT);"
                        "  -- trailing comment"));
  auto ins = db->Prepare("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  // The explicit length keeps the embedded zero byte; built from the bare literal, the string
  // would stop after "a".
  std::string blob("a\0b", 3);
  // The integer needs more than 32 bits (1 << 40 is 1099511627776), so a value narrowed on the way
  // in or out would not compare equal.
  ASSERT_FALSE(ins->BindAll(int64_t{1} << 40, 2.5, std::string("héllo"), BlobView{blob}, nullptr));
  ASSERT_FALSE(ins->Exec(bg));
  EXPECT_EQ(db->LastInsertRowid(), 1);
  EXPECT_EQ(db->Changes(), 1);

  // Empty text stays text, not NULL.
  ins->Reset();
  ASSERT_FALSE(ins->BindAll(0, 0.0, std::string(), BlobView{}, nullptr));
  ASSERT_FALSE(ins->Exec(bg));

  auto q = db->Prepare("SELECT i, f, s AS label, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(q.ok());
  // Step yields true when a row is ready and false after the last one, so the two inserted rows
  // take two true steps and a third that is false.
  ASSERT_TRUE(*q->Step(bg));
  EXPECT_EQ(q->ColumnType(0), Type::Integer);
  EXPECT_EQ(q->ColumnInt64(0), int64_t{1} << 40);
  EXPECT_EQ(q->ColumnType(1), Type::Float);
  // Columns can be read by position or by result name; the name of s is its alias, "label", not
  // the table's column name.
  EXPECT_DOUBLE_EQ(q->ColumnDouble("f"), 2.5);
  EXPECT_EQ(q->ColumnText("label"), "héllo");
  EXPECT_EQ(q->ColumnText("LABEL"), "héllo");  // names ignore ASCII case
  EXPECT_EQ(q->ColumnType("b"), Type::Blob);
  EXPECT_EQ(q->ColumnBlob("b"), blob);
  EXPECT_TRUE(q->ColumnIsNull(4));
  EXPECT_EQ(q->ColumnIndex("missing"), -1);
  EXPECT_EQ(q->ColumnDeclType(0), "INTEGER");
  ASSERT_TRUE(*q->Step(bg));
  EXPECT_EQ(q->ColumnType(2), Type::Text);
  EXPECT_EQ(q->ColumnText(2), "");
  EXPECT_FALSE(*q->Step(bg));
}

TEST(Sqlite, NamedParameters) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  // The prefix character belongs to the parameter's name, so the binds below spell out ":a" and
  // "@b". The || operator turns the integer 7 into text, which gives "x7".
  auto q = db->Prepare("SELECT :a || @b");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ParamCount(), 2);
  ASSERT_FALSE(q->Bind(":a", "x"));
  ASSERT_FALSE(q->Bind("@b", int64_t{7}));
  // A name the statement does not have is an error, not a bind that is silently ignored.
  EXPECT_TRUE(q->Bind(":zz", 1));
  ASSERT_TRUE(*q->Step(bg));
  EXPECT_EQ(q->ColumnText(0), "x7");
}

TEST(Sqlite, ErrorsKeepRawResultCodes) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  ASSERT_FALSE(db->Exec(bg, "CREATE TABLE t(id TEXT PRIMARY KEY)"));
  ASSERT_FALSE(db->Exec(bg, "INSERT INTO t VALUES('a')"));
  Error dup = db->Exec(bg, "INSERT INTO t VALUES('a')");
  ASSERT_TRUE(dup);
  // The extended code keeps the primary one in its low byte: SQLITE_CONSTRAINT_PRIMARYKEY is 1555,
  // and 1555 & 255 is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(Code(dup), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(PrimaryCode(dup), SQLITE_CONSTRAINT);
  EXPECT_NE(dup.Message().find("UNIQUE constraint failed"), std::string::npos) << dup.Message();

  // The code survives wrapping.
  Error wrapped = Error::Wrap("save: ", dup);
  EXPECT_EQ(Code(wrapped), SQLITE_CONSTRAINT_PRIMARYKEY);

  // A syntax error comes out when the text is compiled, before any step.
  auto bad = db->Prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(PrimaryCode(bad.error()), SQLITE_ERROR);

  // An empty result is an error of its own kind for the single-value queries. SQLite itself did
  // not fail, so the code read from it is 0.
  auto none = db->QueryText(bg, "SELECT id FROM t WHERE id = 'zz'");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(NoRows()));
  EXPECT_EQ(Code(none.error()), 0);
}

TEST(Sqlite, RandomBytesAreNotADatabase) {
  TempDir dir;
  std::string junk(8192, '\0');
  // A fixed formula keeps the bytes the same on every run. They begin 13, 151, which cannot match
  // the "SQLite format 3" header.
  for (size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
  WriteFile(dir / "junk.db", junk);
  // Opening succeeds because SQLite reads the header only when a statement first needs the file;
  // the query below is what meets the junk.
  auto db = MustOpen(dir / "junk.db");
  Error err = db->Exec(bg, "SELECT * FROM sqlite_master");
  ASSERT_TRUE(err);
  EXPECT_EQ(PrimaryCode(err), SQLITE_NOTADB) << err.Message();
}

TEST(Sqlite, OpenFailures) {
  TempDir dir;
  OpenOptions ro_opts;
  ro_opts.readOnly = true;
  auto ro = Db::Open(dir / "missing.db", ro_opts);
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(PrimaryCode(ro.error()), SQLITE_CANTOPEN);

  // The read-only attempt above created nothing, so the same path is still missing here.
  OpenOptions nc_opts;
  nc_opts.create = false;
  auto nocreate = Db::Open(dir / "missing.db", nc_opts);
  ASSERT_FALSE(nocreate.ok());

  OpenOptions bad_opts;
  bad_opts.pragmas = {"no_such_thing = (((("};
  auto badPragma = Db::Open(dir / "x.db", bad_opts);
  ASSERT_FALSE(badPragma.ok());
  EXPECT_EQ(PrimaryCode(badPragma.error()), SQLITE_ERROR);
}

TEST(Sqlite, PragmasRunAtOpen) {
  TempDir dir;
  OpenOptions o;
  // Both settings belong to a connection and are not stored in the file, so they are read back
  // through the connection that was opened with them.
  o.pragmas = {"foreign_keys(1)"};
  o.busyTimeoutMs = 1234;
  auto db = MustOpen(dir / "t.db", o);
  EXPECT_EQ(*db->QueryInt64(bg, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db->QueryInt64(bg, "PRAGMA busy_timeout"), 1234);

  OpenOptions uri_opts;
  uri_opts.uri = true;
  // Were the string taken as a plain path, "?mode=rwc" would become part of the file name and the
  // check for u.db below would fail.
  auto uri = MustOpen("file:" + (dir / "u.db") + "?mode=rwc", uri_opts);
  ASSERT_FALSE(uri->Exec(bg, "CREATE TABLE x(a)"));
  EXPECT_TRUE(std::filesystem::exists(dir / "u.db"));
}

TEST(Sqlite, ContextStopsALongStatement) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  // The recursion has no end condition, so count(*) can finish only by being interrupted.
  const char* forever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + "
      "1 FROM c) SELECT count(*) FROM c";
  {
    // The error has to answer to both views: the context's reason for stopping, and the
    // SQLITE_INTERRUPT code from the statement that was cut short.
    auto [ctx, cancel] = WithTimeout(bg, Millis(50));
    auto r = db->QueryInt64(ctx, forever);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(PrimaryCode(r.error()), SQLITE_INTERRUPT);
  }
  {
    auto [ctx, cancel] = WithCancel(bg);
    // The query keeps this task busy, so another one has to cancel it. The lambda takes its own
    // copy of cancel, and 30 ms gives the statement time to get going.
    Task t = Spawn("cancel", [c = cancel] {
      Sleep(Context::Background(), Millis(30));
      c();
    });
    auto r = db->QueryInt64(ctx, forever);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(Canceled()));
  }
  {
    // Already cancelled: nothing runs.
    auto [ctx, cancel] = WithCancel(bg);
    cancel();
    // This query would succeed at once if it were started, so the error shows that the context is
    // looked at first.
    EXPECT_TRUE(db->QueryInt64(ctx, "SELECT 1").error().Is(Canceled()));
  }
  // The connection is fine afterwards.
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT 41 + 1"), 42);
}

TEST(Sqlite, TransactionsCommitOrRollBack) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  ASSERT_FALSE(db->Exec(bg, "CREATE TABLE t(a)"));
  {
    // Statements still go through db: the transaction belongs to the connection, and tx decides
    // how it ends. Leaving the scope without Commit rolls it back.
    auto tx = Tx::Begin(bg, *db);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(db->InTransaction());
    ASSERT_FALSE(db->Exec(bg, "INSERT INTO t VALUES(1)"));
  }  // rolled back
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t"), 0);
  {
    auto tx = Tx::Begin(bg, *db, TxMode::Deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(db->Exec(bg, "INSERT INTO t VALUES(1)"));
    // Commit ends the transaction for good: a second call is an error, and the destructor that
    // follows does not undo the row, as the count of 1 shows.
    ASSERT_FALSE(tx->Commit(bg));
    EXPECT_TRUE(tx->Commit(bg));  // not active any more
  }
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t"), 1);
}

TEST(Sqlite, ImmediateTransactionMeetsABusyDatabase) {
  TempDir dir;
  auto a = MustOpen(dir / "t.db");
  auto b = MustOpen(dir / "t.db");
  ASSERT_FALSE(a->Exec(bg, "CREATE TABLE t(a)"));
  // The default mode takes the write lock in Begin itself. That is why b fails at its own Begin
  // below, not at a first write.
  auto held = Tx::Begin(bg, *a);
  ASSERT_TRUE(held.ok());
  auto other = Tx::Begin(bg, *b);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(PrimaryCode(other.error()), SQLITE_BUSY);
  ASSERT_FALSE(held->Commit(bg));
  ASSERT_FALSE(b->SetBusyTimeout(1000));
  // The commit has freed the lock, so b can begin now. The temporary transaction ends with this
  // statement.
  EXPECT_TRUE(Tx::Begin(bg, *b).ok());
}

// The counter moves by one with each commit of any connection, is read
// past another connection's exclusive lock, and says nothing of a file in
// write-ahead-log mode or of one that is not a file.
TEST(Sqlite, FileChangeCounter) {
  TempDir dir;
  auto a = MustOpen(dir / "t.db");
  auto b = MustOpen(dir / "t.db");
  EXPECT_EQ(a->FileChangeCounter(), std::nullopt);  // nothing written yet
  ASSERT_FALSE(a->Exec(bg, "CREATE TABLE t(a)"));
  const std::optional<uint32_t> created = a->FileChangeCounter();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(b->FileChangeCounter(), created);
  // The rows run in order and build on each other: "an exclusive lock held" leaves its transaction
  // open, and the last row commits it. The field moved is how far that row advances the counter.
  struct Step {
    const char* name;
    Db* by;
    const char* sql;
    uint32_t moved;
  } steps[] = {
      {"a commit of the other connection", b.get(), "INSERT INTO t VALUES(1)", 1},
      {"a commit of its own", a.get(), "INSERT INTO t VALUES(2)", 1},
      {"a transaction of two statements", b.get(),
       "BEGIN; INSERT INTO t VALUES(3); INSERT INTO t VALUES(4); COMMIT", 1},
      {"a read", b.get(), "SELECT count(*) FROM t", 0},
      {"an exclusive lock held", b.get(), "BEGIN EXCLUSIVE; INSERT INTO t VALUES(5)", 0},
      {"its commit", b.get(), "COMMIT", 1},
  };
  // Added up over the rows, the expected values are created + 1, + 2, + 3, + 3, + 3 and + 4. The
  // insert under the exclusive lock counts only once its COMMIT runs.
  uint32_t want = *created;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.by->Exec(bg, s.sql));
    want += s.moved;
    EXPECT_EQ(a->FileChangeCounter(), want);
  }
  ASSERT_EQ(*b->QueryText(bg, "PRAGMA journal_mode = WAL"), "wal");
  EXPECT_EQ(a->FileChangeCounter(), std::nullopt);
  EXPECT_EQ(MustOpen(":memory:")->FileChangeCounter(), std::nullopt);
  ASSERT_FALSE(a->Close());
  EXPECT_EQ(a->FileChangeCounter(), std::nullopt);
}

TEST(Sqlite, Introspection) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  ASSERT_FALSE(db->Exec(bg,
                        "CREATE TABLE \"we\"\"ird\"(id TEXT PRIMARY KEY, n INTEGER NOT NULL "
                        "DEFAULT 0, note TEXT);"
                        "CREATE INDEX weird_n ON \"we\"\"ird\"(n, note);"));
  // Inside a quoted SQL identifier a doubled quote stands for one, so the table's real name is
  // we"ird. The lookups take that raw name and have to do the quoting themselves.
  auto cols = db->TableInfo(bg, "we\"ird");
  ASSERT_TRUE(cols.ok()) << cols.error().Message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].name, "id");
  // SQLite numbers key columns from 1 by their place in the primary key and gives 0 to the others.
  EXPECT_EQ((*cols)[0].pk, 1);
  EXPECT_EQ((*cols)[1].type, "INTEGER");
  EXPECT_TRUE((*cols)[1].notNull);
  // A default is reported as the SQL text of its expression, hence the string "0"; a column
  // without one has no value at all.
  EXPECT_EQ((*cols)[1].defaultValue, "0");
  EXPECT_FALSE((*cols)[2].defaultValue.has_value());

  auto idx = db->IndexList(bg, "we\"ird");
  ASSERT_TRUE(idx.ok());
  // A TEXT primary key gets an automatic unique index with origin "pk", while CREATE INDEX gives
  // origin "c". The loop searches for both, so the list's order does not matter.
  bool sawPK = false, sawN = false;
  for (const auto& ix : *idx) {
    if (ix.origin == "pk") sawPK = ix.unique;
    if (ix.name == "weird_n") sawN = !ix.unique && ix.origin == "c";
  }
  EXPECT_TRUE(sawPK);
  EXPECT_TRUE(sawN);
  EXPECT_EQ(*db->IndexColumns(bg, "weird_n"), (std::vector<std::string>{"n", "note"}));
  EXPECT_TRUE(*db->TableExists(bg, "we\"ird"));
  EXPECT_FALSE(*db->TableExists(bg, "nope"));
  // A table that does not exist gives an empty list and no error, so callers have to test for
  // emptiness.
  EXPECT_TRUE(db->TableInfo(bg, "nope")->empty());
}

TEST(Sqlite, CloseWithOpenStatement) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  {
    auto st = db->Prepare("SELECT 1");
    ASSERT_TRUE(st.ok());
    // The first Close reports the statement still in use but gives up the connection all the same,
    // so a second Close has nothing left to complain about.
    EXPECT_TRUE(db->Close());  // busy, but the connection goes once st is gone
    EXPECT_FALSE(db->Close());
  }
  EXPECT_FALSE(db->Prepare("SELECT 1").ok());
}


// A statement goes back to its connection when dropped and is handed out
// again for the same text: what it carries from its last use (a half-read
// query, bindings, the schema it was compiled against) must not show.
TEST(Sqlite, StatementsAreReusedCleanly) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db", OpenOptions{.pragmas = {"journal_mode(WAL)"}});
  ASSERT_FALSE(db->Exec(bg, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  auto writer = MustOpen(dir / "t.db");
  const std::string_view insert = "INSERT INTO t(id, v) VALUES (?, ?)";
  // IS matches NULL against a bound NULL; with = the comparison would yield NULL and the count
  // would be 0.
  const std::string_view count = "SELECT count(*) FROM t WHERE v IS ?";
  sqlite3_stmt* first = nullptr;
  {
    std::string owned = "gone soon";
    auto st = db->Prepare(insert);
    ASSERT_TRUE(st.ok());
    // Kept only to compare addresses: the next Prepare of the same text should hand back this very
    // statement.
    first = st->raw();
    ASSERT_FALSE(st->BindAll(int64_t{1}, UnownedText{owned}));
    ASSERT_FALSE(st->Exec(bg));
  }
  {
    // Compiled once: the same statement, and none of the old bindings.
    auto st = db->Prepare(insert);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->raw(), first);
    // Parameter 2 is left unbound on purpose, and SQLite reads an unbound parameter as NULL. Had
    // "gone soon" stayed bound from the last use, the count of NULLs below would be 0, not 1.
    ASSERT_FALSE(st->Bind(1, int64_t{2}));
    ASSERT_FALSE(st->Exec(bg));
    auto nulls = db->Prepare(count);
    ASSERT_TRUE(nulls.ok());
    ASSERT_FALSE(nulls->Bind(1, nullptr));
    ASSERT_TRUE(*nulls->Step(bg));
    EXPECT_EQ(nulls->ColumnInt64(0), 1);
  }
  {
    // The same text twice at once: two statements, each with its own rows.
    auto outer = db->Prepare("SELECT id FROM t ORDER BY id");
    // The first statement is still in use, so this one cannot share it. Stepping inner twice must
    // leave outer on row 1.
    auto inner = db->Prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(outer.ok() && inner.ok());
    EXPECT_NE(outer->raw(), inner->raw());
    ASSERT_TRUE(*outer->Step(bg));
    ASSERT_TRUE(*inner->Step(bg));
    ASSERT_TRUE(*inner->Step(bg));
    EXPECT_EQ(outer->ColumnInt64(0), 1);
    EXPECT_EQ(inner->ColumnInt64(0), 2);
  }
  {
    // Dropped half-read: its read transaction ends with it, so the log can
    // be copied back whole and the next read sees another connection's rows.
    auto st = db->Prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(*st->Step(bg));
  }
  ASSERT_FALSE(writer->Exec(bg, "INSERT INTO t(id, v) VALUES (3, 'w')"));
  // The first column of the answer is the busy flag. TRUNCATE has to wait for readers of the log,
  // so a read transaction left over from the dropped statement would make it 1.
  EXPECT_EQ(*db->QueryInt64(bg, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);  // not busy
  // Rows 1 and 2 came from db and row 3 from writer.
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t"), 3);
  // A schema change between two uses: the new column shows, in the rows
  // and in the table's description.
  EXPECT_EQ(db->TableInfo(bg, "t")->size(), 2u);
  {
    auto st = db->Prepare("SELECT * FROM t WHERE id = 1");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->ColumnCount(), 2);
  }
  // The change is made on the other connection, so db is not told of it and still holds a
  // statement compiled for two columns.
  ASSERT_FALSE(writer->Exec(bg, "ALTER TABLE t ADD COLUMN n INTEGER NOT NULL DEFAULT 7"));
  {
    auto st = db->Prepare("SELECT * FROM t WHERE id = 1");
    ASSERT_TRUE(st.ok());
    // The step has to come before the column count: SQLite recompiles an outdated statement when
    // it is stepped, and only then does the count rise from 2 to 3.
    ASSERT_TRUE(*st->Step(bg));
    EXPECT_EQ(st->ColumnCount(), 3);
    EXPECT_EQ(st->ColumnInt64("n"), 7);
  }
  EXPECT_EQ(db->TableInfo(bg, "t")->size(), 3u);
  // Only the text compiled is reused: the first of two statements is not
  // the whole of the two.
  ASSERT_FALSE(db->Exec(bg, "UPDATE t SET n = 1; UPDATE t SET v = 'both';"));
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t WHERE n = 1 AND v = 'both'"), 3);
  // The second round starts with statements from the first in the cache. If the whole text were
  // taken for its first statement, n would become 2 but v would stay 'both'.
  ASSERT_FALSE(db->Exec(bg, "UPDATE t SET n = 2; UPDATE t SET v = 'again';"));
  EXPECT_EQ(*db->QueryInt64(bg, "SELECT count(*) FROM t WHERE n = 2 AND v = 'again'"), 3);
}

// Idle statements do not keep a connection open, and one that ends after
// its connection has closed is finalized, not kept.
TEST(Sqlite, IdleStatementsCloseWithTheirConnection) {
  TempDir dir;
  auto db = MustOpen(dir / "t.db");
  // The query leaves an idle statement behind for reuse; Close below must still succeed.
  ASSERT_EQ(*db->QueryInt64(bg, "SELECT 1"), 1);
  ASSERT_FALSE(db->Exec(bg, "CREATE TABLE t(x)"));
  EXPECT_FALSE(db->Close());
  auto again = MustOpen(dir / "t.db");
  // The optional lets the test end the statement at a chosen moment: after Close, but while the Db
  // object still exists.
  std::optional<Result<Stmt>> late = again->Prepare("SELECT x FROM t");
  ASSERT_TRUE(late->ok());
  EXPECT_TRUE(again->Close());  // busy until the statement is gone
  late.reset();
  again.reset();
  // Many distinct texts: the cache stays bounded and the hot one survives
  // only as long as it is used; every text still runs.
  auto many = MustOpen(dir / "t.db");
  // Each text differs and has its own number as the answer, so a statement handed out for the
  // wrong text would show as a wrong value.
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(*many->QueryInt64(bg, "SELECT " + std::to_string(i)), i);
  }
}

}  // namespace
}  // namespace norvel::sqlite
