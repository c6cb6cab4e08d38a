// Test support for the store tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqlite/sqlite.h"
#include "sqlite/temp_dir.h"
#include "store/store.h"

namespace norvel::store {

using sqlite::ReadFile;
using sqlite::TempDir;
using sqlite::WriteFile;

inline const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

inline std::unique_ptr<Store> MustOpen(const std::string& dir) {
  auto st = Store::Open(dir);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return st.ok() ? std::move(st).value() : nullptr;
}

inline Session MakeSession(std::string id, std::string title, int64_t updated,
                           std::string messages = "", std::string config = "") {
  Session s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.CreatedAt = Time::Millis(updated - 1000);
  s.UpdatedAt = Time::Millis(updated);
  s.Workdir = "/work/" + s.ID;
  s.Model = "m1";
  s.TurnCount = 1;
  s.Messages = std::move(messages);
  s.Config = std::move(config);
  return s;
}

// What the store writes to the history rows of a file, noted by triggers
// in it: "put N" for a row written at position N, "drop N" for one removed.
class HistoryWrites {
 public:
  explicit HistoryWrites(const std::string& path) {
    auto db = sqlite::Db::Open(path);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return;
    db_ = std::move(db).value();
    EXPECT_FALSE(db_->Exec(bg(), R"sql(
      CREATE TABLE history_writes (what TEXT);
      CREATE TRIGGER history_put AFTER INSERT ON history
        BEGIN INSERT INTO history_writes VALUES ('put ' || new.position); END;
      CREATE TRIGGER history_change AFTER UPDATE ON history
        BEGIN INSERT INTO history_writes VALUES ('put ' || new.position); END;
      CREATE TRIGGER history_drop AFTER DELETE ON history
        BEGIN INSERT INTO history_writes VALUES ('drop ' || old.position); END;)sql"));
  }
  // The writes since the last call, in order, joined by commas.
  std::string Take() {
    std::string out;
    if (!db_) return out;
    {
      auto st = db_->Prepare("SELECT what FROM history_writes ORDER BY rowid");
      while (st.ok() && *st->Step(bg())) {
        if (!out.empty()) out += ",";
        out += st->ColumnText(0);
      }
    }
    EXPECT_FALSE(db_->Exec(bg(), "DELETE FROM history_writes"));
    return out;
  }

 private:
  std::unique_ptr<sqlite::Db> db_;
};

// A store in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = MustOpen(dir.path());
    ASSERT_TRUE(st);
  }
  void Save(const Session& s) { ASSERT_FALSE(st->Save(bg(), s)) << s.ID; }
  std::vector<std::string> Ids(const Result<std::vector<Summary>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok())
      for (const auto& s : *r) out.push_back(s.ID);
    return out;
  }

  TempDir dir;
  std::unique_ptr<Store> st;
};

}  // namespace norvel::store
