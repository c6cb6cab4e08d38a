// The fixture of the service tests: a loopback fake model service, a
// workspace, and the lock-order reports of the run.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/sqlite_rows.h"

namespace norvel::server {

// The rows sqlite3 prints for sql against the database db, one line per row,
// columns joined by "|".
inline std::string sqliteRows(const std::string& db, const std::string& sql) {
  return fake::SqliteRows(db, sql);
}

class Service : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    model_.Start();
    workspace_ = tempDir();
    lockReports_.clear();
    lockorder::SetHandler([this](const std::string& what) {
      std::lock_guard<std::mutex> g(lockMu_);
      lockReports_.push_back(what);
    });
  }
  void TearDown() override {
    lockorder::SetHandler(nullptr);
    EXPECT_TRUE(lockReports_.empty()) << lockReports_.front();
    model_.Stop();
    std::filesystem::remove_all(workspace_);
  }

  json startParams(const std::string& policy = "bypass") {
    return {{"model", {{"baseUrl", model_.BaseURL()}, {"model", "fake-model"}, {"apiProtocol", "chat-completions"}}},
            {"workdir", workspace_},
            {"approvalPolicy", policy},
            {"enabledBuiltins", {"read_file", "write_file", "list_dir"}}};
  }
  std::string start(Harness& h, const std::string& policy = "bypass") {
    json r = h.Call("session/start", startParams(policy));
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("sessionId", "");
  }
  // Starts a turn and returns its id.
  std::string turn(Harness& h, const std::string& session, const std::string& text,
                   const std::string& requestID = "") {
    json p = {{"sessionId", session}, {"text", text}};
    if (!requestID.empty()) p["requestId"] = requestID;
    json r = h.Call("turn/start", p);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("turnId", "");
  }
  json completed(Harness& h, const std::string& turnID) {
    return h.AwaitNotice("turn/completed", [&](const json& p) { return p["turnId"] == turnID; });
  }

  static std::string rows(const std::string& db, const std::string& sql) { return sqliteRows(db, sql); }

  fake::ModelServer model_;
  std::string workspace_;
  std::mutex lockMu_;
  std::vector<std::string> lockReports_;
};

}  // namespace norvel::server
