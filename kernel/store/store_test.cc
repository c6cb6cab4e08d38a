/*
 * Checks the session store against real SQLite files: how it opens, upgrades or rejects a file,
 * and how sessions, history rows, lists, usage and syncs behave afterwards. Most tests drive the
 * public Store calls and then look at the result from outside, through Load, a second raw
 * connection, file sizes or counters. The OlderFile tests start from a stored fixture file and
 * compare everything with what its columns held before the Store touched it. Several tests are
 * sequences in which a step relies on the rows or counts the previous one left, so their order
 * matters. The last tests need no database and cover title checking and the JSON form of records
 * and times.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "sqlitehealth/sqlitehealth.h"
#include "store/test_util.h"
#include "testing/paths.h"

namespace norvel::store {
namespace {

namespace fsys = std::filesystem;

// Opens a connection of its own beside the Store, to prepare a file before the Store sees it or to
// read tables that the Store's calls do not show.
std::unique_ptr<sqlite::Db> RawOpen(const std::string& path) {
  auto db = sqlite::Db::Open(path);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

TEST(StoreOpen, CreatesTheSchema) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so Open has to create both levels; the inner block then
  // closes the store before the file is inspected.
  const std::string data = dir / "a/b";
  {
    auto st = MustOpen(data);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Path(), data + "/sessions.db");
  }
  auto db = RawOpen(data + "/sessions.db");
  // Lists the column names in table order, so the comparisons below fail on a moved column as well
  // as on a missing one.
  auto names = [&](const char* table) {
    std::vector<std::string> out;
    auto cols = db->TableInfo(bg(), table);
    for (const auto& c : *cols) out.push_back(c.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("sessions"),
            (V{"id", "title", "created_at", "updated_at", "workdir", "model", "turn_count",
               "config", "messages", "archived_at", "manual_title"}));
  EXPECT_EQ(names("work_state"), (V{"session_id", "kind", "body"}));
  EXPECT_EQ(names("submissions"), (V{"session_id", "request_id", "fingerprint", "turn_id", "state",
                                     "payload", "created_at"}));
  EXPECT_EQ(names("transcript"), (V{"session_id", "message_id", "body", "sequence"}));
  EXPECT_EQ(names("usage_events"),
            (V{"id", "at", "session_id", "kind", "model", "input", "output", "total", "tool",
               "source", "detail", "failed", "duration_ms"}));
  EXPECT_EQ(*db->IndexColumns(bg(), "sessions_updated_at"), V{"updated_at"});
  EXPECT_EQ(*db->IndexColumns(bg(), "usage_events_at"), V{"at"});
  // SQLite keeps the WAL mode in the database file, which is why another connection can still read
  // it after the Store has closed.
  EXPECT_EQ(*db->QueryText(bg(), "PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, AddsMissingColumnsToAnOlderFile) {
  TempDir dir;
  {
    auto db = RawOpen(dir / "sessions.db");
    // This table lacks archived_at and manual_title, the two columns that Open must add. An Error
    // is true when it holds a failure, so ASSERT_FALSE here and below means that the call
    // succeeded.
    ASSERT_FALSE(db->Exec(bg(),
                          "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL "
                          "DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                          "workdir TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', "
                          "turn_count INTEGER NOT NULL DEFAULT 0, config TEXT NOT NULL DEFAULT "
                          "'{}', messages TEXT NOT NULL DEFAULT '[]');"
                          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
                          "('old', 'Old one', 1, 2);"));
  }
  auto st = MustOpen(dir.path());
  ASSERT_TRUE(st);
  auto list = st->List(bg());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // A row written before the column existed must count as not archived.
  EXPECT_TRUE((*list)[0].ArchivedAt.IsZero());
  EXPECT_EQ(*st->IsArchived(bg(), "old"), false);
  // The manual title column works too.
  EXPECT_EQ(*st->Rename(bg(), "old", "Mine"), "Mine");
  // Reopening an up-to-date file changes nothing.
  st.reset();
  st = MustOpen(dir.path());
  // The name given by Rename outlives the reopening and still wins over the stored title "Old
  // one".
  EXPECT_EQ(st->Load(bg(), "old")->Title, "Mine");
}

TEST(StoreOpen, CorruptFileIsPreserved) {
  TempDir dir;
  // The generator has a fixed seed, so the same 20000 bytes are written on each run. They do not
  // begin with SQLite's file header, hence the SQLITE_NOTADB expected below.
  std::string junk(20000, '\0');
  std::mt19937 rng(3);
  for (char& c : junk) c = static_cast<char>(rng());
  WriteFile(dir / "sessions.db", junk);
  auto st = Store::Open(dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(sqlitehealth::IsCorruption(st.error()));
  EXPECT_EQ(sqlite::PrimaryCode(st.error()), SQLITE_NOTADB);
  // Each entry of the recovery directory is one preserved copy, so a single failed Open must leave
  // exactly one.
  std::vector<fsys::path> dirs;
  for (const auto& e : fsys::directory_iterator(dir / "sessions.db.recovery")) {
    dirs.push_back(e.path());
  }
  ASSERT_EQ(dirs.size(), 1u);
  // The error has to name the directory of the copy, since that is how the user learns where the
  // data went.
  EXPECT_NE(st.error().Message().find(dirs[0].string()), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadFile((dirs[0] / "sessions.db").string()), junk);
  // Preserving is a copy and not a move: the damaged file also stays in its place, byte for byte.
  EXPECT_EQ(ReadFile(dir / "sessions.db"), junk);
}

TEST(StoreOpen, LockedDatabaseOpensOnceReleased) {
  TempDir dir;
  {
    // Creates a valid database with a table first, so that the holder below has something to write
    // to inside its exclusive transaction.
    auto db = RawOpen(dir / "sessions.db");
    ASSERT_FALSE(db->Exec(bg(), "CREATE TABLE other(a)"));
  }
  auto holder = RawOpen(dir / "sessions.db");
  ASSERT_FALSE(holder->Exec(bg(), "BEGIN EXCLUSIVE; INSERT INTO other VALUES(1)"));
  Event opening;
  // The task waits for the event, so the 400 ms start just before Open is called and not while the
  // test is still setting up.
  Task release = Spawn("release", [&] {
    opening.Wait();
    // Longer than the health check's budget, well within the busy timeout.
    Sleep(Context::Background(), Millis(400));
    (void)holder->Exec(Context::Background(), "COMMIT");
  });
  std::vector<std::string> warnings;
  Store::Options opts;
  opts.log = [&](std::string_view s) { warnings.emplace_back(s); };
  opening.Set();
  auto st = Store::Open(dir.path(), opts);
  // Joined before the first assertion, because a failed ASSERT returns at once while the task
  // still uses the event and the holder by reference.
  release.Join();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The health check that ran out of time is reported once through the log and does not make Open
  // fail.
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE((*st)->List(bg()).ok());
}

TEST(StoreOpen, DataDirectoryFailure) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // "file" is a regular file, so no directory can be created beneath it.
  auto st = Store::Open(dir / "file/sub");
  ASSERT_FALSE(st.ok());
  // A result of 0 from rfind with position 0 means that the message starts with this text; what
  // follows it is left open.
  EXPECT_EQ(st.error().Message().rfind(i18n::D("创建数据目录失败："), 0), 0u);
}

// A file written before histories had rows of their own (testdata: four
// turns of long answers, whose history row kept room to grow and was then
// renamed; a short archived chat; a history of null; an empty one).
class OlderFile : public ::testing::Test {
 protected:
  // Works on a copy in the temporary directory and reads the expected histories from it before a
  // Store opens it, so the fixture itself is never changed.
  void SetUp() override {
    fsys::copy_file(::norvel::testenv::sourceDir() + "/kernel/store/testdata/one_column_history.db",
                    dir / "sessions.db");
    // What each session's history was: the column without the room after it.
    auto db = RawOpen(dir / "sessions.db");
    // Trailing spaces are the room the old format kept for growth and no part of the history, so
    // they are trimmed before comparing.
    auto rows = db->Prepare("SELECT id, rtrim(messages, ' ') FROM sessions");
    ASSERT_TRUE(rows.ok());
    while (*rows->Step(bg())) before[std::string(rows->ColumnText(0))] = rows->ColumnText(1);
    ASSERT_EQ(before.size(), 4u);
  }

  // The file is still as it was written: no history rows, every column whole.
  void ExpectUntouched() {
    auto db = RawOpen(dir / "sessions.db");
    // Even the empty table must be absent: creating it has to be undone together with the rows
    // when the move does not commit.
    EXPECT_FALSE(*db->TableExists(bg(), "history"));
    auto rows = db->Prepare("SELECT id, rtrim(messages, ' ') FROM sessions");
    std::map<std::string, std::string> now;
    while (*rows->Step(bg())) now[std::string(rows->ColumnText(0))] = rows->ColumnText(1);
    EXPECT_EQ(now, before);
  }

  // Every session reads back as it was, and only what is no list stays in
  // the column.
  void ExpectMoved(Store& st) {
    auto db = RawOpen(dir / "sessions.db");
    for (const auto& [id, messages] : before) {
      SCOPED_TRACE(id);
      auto s = st.Load(bg(), id);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(s->Messages, messages);
      // The first character decides: an array is moved and leaves "[]" in the column, while a text
      // such as null stays there and gets no rows.
      const bool list = messages.front() == '[';
      EXPECT_EQ(*db->QueryText(bg(), "SELECT messages FROM sessions WHERE id = '" + id + "'"),
                list ? "[]" : messages);
      // The expected number of rows comes from parsing the old text, one for each array element,
      // so an empty array expects 0.
      auto doc = json::Document::Parse(messages);
      ASSERT_TRUE(doc.ok());
      EXPECT_EQ(*db->QueryInt64(bg(), "SELECT count(*) FROM history WHERE session_id = '" + id + "'"),
                list ? static_cast<int64_t>(doc->Root().Size()) : 0);
    }
  }

  TempDir dir;
  std::map<std::string, std::string> before;
};

TEST_F(OlderFile, HistoriesMoveIntoRowsOnceLosingNothing) {
  auto st = MustOpen(dir.path());
  ASSERT_TRUE(st);
  ExpectMoved(*st);
  // Lists, titles and archiving are as they were; a message of the long
  // history is found by the search.
  auto all = st->ListAll(bg());
  ASSERT_TRUE(all.ok());
  std::map<std::string, std::pair<std::string, bool>> listed;
  // Keeps title and archived flag by session id, so the checks below do not depend on the order of
  // the list.
  for (const auto& s : *all) listed[s.ID] = {s.Title, !s.ArchivedAt.IsZero()};
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& e) { return e.second.second; }), 1);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](auto& e) { return e.second.first == "My long chat"; }),
            1);
  // The text searched for lies in a message and not in the title, so a hit proves that the search
  // reads the moved rows.
  auto found = st->Search(bg(), "question number 2", 10);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Title, "My long chat");
  EXPECT_NE((*found)[0].Snippet.find("question number 2"), std::string::npos);

  // Opening again moves nothing twice, and a moved session saves as any.
  st.reset();
  st = MustOpen(dir.path());
  ExpectMoved(*st);
  std::string id = (*found)[0].ID;
  Session s = *st->Load(bg(), id);
  // Replaces the closing bracket by a comma and appends one more message with a new bracket: [a,b]
  // becomes [a,b,{...}]. This needs a history that is not empty, as that of the long chat is.
  s.Messages.back() = ',';
  s.Messages += R"({"ID":"after","Role":"user","Content":"one more"}])";
  ASSERT_FALSE(st->Save(bg(), s));
  EXPECT_EQ(st->Load(bg(), id)->Messages, s.Messages);
}

// Killed in the middle of the move, the file is left as it was written; the
// next start moves everything.
TEST_F(OlderFile, AMoveKilledHalfwayLeavesTheFileAsItWas) {
  // The kill has to end a whole process, so the move runs in a child while the parent examines the
  // file it leaves.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store::Options o;
    // The hook runs inside the open transaction after the first session's rows. SIGKILL cannot be
    // caught, so neither a commit nor any cleanup follows.
    o.historyMoved = [](std::string_view) { kill(getpid(), SIGKILL); };
    (void)Store::Open(dir.path(), o);
    // Reached only if the hook never ran. The child then exits normally without running the test
    // program's exit handlers, and the signal check in the parent fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ExpectUntouched();
  auto st = MustOpen(dir.path());
  ASSERT_TRUE(st);
  ExpectMoved(*st);
}

using Sessions = StoreTest;

// Whatever the save, the history reads back whole, and only the rows of the
// messages that differ from the stored ones are written.
TEST_F(Sessions, ASaveWritesOnlyTheHistoryRowsThatDiffer) {
  // Creates the session before the recorder is attached, so the steps below start from a known row
  // with an empty history.
  Save(MakeSession("s", "T", 1000));
  HistoryWrites writes(st->Path());
  // Returns the row writes since the previous call, "put N" for a row written at position N and
  // "drop N" for one removed. Empty pieces are skipped, so a save that wrote nothing equals V{}.
  auto take = [&] {
    std::vector<std::string> out;
    for (std::string_view w : str::Split(writes.Take(), ",")) {
      if (!w.empty()) out.emplace_back(w);
    }
    return out;
  };
  using V = std::vector<std::string>;
  struct Step {
    const char* name;
    std::string messages;  // as Save takes it
    V written;
    std::string back = "";  // what Load gives; empty: the same
  };
  // Each step is compared with the rows the one before it left, so they cannot be reordered. In
  // "compacted" the stored a, B, c become a, summary: row 0 is equal and untouched, row 1 differs
  // and is put, and row 2 lies past the end and is dropped. White space between messages belongs
  // to no message, so it causes no write and is gone when read back.
  const Step steps[] = {
      {"first messages", R"([{"ID":"a"},{"ID":"b"}])", V{"put 0", "put 1"}},
      {"the same again", R"([{"ID":"a"},{"ID":"b"}])", V{}},
      {"one appended", R"([{"ID":"a"},{"ID":"b"},{"ID":"c"}])", V{"put 2"}},
      {"one edited", R"([{"ID":"a"},{"ID":"B"},{"ID":"c"}])", V{"put 1"}},
      {"compacted", R"([{"ID":"a"},{"ID":"summary"}])", V{"put 1", "drop 2"}},
      {"white space between", "[ {\"ID\":\"a\"} ,\n{\"ID\":\"summary\"} ]  ", V{},
       R"([{"ID":"a"},{"ID":"summary"}])"},
      {"no list", "null", V{"drop 0", "drop 1"}},
      {"a list again", R"([{"ID":"x"}])", V{"put 0"}},
      {"emptied", "[]", V{"drop 0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Save(MakeSession("s", "T", 1000, step.messages));
    EXPECT_EQ(take(), step.written);
    EXPECT_EQ(st->Load(bg(), "s")->Messages, step.back.empty() ? step.messages : step.back);
  }

  // Given message by message with the changed positions named, only those
  // are written; the rest are the caller's word.
  Save(MakeSession("s", "T", 1000, R"([{"ID":"a"},{"ID":"b"}])"));
  // Discards the writes of this preparing save, so that the next call shows only those of the save
  // under test.
  take();
  Store::History h;
  // The history holds views and does not own the texts; string literals live long enough for all
  // the saves below.
  h.messages = {R"({"ID":"a"})", R"({"ID":"b"})", R"({"ID":"c"})"};
  // Only position 2 is named, so rows 0 and 1 are neither compared nor written again.
  h.changed = std::vector<size_t>{2};
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "T2", 2000), h));
  EXPECT_EQ(take(), V{"put 2"});
  EXPECT_EQ(st->Load(bg(), "s")->Messages, R"([{"ID":"a"},{"ID":"b"},{"ID":"c"}])");
  EXPECT_EQ(st->Load(bg(), "s")->Title, "T2");
  h.messages.pop_back();
  // No message changed, but one was removed. With savedRows absent the store still looks past the
  // end, finds row 2 and drops it.
  h.changed = std::vector<size_t>{};
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "T2", 3000), h));
  EXPECT_EQ(take(), V{"drop 2"});
  EXPECT_EQ(st->Load(bg(), "s")->Messages, R"([{"ID":"a"},{"ID":"b"}])");

  // Told how many rows its last save left, the store looks for rows past
  // the end only when the history is shorter than that.
  h.messages.pop_back();
  // Deliberately too small, since two rows are stored. One message is not fewer than one saved
  // row, so nothing is looked for, row 1 stays and Load still returns it. This shows that the
  // store relies on the caller's number.
  h.savedRows = 1;
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "T2", 4000), h));
  EXPECT_EQ(take(), V{});
  EXPECT_EQ(st->Load(bg(), "s")->Messages, R"([{"ID":"a"},{"ID":"b"}])");
  // Now one message is fewer than two saved rows, so the leftover row 1 is found and dropped.
  h.savedRows = 2;
  ASSERT_FALSE(st->Save(bg(), MakeSession("s", "T2", 5000), h));
  EXPECT_EQ(take(), V{"drop 1"});
  EXPECT_EQ(st->Load(bg(), "s")->Messages, R"([{"ID":"a"}])");
}


TEST_F(Sessions, SaveAndLoad) {
  Session s = MakeSession("s_1", "First", 5000, R"([{"ID":"m1"}])", R"({"a":1})");
  Save(s);
  auto got = st->Load(bg(), "s_1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Title, "First");
  // MakeSession sets the creation time 1000 ms before the given update time, here 5000 - 1000.
  EXPECT_EQ(got->CreatedAt.ms, 4000);
  EXPECT_EQ(got->UpdatedAt.ms, 5000);
  EXPECT_EQ(got->Workdir, "/work/s_1");
  EXPECT_EQ(got->Model, "m1");
  EXPECT_EQ(got->TurnCount, 1);
  EXPECT_EQ(got->Config, R"({"a":1})");
  EXPECT_EQ(got->Messages, R"([{"ID":"m1"}])");

  Save(MakeSession("s_2", "Bare", 6000));
  // A session made without configuration or history reads back as valid JSON, an empty object and
  // an empty array, and not as empty text.
  EXPECT_EQ(st->Load(bg(), "s_2")->Config, "{}");
  EXPECT_EQ(st->Load(bg(), "s_2")->Messages, "[]");

  auto missing = st->Load(bg(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(NotFound()));
  EXPECT_EQ(missing.error().Message(), i18n::D("会话不存在"));
}

TEST_F(Sessions, UpdateKeepsCreationArchiveAndManualTitle) {
  Save(MakeSession("s_1", "Auto", 5000));
  ASSERT_EQ(*st->Rename(bg(), "s_1", "  Mine  "), "Mine");
  ASSERT_FALSE(st->SetArchived(bg(), {"s_1"}, Time::Millis(7000)));
  // A second save of the same id with other values everywhere: turn count, update time and history
  // must be replaced, whereas creation time, manual title and archive state must survive.
  Session again = MakeSession("s_1", "Another auto", 9000, "[1]");
  again.CreatedAt = Time::Millis(1);
  again.TurnCount = 3;
  Save(again);
  auto got = st->Load(bg(), "s_1");
  EXPECT_EQ(got->Title, "Mine");
  // The creation time of the first save stays, although this one carried 1.
  EXPECT_EQ(got->CreatedAt.ms, 4000);
  EXPECT_EQ(got->UpdatedAt.ms, 9000);
  EXPECT_EQ(got->TurnCount, 3);
  EXPECT_EQ(got->Messages, "[1]");
  EXPECT_TRUE(*st->IsArchived(bg(), "s_1"));
}

TEST_F(Sessions, ListsAndArchiving) {
  Save(MakeSession("a", "A", 1000, "", R"({"parentId":"p"})"));
  Save(MakeSession("b", "B", 3000));
  Save(MakeSession("c", "C", 2000));
  // Newest update first: 3000, 2000, 1000.
  EXPECT_EQ(Ids(st->List(bg())), (std::vector<std::string>{"b", "c", "a"}));
  // The parent id is not given as a field of its own; it comes from "parentId" in the saved
  // configuration.
  EXPECT_EQ((*st->List(bg()))[2].ParentID, "p");
  EXPECT_TRUE(st->ListArchived(bg())->empty());

  // "ghost" has no row; it is passed over without an error and without stopping the ids around it.
  ASSERT_FALSE(st->SetArchived(bg(), {"a", "ghost", "c"}, Time::Millis(50)));
  ASSERT_FALSE(st->SetArchived(bg(), {"a"}, Time::Millis(90)));
  EXPECT_EQ(Ids(st->List(bg())), std::vector<std::string>{"b"});
  auto archived = st->ListArchived(bg());
  // Archived sessions are ordered by archive time, latest first: a at 90 comes before c at 50,
  // although c was updated later. The second call also shows that archiving again replaces the
  // time.
  EXPECT_EQ(Ids(archived), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*archived)[0].ArchivedAt.ms, 90);
  // The full list goes by update time again, whatever is archived.
  EXPECT_EQ(Ids(st->ListAll(bg())), (std::vector<std::string>{"b", "c", "a"}));

  ASSERT_FALSE(st->SetArchived(bg(), {"c"}, Time{}));  // zero time un-archives
  EXPECT_EQ(Ids(st->List(bg())), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(*st->IsArchived(bg(), "c"));
  auto missing = st->IsArchived(bg(), "ghost");
  ASSERT_FALSE(missing.ok());
  // Unlike Load, this call reports a missing row as NoRows and not as NotFound.
  EXPECT_TRUE(missing.error().Is(sqlite::NoRows()));

  // The context is cancelled before the call, so List must return the cancellation and no list.
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  auto cancelled = st->List(ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(Canceled()));
}

TEST_F(Sessions, DeleteCascadesButKeepsUsage) {
  Save(MakeSession("s_1", "T", 1000));
  Save(MakeSession("s_2", "U", 1000));
  ASSERT_FALSE(st->PutStateJSON(bg(), "s_1", "goal", R"({"status":"active"})"));
  Submission sub;
  sub.RequestID = "r1";
  sub.Payload = json::Raw("{}");
  ASSERT_FALSE(st->AcceptSubmission(bg(), "s_1", sub));
  ASSERT_FALSE(st->RecordMessageJSON(bg(), "s_1", "m1", "{}"));
  // The second session's state is the control: it must still be there after s_1 is deleted.
  ASSERT_FALSE(st->PutStateJSON(bg(), "s_2", "goal", "{}"));
  UsageEvent ev;
  ev.SessionID = "s_1";
  ev.Kind = "model";
  ev.Total = 5;
  // This only queues the event; it is sure to be in the file once Close has returned, which is why
  // the totals are read after reopening.
  st->RecordUsage(ev);

  // The history rows go too.
  Save(MakeSession("s_1", "T", 1000, R"([{"ID":"m1"},{"ID":"m2"}])"));
  auto raw = RawOpen(st->Path());
  auto historyRows = [&](std::string_view id) {
    return *raw->QueryInt64(bg(), "SELECT count(*) FROM history WHERE session_id = '" +
                                      std::string(id) + "'");
  };
  ASSERT_EQ(historyRows("s_1"), 2);

  ASSERT_FALSE(st->Delete(bg(), "s_1"));
  ASSERT_FALSE(st->Delete(bg(), "never-there"));
  EXPECT_EQ(historyRows("s_1"), 0);
  EXPECT_TRUE(st->StateJSON(bg(), "s_1", "goal").error().Is(sqlite::NoRows()));
  EXPECT_TRUE(st->GetSubmission(bg(), "s_1", "r1").error().Is(sqlite::NoRows()));
  EXPECT_TRUE(st->Transcript(bg(), "s_1")->empty());
  EXPECT_TRUE(st->StateJSON(bg(), "s_2", "goal").ok());
  // Rows of a session that does not exist are refused.
  Error orphan = st->PutStateJSON(bg(), "s_1", "goal", "{}");
  // The session row is gone, so the foreign key rejects new state for it; late writes cannot bring
  // back parts of a deleted session.
  EXPECT_EQ(sqlite::Code(orphan), SQLITE_CONSTRAINT_FOREIGNKEY) << orphan.Message();

  ASSERT_FALSE(st->Close());
  auto reopened = MustOpen(dir.path());
  auto usage = reopened->Usage(bg(), Time::Millis(0));
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->Totals.Total, 5);
  ASSERT_EQ(usage->Sessions.size(), 1u);
  // The usage is still grouped under the deleted id, but there is no session row left to take a
  // title from.
  EXPECT_EQ(usage->Sessions[0].Title, "");
}

TEST_F(Sessions, CallsAfterCloseFail) {
  Save(MakeSession("s", "T", 1));
  ASSERT_FALSE(st->Close());
  EXPECT_TRUE(st->Save(bg(), MakeSession("s2", "T", 1)));
  EXPECT_FALSE(st->Load(bg(), "s").ok());
  EXPECT_FALSE(st->List(bg()).ok());
  EXPECT_FALSE(st->Search(bg(), "T", 0).ok());
  EXPECT_TRUE(st->PutStateJSON(bg(), "s", "goal", "{}"));
  EXPECT_FALSE(st->Usage(bg(), Time::Millis(0)).ok());
  // Returns nothing to check: the event is dropped, and the call merely has to return normally on
  // a closed store.
  st->RecordUsage(UsageEvent{});
}

// The log reaches the disk when someone asks for it, and only then when
// something new was committed; SyncOwn looks at the caller's own commits.
TEST_F(Sessions, SyncsCoverWhatWasCommitted) {
  // Covers whatever opening the store committed, so that the count read next is a steady base for
  // the exact numbers below.
  EXPECT_FALSE(st->Sync());
  uint64_t n = st->SyncCount();
  Save(MakeSession("s", "T", 1));
  // Runs on a thread of its own, because SyncOwn goes by the calling thread. The Save above is
  // still not synced, yet this thread neither wrote it nor writes by loading, so the count stays
  // at n.
  Task other = Spawn("reader", [&] {
    EXPECT_FALSE(st->SyncOwn());  // this thread wrote nothing
    EXPECT_TRUE(st->Load(bg(), "s").ok());
    EXPECT_FALSE(st->SyncOwn());
  });
  other.Join();
  EXPECT_EQ(st->SyncCount(), n);
  // The first call on the thread that saved makes the sync, n + 1; the repeated calls after it
  // find nothing new.
  EXPECT_FALSE(st->SyncOwn());
  EXPECT_EQ(st->SyncCount(), n + 1);
  EXPECT_FALSE(st->SyncOwn());
  EXPECT_FALSE(st->Sync());
  EXPECT_EQ(st->SyncCount(), n + 1);
  other = Spawn("writer", [&] { Save(MakeSession("s2", "T", 2)); });
  other.Join();
  EXPECT_FALSE(st->SyncOwn());  // not this thread's commit
  EXPECT_EQ(st->SyncCount(), n + 1);
  // Sync does not ask who committed, so it covers the other thread's save that SyncOwn just left
  // alone: n + 2.
  EXPECT_FALSE(st->Sync());
  EXPECT_EQ(st->SyncCount(), n + 2);
  // Once closed, the database holds everything and nothing is left to sync.
  Save(MakeSession("s3", "T", 3));
  ASSERT_FALSE(st->Close());
  EXPECT_FALSE(st->Sync());
  EXPECT_EQ(st->SyncCount(), n + 2);
}

// A commit that leaves the log long does not copy it into the database
// itself: it hands that to the syncer, which copies it on a connection of
// its own.
TEST_F(Sessions, ALongLogIsCheckpointedBesideTheCommitThatMadeIt) {
  Event reached, release, copied;
  // Holds the syncer just before it copies the log. Without this pause the copy could finish
  // before the file sizes are compared, and the result would depend on timing.
  st->SetCheckpointHook([&](bool done) {
    if (done) return copied.Set();
    reached.Set();
    release.Wait();
  });
  const fsys::path file = dir / "sessions.db";
  const auto before = fsys::file_size(file);
  // 6 << 20 is 6291456 characters, enough to make the log count as long after a single commit.
  const std::string history = "[\"" + std::string(6 << 20, 'h') + "\"]";
  Save(MakeSession("s", "T", 1, history));
  // Save has returned while the syncer is still held, so an unchanged database file shows that the
  // commit did not do the copying itself.
  EXPECT_EQ(fsys::file_size(file), before);
  EXPECT_GT(fsys::file_size(dir / "sessions.db-wal"), history.size());
  // The commit asked for it: nobody called for a sync.
  ASSERT_TRUE(reached.WaitFor(std::chrono::seconds(60)));
  release.Set();
  ASSERT_TRUE(copied.WaitFor(std::chrono::seconds(60)));
  // After the copy the database file itself holds the history, so it must have outgrown it.
  EXPECT_GT(fsys::file_size(file), history.size());
  EXPECT_EQ(st->Load(bg(), "s")->Messages, history);
}

TEST(Titles, Normalize) {
  // Each of these characters takes three bytes in UTF-8, so 200 of them are 600 bytes: the limit
  // counts characters, not bytes.
  std::string zh200, zh201;
  for (int i = 0; i < 200; i++) zh200 += "字";
  zh201 = zh200 + "字";
  // Outer white space, the wide space U+3000 included, is trimmed before the other checks: " \n "
  // therefore counts as empty, whereas a line break or tab between letters is refused as a control
  // character. Text that is not valid UTF-8 gets the same message as one that is too long.
  struct Case {
    std::string in;
    std::string want;  // empty: an error with key `err`
    const char* err;
  } cases[] = {
      {"  Plan  ", "Plan", nullptr},
      {"\t计划\u3000", "计划", nullptr},
      {zh200, zh200, nullptr},
      {zh201, "", "会话名称最多 200 个字符"},
      {"", "", "会话名称不能为空"},
      {" \n ", "", "会话名称不能为空"},
      {"a\nb", "", "会话名称不能包含换行或控制字符"},
      {"a\tb", "", "会话名称不能包含换行或控制字符"},
      {"a\x7f", "", "会话名称不能包含换行或控制字符"},
      {"a\u0085b", "", "会话名称不能包含换行或控制字符"},
      {"bad \xff utf8", "", "会话名称最多 200 个字符"},
  };
  for (const Case& tc : cases) {
    auto r = NormalizeTitle(tc.in);
    if (!tc.err) {
      ASSERT_TRUE(r.ok()) << tc.in << ": " << r.error().Message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok()) << tc.in;
      EXPECT_EQ(r.error().Message(), i18n::D(tc.err)) << tc.in;
    }
  }
}

TEST_F(Sessions, Rename) {
  // The name itself is valid, so the error can only come from the missing session.
  auto r = st->Rename(bg(), "ghost", "Name");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(NotFound()));
  Save(MakeSession("s", "T", 1));
  EXPECT_FALSE(st->Rename(bg(), "s", "a\nb").ok());
  // A refused title must leave the stored one as it was.
  EXPECT_EQ(st->Load(bg(), "s")->Title, "T");
}

TEST(Records, SummaryJSON) {
  Summary s;
  s.ID = "s_1";
  s.Title = "T";
  s.CreatedAt = Time::Millis(1700000000123);
  s.UpdatedAt = Time::Millis(1700000001000);
  s.TurnCount = 2;
  auto text = json::Marshal(s);
  ASSERT_TRUE(text.ok());
  const std::string created = FormatTime(s.CreatedAt);
  // Compares the whole text, which fixes the order of the keys. An empty workdir or model is still
  // written, while parentId and archivedAt are left out as long as they are unset.
  EXPECT_EQ(*text, "{\"id\":\"s_1\",\"title\":\"T\",\"createdAt\":\"" + created +
                       "\",\"updatedAt\":\"" + FormatTime(s.UpdatedAt) +
                       "\",\"workdir\":\"\",\"turnCount\":2,\"model\":\"\"}");
  s.ArchivedAt = Time::Millis(1700000002000);
  s.ParentID = "p";
  text = json::Marshal(s);
  // Once set, the two optional keys appear next to each other, the parent first.
  EXPECT_NE(text->find("\"parentId\":\"p\",\"archivedAt\":\""), std::string::npos) << *text;
  auto back = json::Parse<Summary>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(Records, TimeText) {
  // The zero time is year 1 and not the Unix epoch, so a time of 0 ms remains a real value
  // distinct from "unset".
  EXPECT_EQ(FormatTime(Time{}), "0001-01-01T00:00:00Z");
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroMillis},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T12:00:00.5+08:00", 1709265600500},
      {"2024-03-01T04:00:00.123456789Z", 1709265600123},
      {"1969-12-31T23:59:59.999Z", -1},
  };
  // Offsets are converted to UTC, so 12:00:00.5+08:00 is 04:00:00.5Z and ends in 500 ms. Digits
  // beyond milliseconds are cut, .123456789 giving 123, and times before 1970 are negative.
  for (const Case& tc : cases) {
    Time t;
    // The decoder takes a JSON value, so the plain text is quoted and parsed first.
    auto doc = json::Document::Parse(json::Quote(tc.text));
    ASSERT_FALSE(JsonDecode(doc->Root(), t)) << tc.text;
    EXPECT_EQ(t.ms, tc.ms) << tc.text;
    Time again;
    // Formatting the decoded time and reading it again must give the same millisecond, even where
    // the text differs from the original.
    auto round = json::Document::Parse(json::Quote(FormatTime(t)));
    ASSERT_FALSE(JsonDecode(round->Root(), again)) << FormatTime(t);
    EXPECT_EQ(again.ms, t.ms);
  }
  Time t;
  // A month 13, a text that is no date, and a space where the "T" belongs must each be refused.
  for (const char* bad : {"2024-13-01T00:00:00Z", "yesterday", "2024-01-01 00:00:00Z"}) {
    auto doc = json::Document::Parse(json::Quote(bad));
    EXPECT_TRUE(JsonDecode(doc->Root(), t)) << bad;
  }
}

}  // namespace
}  // namespace norvel::store
