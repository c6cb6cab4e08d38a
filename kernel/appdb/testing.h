// Test support for the application database's tests: temporary folders,
// stores with fixed keys, raw access to the file and log capture.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appdb/log.h"
#include "appdb/store.h"
#include "base/mutex.h"
#include "i18n/i18n.h"
#include "secrets/secrets.h"
#include "sqlite/sqlite.h"

namespace norvel::appdb::testing {

inline secrets::Cipher TestCipher(char fill = 'k') {
  return secrets::New(std::string(32, fill)).value();
}

inline model::Provider NewProvider(std::string name, std::string key = "") {
  model::Provider p;
  p.Name = std::move(name);
  p.Type = "openai";
  p.BaseURL = "https://api.example.com";
  p.APIKey = std::move(key);
  p.Enabled = true;
  return p;
}

// Records of the structured log while alive.
class LogCapture {
 public:
  struct Record {
    Level level;
    std::string msg;
    std::vector<LogField> fields;
    std::string Field(std::string_view key) const {
      for (const auto& f : fields) {
        if (f.key == key) return f.value;
      }
      return "";
    }
  };
  LogCapture() {
    prev_ = SetLogSink([this](Level l, std::string_view m, const std::vector<LogField>& f) {
      MutexLock lock(mu_);
      records_.push_back(Record{l, std::string(m), f});
    });
  }
  ~LogCapture() { SetLogSink(prev_); }
  std::vector<Record> Records() {
    MutexLock lock(mu_);
    return records_;
  }
  size_t Count(std::string_view msgPrefix) {
    size_t n = 0;
    for (const auto& r : Records()) n += r.msg.rfind(msgPrefix, 0) == 0;
    return n;
  }

 private:
  Mutex mu_;
  std::vector<Record> records_;
  LogSink prev_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale("zh-CN");
    char tmpl[] = "/tmp/appdb_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "norvel.db").string();
    // Statements that fail on purpose would flood the output.
    prevStatements_ = SetStatementSink([](std::string_view) {});
  }
  void TearDown() override {
    stores_.clear();
    SetStatementSink(prevStatements_);
    std::filesystem::remove_all(dir_);
  }

  // A migrated store on path_ with the test cipher.
  // A store that cannot be opened ends the run here, not later on a null
  // store.
  ApplicationStore& Store() {
    if (stores_.empty()) {
      auto s = NewStore();
      if (!s) std::abort();
      stores_.push_back(std::move(s));
    }
    return *stores_[0];
  }
  std::unique_ptr<ApplicationStore> NewStore(char key = 'k') {
    auto s = ApplicationStore::New("sqlite", path_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (!s.ok()) return nullptr;
    (*s)->UseCipher(TestCipher(key));
    return std::move(s).value();
  }

  // A second connection for looking at (or preparing) the file directly.
  std::unique_ptr<sqlite::Db> Raw() {
    sqlite::OpenOptions o;
    o.busyTimeoutMs = 5000;
    return sqlite::Db::Open(path_, o).value();
  }
  void Exec(const std::string& sql) {
    auto db = Raw();
    Error e = db->Exec(Context::Background(), sql);
    ASSERT_FALSE(e) << e.Message() << "\n" << sql;
  }
  std::string Text(const std::string& sql) {
    auto db = Raw();
    auto r = db->QueryText(Context::Background(), sql);
    return r.ok() ? *r : "<" + r.error().Message() + ">";
  }
  int64_t Int(const std::string& sql) {
    auto db = Raw();
    auto r = db->QueryInt64(Context::Background(), sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : -1;
  }
  std::string FileBytes() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  std::string path_;
  std::vector<std::unique_ptr<ApplicationStore>> stores_;
  StatementSink prevStatements_;
};

}  // namespace norvel::appdb::testing
