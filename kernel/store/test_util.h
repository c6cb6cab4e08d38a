// Test support for the store tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
