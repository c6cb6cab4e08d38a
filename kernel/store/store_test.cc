#include "store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/sync.h"
#include "base/task.h"
#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "sqlitehealth/sqlitehealth.h"
#include "store/test_util.h"

namespace norvel::store {
namespace {

namespace fsys = std::filesystem;

std::unique_ptr<sqlite::Db> RawOpen(const std::string& path) {
  auto db = sqlite::Db::Open(path);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

TEST(StoreOpen, CreatesTheSchema) {
  TempDir dir;
  const std::string data = dir / "a/b";
  {
    auto st = MustOpen(data);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Path(), data + "/sessions.db");
  }
  auto db = RawOpen(data + "/sessions.db");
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
  EXPECT_EQ(*db->QueryText(bg(), "PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, AddsMissingColumnsToAnOlderFile) {
  TempDir dir;
  {
    auto db = RawOpen(dir / "sessions.db");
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
  EXPECT_TRUE((*list)[0].ArchivedAt.IsZero());
  EXPECT_EQ(*st->IsArchived(bg(), "old"), false);
  // The manual title column works too.
  EXPECT_EQ(*st->Rename(bg(), "old", "Mine"), "Mine");
  // Reopening an up-to-date file changes nothing.
  st.reset();
  st = MustOpen(dir.path());
  EXPECT_EQ(st->Load(bg(), "old")->Title, "Mine");
}

TEST(StoreOpen, CorruptFileIsPreserved) {
  TempDir dir;
  std::string junk(20000, '\0');
  std::mt19937 rng(3);
  for (char& c : junk) c = static_cast<char>(rng());
  WriteFile(dir / "sessions.db", junk);
  auto st = Store::Open(dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(sqlitehealth::IsCorruption(st.error()));
  EXPECT_EQ(sqlite::PrimaryCode(st.error()), SQLITE_NOTADB);
  std::vector<fsys::path> dirs;
  for (const auto& e : fsys::directory_iterator(dir / "sessions.db.recovery")) {
    dirs.push_back(e.path());
  }
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_NE(st.error().Message().find(dirs[0].string()), std::string::npos) << st.error().Message();
  EXPECT_EQ(ReadFile((dirs[0] / "sessions.db").string()), junk);
  EXPECT_EQ(ReadFile(dir / "sessions.db"), junk);
}

TEST(StoreOpen, LockedDatabaseOpensOnceReleased) {
  TempDir dir;
  {
    auto db = RawOpen(dir / "sessions.db");
    ASSERT_FALSE(db->Exec(bg(), "CREATE TABLE other(a)"));
  }
  auto holder = RawOpen(dir / "sessions.db");
  ASSERT_FALSE(holder->Exec(bg(), "BEGIN EXCLUSIVE; INSERT INTO other VALUES(1)"));
  Event opening;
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
  release.Join();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE((*st)->List(bg()).ok());
}

TEST(StoreOpen, DataDirectoryFailure) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto st = Store::Open(dir / "file/sub");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind(i18n::D("创建数据目录失败："), 0), 0u);
}

using Sessions = StoreTest;

TEST_F(Sessions, SaveAndLoad) {
  Session s = MakeSession("s_1", "First", 5000, R"([{"ID":"m1"}])", R"({"a":1})");
  Save(s);
  auto got = st->Load(bg(), "s_1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Title, "First");
  EXPECT_EQ(got->CreatedAt.ms, 4000);
  EXPECT_EQ(got->UpdatedAt.ms, 5000);
  EXPECT_EQ(got->Workdir, "/work/s_1");
  EXPECT_EQ(got->Model, "m1");
  EXPECT_EQ(got->TurnCount, 1);
  EXPECT_EQ(got->Config, R"({"a":1})");
  EXPECT_EQ(got->Messages, R"([{"ID":"m1"}])");

  Save(MakeSession("s_2", "Bare", 6000));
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
  Session again = MakeSession("s_1", "Another auto", 9000, "[1]");
  again.CreatedAt = Time::Millis(1);
  again.TurnCount = 3;
  Save(again);
  auto got = st->Load(bg(), "s_1");
  EXPECT_EQ(got->Title, "Mine");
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
  EXPECT_EQ(Ids(st->List(bg())), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ((*st->List(bg()))[2].ParentID, "p");
  EXPECT_TRUE(st->ListArchived(bg())->empty());

  ASSERT_FALSE(st->SetArchived(bg(), {"a", "ghost", "c"}, Time::Millis(50)));
  ASSERT_FALSE(st->SetArchived(bg(), {"a"}, Time::Millis(90)));
  EXPECT_EQ(Ids(st->List(bg())), std::vector<std::string>{"b"});
  auto archived = st->ListArchived(bg());
  EXPECT_EQ(Ids(archived), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*archived)[0].ArchivedAt.ms, 90);
  EXPECT_EQ(Ids(st->ListAll(bg())), (std::vector<std::string>{"b", "c", "a"}));

  ASSERT_FALSE(st->SetArchived(bg(), {"c"}, Time{}));  // zero time un-archives
  EXPECT_EQ(Ids(st->List(bg())), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(*st->IsArchived(bg(), "c"));
  auto missing = st->IsArchived(bg(), "ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(sqlite::NoRows()));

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
  ASSERT_FALSE(st->PutStateJSON(bg(), "s_2", "goal", "{}"));
  UsageEvent ev;
  ev.SessionID = "s_1";
  ev.Kind = "model";
  ev.Total = 5;
  st->RecordUsage(ev);

  ASSERT_FALSE(st->Delete(bg(), "s_1"));
  ASSERT_FALSE(st->Delete(bg(), "never-there"));
  EXPECT_TRUE(st->StateJSON(bg(), "s_1", "goal").error().Is(sqlite::NoRows()));
  EXPECT_TRUE(st->GetSubmission(bg(), "s_1", "r1").error().Is(sqlite::NoRows()));
  EXPECT_TRUE(st->Transcript(bg(), "s_1")->empty());
  EXPECT_TRUE(st->StateJSON(bg(), "s_2", "goal").ok());
  // Rows of a session that does not exist are refused.
  Error orphan = st->PutStateJSON(bg(), "s_1", "goal", "{}");
  EXPECT_EQ(sqlite::Code(orphan), SQLITE_CONSTRAINT_FOREIGNKEY) << orphan.Message();

  ASSERT_FALSE(st->Close());
  auto reopened = MustOpen(dir.path());
  auto usage = reopened->Usage(bg(), Time::Millis(0));
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->Totals.Total, 5);
  ASSERT_EQ(usage->Sessions.size(), 1u);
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
  st->RecordUsage(UsageEvent{});
}

// The log reaches the disk when someone asks for it, and only then when
// something new was committed; SyncOwn looks at the caller's own commits.
TEST_F(Sessions, SyncsCoverWhatWasCommitted) {
  EXPECT_FALSE(st->Sync());
  uint64_t n = st->SyncCount();
  Save(MakeSession("s", "T", 1));
  Task other = Spawn("reader", [&] {
    EXPECT_FALSE(st->SyncOwn());  // this thread wrote nothing
    EXPECT_TRUE(st->Load(bg(), "s").ok());
    EXPECT_FALSE(st->SyncOwn());
  });
  other.Join();
  EXPECT_EQ(st->SyncCount(), n);
  EXPECT_FALSE(st->SyncOwn());
  EXPECT_EQ(st->SyncCount(), n + 1);
  EXPECT_FALSE(st->SyncOwn());
  EXPECT_FALSE(st->Sync());
  EXPECT_EQ(st->SyncCount(), n + 1);
  other = Spawn("writer", [&] { Save(MakeSession("s2", "T", 2)); });
  other.Join();
  EXPECT_FALSE(st->SyncOwn());  // not this thread's commit
  EXPECT_EQ(st->SyncCount(), n + 1);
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
  st->SetCheckpointHook([&](bool done) {
    if (done) return copied.Set();
    reached.Set();
    release.Wait();
  });
  const fsys::path file = dir / "sessions.db";
  const auto before = fsys::file_size(file);
  const std::string history = "[\"" + std::string(6 << 20, 'h') + "\"]";
  Save(MakeSession("s", "T", 1, history));
  EXPECT_EQ(fsys::file_size(file), before);
  EXPECT_GT(fsys::file_size(dir / "sessions.db-wal"), history.size());
  // The commit asked for it: nobody called for a sync.
  ASSERT_TRUE(reached.WaitFor(std::chrono::seconds(60)));
  release.Set();
  ASSERT_TRUE(copied.WaitFor(std::chrono::seconds(60)));
  EXPECT_GT(fsys::file_size(file), history.size());
  EXPECT_EQ(st->Load(bg(), "s")->Messages, history);
}

TEST(Titles, Normalize) {
  std::string zh200, zh201;
  for (int i = 0; i < 200; i++) zh200 += "字";
  zh201 = zh200 + "字";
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
  auto r = st->Rename(bg(), "ghost", "Name");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(NotFound()));
  Save(MakeSession("s", "T", 1));
  EXPECT_FALSE(st->Rename(bg(), "s", "a\nb").ok());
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
  EXPECT_EQ(*text, "{\"id\":\"s_1\",\"title\":\"T\",\"createdAt\":\"" + created +
                       "\",\"updatedAt\":\"" + FormatTime(s.UpdatedAt) +
                       "\",\"workdir\":\"\",\"turnCount\":2,\"model\":\"\"}");
  s.ArchivedAt = Time::Millis(1700000002000);
  s.ParentID = "p";
  text = json::Marshal(s);
  EXPECT_NE(text->find("\"parentId\":\"p\",\"archivedAt\":\""), std::string::npos) << *text;
  auto back = json::Parse<Summary>(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(Records, TimeText) {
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
  for (const Case& tc : cases) {
    Time t;
    auto doc = json::Document::Parse(json::Quote(tc.text));
    ASSERT_FALSE(JsonDecode(doc->Root(), t)) << tc.text;
    EXPECT_EQ(t.ms, tc.ms) << tc.text;
    Time again;
    auto round = json::Document::Parse(json::Quote(FormatTime(t)));
    ASSERT_FALSE(JsonDecode(round->Root(), again)) << FormatTime(t);
    EXPECT_EQ(again.ms, t.ms);
  }
  Time t;
  for (const char* bad : {"2024-13-01T00:00:00Z", "yesterday", "2024-01-01 00:00:00Z"}) {
    auto doc = json::Document::Parse(json::Quote(bad));
    EXPECT_TRUE(JsonDecode(doc->Root(), t)) << bad;
  }
}

}  // namespace
}  // namespace norvel::store
