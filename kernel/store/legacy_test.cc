/*
 * Runs ImportLegacy against a store in a temporary directory and checks which files are taken,
 * what their fields become, that deleted sessions stay away, and how failures of the bookkeeping
 * or the directory show. The Legacy fixture makes the "sessions" folder, File fills it and Import
 * returns the count. Tests import repeatedly because a later run depends on what an earlier one
 * recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "sqlite/sqlite.h"
#include "store/test_util.h"

namespace norvel::store {
namespace {

namespace fsys = std::filesystem;

class Legacy : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    legacy = dir / "sessions";
    fsys::create_directory(legacy);
  }
  void File(const std::string& name, const std::string& body) {
    WriteFile(legacy + "/" + name, body);
  }
  // A failed import gives -1, which no expected count can match.
  int Import() {
    auto n = ImportLegacy(bg(), *st, dir.path());
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? *n : -1;
  }
  std::string legacy;
};

TEST_F(Legacy, ImportsWhatIsNew) {
  File("a.json", R"({"id":"s_a","title":"Alpha","createdAt":"2024-01-02T03:04:05.678Z",
                     "updatedAt":"2024-01-03T00:00:00+08:00","turnCount":4,
                     "config":{"workdir":"/w/a","model":{"model":"big-1"},"parentId":"p"},
                     "messages":[{"ID":"m1","Role":"user","Content":"hi"}]})");
  File("b.json", R"({"id":"s_b","title":"No times","config":{"model":"not an object"}})");
  File("c.txt", R"({"id":"s_c"})");
  fsys::create_directory(legacy + "/d.json");
  File("e.json", R"({"title":"no id"})");
  File("f.json", "{not json");
  File("g.json", R"({"id":"s_stored","title":"from file"})");
  Save(MakeSession("s_stored", "in the database", 10));

  // Only a.json and b.json count: c has the wrong ending, d is a directory, e has no id, f does
  // not parse, and g's id is already stored.
  EXPECT_EQ(Import(), 2);
  auto a = st->Load(bg(), "s_a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Title, "Alpha");
  EXPECT_EQ(a->CreatedAt.ms, 1704164645678);
  // Midnight at +08:00 is 16:00 UTC on the day before, so the offset must be applied.
  EXPECT_EQ(a->UpdatedAt.ms, 1704211200000);
  EXPECT_EQ(a->TurnCount, 4);
  EXPECT_EQ(a->Workdir, "/w/a");
  EXPECT_EQ(a->Model, "big-1");
  EXPECT_EQ(a->Messages, R"([{"ID":"m1","Role":"user","Content":"hi"}])");
  auto b = st->Load(bg(), "s_b");
  ASSERT_TRUE(b.ok());
  // b.json has no createdAt, so the time keeps its default, the start of year 1 in UTC as
  // milliseconds before 1970.
  EXPECT_EQ(b->CreatedAt.ms, -62135596800000);
  EXPECT_EQ(b->Workdir, "");
  EXPECT_EQ(b->Model, "");
  EXPECT_EQ(b->Config, R"({"model":"not an object"})");
  EXPECT_EQ(b->Messages, "[]");
  EXPECT_EQ(st->Load(bg(), "s_stored")->Title, "in the database");
  EXPECT_FALSE(st->Load(bg(), "s_c").ok());

  // The files stay; a second start imports nothing.
  EXPECT_TRUE(fsys::exists(legacy + "/a.json"));
  EXPECT_EQ(ReadFile(legacy + "/c.txt"), R"({"id":"s_c"})");
  EXPECT_EQ(Import(), 0);
}

TEST_F(Legacy, DeletedSessionStaysDeleted) {
  File("a.json", R"({"id":"s_a","title":"Alpha"})");
  File("b.json", R"({"id":"s_b","title":"Beta"})");
  EXPECT_EQ(Import(), 2);
  ASSERT_FALSE(st->Delete(bg(), "s_a"));
  ASSERT_FALSE(st->Close());
  // Reopening shows that the record of imported ids lives in the database and not in the open
  // store.
  st = MustOpen(dir.path());
  EXPECT_EQ(Import(), 0);
  EXPECT_TRUE(st->Load(bg(), "s_a").error().Is(NotFound()));
  EXPECT_TRUE(st->Load(bg(), "s_b").ok());
  // A file that appears later is still imported.
  File("c.json", R"({"id":"s_c","title":"Gamma"})");
  EXPECT_EQ(Import(), 1);
}

TEST_F(Legacy, SessionStoredBeforeIsRememberedToo) {
  Save(MakeSession("s_a", "kept", 1));
  File("a.json", R"({"id":"s_a","title":"Alpha"})");
  // Nothing is imported, yet this run records the id of the session it finds stored. That record
  // is what keeps the file out after the delete below.
  EXPECT_EQ(Import(), 0);
  ASSERT_FALSE(st->Delete(bg(), "s_a"));
  EXPECT_EQ(Import(), 0);
  EXPECT_FALSE(st->Load(bg(), "s_a").ok());
}

TEST_F(Legacy, BookkeepingFailureSkipsOnlyThatFile) {
  {
    auto raw = sqlite::Db::Open(dir / "sessions.db");
    ASSERT_TRUE(raw.ok());
    // The table is made ahead of the import, whose CREATE TABLE IF NOT EXISTS then leaves it and
    // its trigger alone. The trigger refuses the record for s_a only.
    ASSERT_FALSE((*raw)->Exec(bg(),
                              "CREATE TABLE legacy_imports (id TEXT PRIMARY KEY);"
                              "CREATE TRIGGER refuse BEFORE INSERT ON legacy_imports "
                              "WHEN NEW.id = 's_a' BEGIN SELECT RAISE(FAIL, 'refused'); END"));
  }
  File("a.json", R"({"id":"s_a","title":"Alpha"})");
  File("b.json", R"({"id":"s_b","title":"Beta"})");
  // Both count, because a session is saved before its id is recorded and a refused record is
  // ignored.
  EXPECT_EQ(Import(), 2);
  EXPECT_TRUE(st->Load(bg(), "s_a").ok());
  EXPECT_TRUE(st->Load(bg(), "s_b").ok());
  // not remembered, but found stored next time: no second copy
  EXPECT_EQ(Import(), 0);
}

// Does without the Legacy fixture, which would create the "sessions" folder; here it must first be
// absent and then be a plain file.
TEST(LegacyDir, MissingOrUnreadable) {
  TempDir dir;
  auto st = MustOpen(dir.path());
  EXPECT_EQ(*ImportLegacy(bg(), *st, dir.path()), 0);
  WriteFile(dir / "sessions", "a file, not a directory");
  auto r = ImportLegacy(bg(), *st, dir.path());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the system's own error text may follow it.
  EXPECT_EQ(r.error().Message().rfind(i18n::D("读取旧会话目录失败："), 0), 0u);
}

}  // namespace
}  // namespace norvel::store
