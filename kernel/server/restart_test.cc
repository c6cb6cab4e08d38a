// The kernel stopped, killed and started again over the same data: what a
// damaged database leaves for recovery, and what the next turn is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fs.h"
#include "server/test_host.h"
#include "store/store.h"
#include "testing/fake_model.h"
#include "testing/kernel_process.h"
#include "testing/mcp_peers.h"
#include "tools/fsutil.h"

namespace norvel::server {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

size_t pageSize(const std::string& db) {
  size_t ps = (size_t(uint8_t(db[16])) << 8) | uint8_t(db[17]);
  return ps == 1 ? 65536 : ps;
}

// The pages a WAL holds a copy of.
std::set<uint32_t> walPages(const std::string& wal) {
  std::set<uint32_t> pages;
  if (wal.size() < 32) return pages;
  size_t ps = be32(wal, 8);
  for (size_t at = 32; at + 24 + ps <= wal.size(); at += 24 + ps) pages.insert(be32(wal, at));
  return pages;
}

// Overwrites with garbage the first b-tree page (after page 1) that is not
// in `skip`; returns its number.
uint32_t damageBtreePage(const std::string& path, const std::set<uint32_t>& skip) {
  std::string db = readAll(path);
  size_t ps = pageSize(db);
  for (uint32_t page = 2; size_t(page) * ps <= db.size(); page++) {
    if (skip.count(page)) continue;
    uint8_t type = uint8_t(db[(page - 1) * ps]);
    if (type != 2 && type != 5 && type != 10 && type != 13) continue;
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff((page - 1) * ps));
    std::string junk(ps, '\0');
    for (size_t i = 0; i < ps; i++) junk[i] = char(0x5A ^ (i * 7));
    f.write(junk.data(), std::streamsize(junk.size()));
    return page;
  }
  return 0;
}

std::map<std::string, std::string> snapshot(const std::string& dbPath) {
  std::map<std::string, std::string> files;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (fs::exists(dbPath + suffix)) files[suffix] = readAll(dbPath + suffix);
  }
  return files;
}

std::vector<std::string> corruptDirs(const std::string& dbPath) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dbPath + ".recovery", ec)) out.push_back(e.path().string());
  return out;
}

class Restart : public ::testing::Test {
 public:
  fake::ModelServer& model() { return model_; }
  const std::string& data() const { return data_; }
  const std::string& cache() const { return cache_; }

 protected:
  void SetUp() override {
    model_.Start();
    root_ = tempDir();
    data_ = root_ + "/private";
    cache_ = root_ + "/cache";
    workspace_ = root_ + "/work";
  }
  void TearDown() override {
    model_.Stop();
    fs::remove_all(root_);
  }

  // Whether the kernel's log reports a sweep of workspace's leftover
  // temporaries, within a bound that only keeps a broken kernel from
  // hanging the test.
  bool awaitSwept(const std::string& workspace) {
    const std::string line = "已清理工作区 " + workspace + " 里";
    for (int i = 0; i < 3000; i++) {
      if (readAll(cache_ + "/kernel.log").find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 public:
  // A provider on the fake model (request 1) and the start parameters of a
  // session on it, with `extra` over them.
  json sessionParams(KernelProcess& k, const json& extra = json::object()) {
    k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "provider/create"},
            {"params", {{"name", "Loopback"}, {"baseUrl", model_.BaseURL()}, {"apiKey", "k"}, {"models", {"fake-model"}}}}});
    json created = k.Reply(1);
    EXPECT_TRUE(created.contains("result")) << created.dump();
    json params = {{"model", {{"providerId", created["result"]["id"]}, {"model", "fake-model"}, {"baseUrl", ""}}},
                   {"workdir", workspace_},
                   {"approvalPolicy", "bypass"},
                   {"enabledBuiltins", {"read_file"}}};
    params.update(extra);
    return params;
  }
  // Starts a session (request 2); the reply.
  json startWith(KernelProcess& k, const json& params) {
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"}, {"params", params}});
    json started = k.Reply(2);
    EXPECT_TRUE(started.contains("result")) << started.dump();
    return started;
  }
  // A provider and n sessions on the fake model; returns the session ids.
  std::vector<std::string> startSessions(KernelProcess& k, int n) {
    json params = sessionParams(k);
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++)
      ids.push_back(startWith(k, params)["result"].value("sessionId", ""));
    return ids;
  }
  std::string startSession(KernelProcess& k) { return startSessions(k, 1)[0]; }
  // Starts a turn (request 3) whose answer stalls after its first piece
  // until the model is released; returns once the model has it.
  void startHeldTurn(KernelProcess& k, const std::string& session, const std::string& text,
                     const std::string& requestId) {
    fake::Reply stall = fake::chat::Text({"never ", "finished"});
    stall.stallAfter = 1;
    model_.Enqueue(stall);
    size_t before = model_.Requests().size();
    k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", text}, {"requestId", requestId}}}});
    ASSERT_TRUE(k.Reply(3).contains("result"));
    ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(10)));
  }

 protected:

  // Starts the kernel over damaged data: it must refuse to start, keep every
  // file of dbPath as `before` and leave one copy of each in a corrupt-
  // directory.
  void expectPreserved(const std::string& dbPath, const std::map<std::string, std::string>& before) {
    std::string errPath = root_ + "/stderr.txt";
    KernelProcess k(data_, cache_, errPath);
    EXPECT_EQ(k.Stop(), 1);
    std::string err = readAll(errPath);
    auto dirs = corruptDirs(dbPath);
    ASSERT_EQ(dirs.size(), 1u) << err;
    EXPECT_NE(err.find(dirs[0]), std::string::npos) << err;
    std::string base = fs::path(dbPath).filename().string();
    for (const auto& [suffix, bytes] : before) {
      EXPECT_EQ(readAll(dbPath + suffix) == bytes, true) << "the original " << suffix << " changed";
      EXPECT_EQ(readAll(dirs[0] + "/" + base + suffix) == bytes, true) << "the copy of " << suffix << " differs";
    }
    std::set<std::string> copied;
    for (const auto& e : fs::directory_iterator(dirs[0])) copied.insert(e.path().filename().string());
    std::set<std::string> want;
    for (const auto& [suffix, bytes] : before) want.insert(base + suffix);
    EXPECT_EQ(copied, want);
  }

  fake::ModelServer model_;
  std::string root_, data_, cache_, workspace_;
};

TEST_F(Restart, ADamagedSessionDatabaseKeepsItsLiveWAL) {
  std::string dbPath = data_ + "/sessions.db";
  {
    // Enough stored sessions that most pages lie in the main file.
    auto st = store::Store::Open(data_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    for (int i = 0; i < 60; i++) {
      store::Session s;
      s.ID = "s_seed_" + std::to_string(i);
      s.Title = "seed " + std::to_string(i);
      s.CreatedAt = s.UpdatedAt = store::Time::Now();
      s.Messages = json::array({{{"Role", "user"}, {"Content", std::string(1500, 'a' + i % 26)}}}).dump();
      ASSERT_FALSE((*st)->Save(Context::Background(), s));
    }
    ASSERT_FALSE((*st)->Close());
  }
  ASSERT_FALSE(fs::exists(dbPath + "-wal"));
  {
    KernelProcess k(data_, cache_);
    ASSERT_FALSE(startSession(k).empty());
    k.Kill();  // the new session's row is only in the WAL
  }
  std::string wal = readAll(dbPath + "-wal");
  ASSERT_GT(wal.size(), 32u);
  ASSERT_TRUE(fs::exists(dbPath + "-shm"));
  ASSERT_NE(damageBtreePage(dbPath, walPages(wal)), 0u);
  auto before = snapshot(dbPath);
  ASSERT_TRUE(before.count("-wal") && before.count("-shm"));
  expectPreserved(dbPath, before);
}

TEST_F(Restart, ADamagedApplicationDatabaseKeepsItsHotJournal) {
  std::string dbPath = data_ + "/norvel.db";
  {
    KernelProcess k(data_, cache_);
    ASSERT_FALSE(startSession(k).empty());
    ASSERT_EQ(k.Stop(), 0);
  }
  // Two tables of filler; a writer killed in the middle of changing the
  // first leaves a hot journal behind.
  uint32_t untouchedRoot = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE fill_a(x); CREATE TABLE fill_b(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
                           " INSERT INTO fill_a SELECT randomblob(300) FROM n;"
                           "INSERT INTO fill_b VALUES(randomblob(100));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name='fill_b'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    untouchedRoot = uint32_t(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  pid_t writer = fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; UPDATE fill_a SET x=randomblob(200);", nullptr, nullptr, nullptr);
    kill(getpid(), SIGKILL);
    _exit(0);
  }
  waitpid(writer, nullptr, 0);
  ASSERT_GT(fs::file_size(dbPath + "-journal"), 0u);
  // Damage the page of the table the writer never touched.
  {
    std::string bytes = readAll(dbPath);
    size_t ps = pageSize(bytes);
    std::fstream f(dbPath, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff((untouchedRoot - 1) * ps));
    std::string junk(ps, '\x5A');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  auto before = snapshot(dbPath);
  ASSERT_TRUE(before.count("-journal"));
  expectPreserved(dbPath, before);
}

// A database file emptied to nothing where the data was in use is kept and
// named as a damaged one is; one removed, or a first start cut short before
// the application database was written, starts again as new.
TEST_F(Restart, AnEmptiedDatabaseIsKeptAsEvidence) {
  enum Change { Emptied, Removed, FirstStartCutShort };
  struct Case {
    std::string name, file;
    Change change;
  };
  const Case cases[] = {{"the application database emptied", "norvel.db", Emptied},
                        {"the session database emptied", "sessions.db", Emptied},
                        {"the application database removed", "norvel.db", Removed},
                        {"the session database removed", "sessions.db", Removed},
                        {"a first start cut short", "norvel.db", FirstStartCutShort}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = root_ + "/emptied-" + std::to_string(++n);
    const std::string dbPath = data_ + "/" + c.file;
    if (c.change == FirstStartCutShort) {
      // The session database's schema is written, the application
      // database not yet: its file is there, empty.
      auto st = store::Store::Open(data_);
      ASSERT_TRUE(st.ok()) << st.error().Message();
      ASSERT_FALSE((*st)->Close());
      std::ofstream(dbPath).flush();
    } else {
      KernelProcess k(data_, cache_);
      ASSERT_FALSE(startSession(k).empty());
      ASSERT_EQ(k.Stop(), 0);
      ASSERT_FALSE(fs::exists(dbPath + "-wal"));
      if (c.change == Emptied) {
        fs::resize_file(dbPath, 0);
        expectPreserved(dbPath, snapshot(dbPath));
        continue;
      }
      fs::remove(dbPath);
    }
    KernelProcess k(data_, cache_);
    EXPECT_FALSE(startSession(k).empty());
    EXPECT_EQ(k.Stop(), 0);
    EXPECT_GT(fs::file_size(dbPath), 0u);
    EXPECT_FALSE(fs::exists(dbPath + ".recovery"));
  }
}

// How often each stop note reaches the model in one request.
std::pair<int, int> stopNotes(const fake::RecordedRequest& r) {
  int interrupted = 0, failed = 0;
  json body = json::parse(r.body);
  for (const auto& m : body["messages"]) {
    std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    interrupted += content.find("The user interrupted the previous turn on purpose.") != std::string::npos;
    failed += content.find("The previous execution stopped unexpectedly.") != std::string::npos;
  }
  return {interrupted, failed};
}

TEST_F(Restart, AGracefulStopDuringATurnLeavesOneStopNote) {
  std::string session;
  {
    KernelProcess k(data_, cache_);
    session = startSession(k);
    ASSERT_FALSE(session.empty());
    ASSERT_NO_FATAL_FAILURE(startHeldTurn(k, session, "paint the fence", "stop-1"));
    EXPECT_EQ(k.Stop(), 0);  // the ordinary stop, in the middle of the answer
  }
  model_.Release();
  {
    KernelProcess k(data_, cache_);
    k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/resume"}, {"params", {{"sessionId", session}}}});
    json resumed = k.Reply(1);
    ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
    model_.Enqueue(fake::chat::Text({"picking up"}));
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", "go on"}, {"requestId", "stop-2"}}}});
    ASSERT_TRUE(k.Reply(2).contains("result"));
    json done = k.Await([](const json& f) { return f.value("method", "") == "turn/completed"; });
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["params"].value("error", ""), "");
    EXPECT_EQ(k.Stop(), 0);
  }
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto [interrupted, failed] = stopNotes(requests[1]);
  EXPECT_EQ(interrupted + failed, 1) << "interrupted " << interrupted << ", failed " << failed;
}

// The texts of a session's history items, as the host reads them.
std::string historyText(KernelProcess& k, int id, const std::string& session) {
  k.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/history"}, {"params", {{"sessionId", session}}}});
  json h = k.Reply(id);
  std::string all;
  for (const auto& item : h["result"]["items"]) all += item.value("text", "") + "\n";
  return all;
}

// How often text appears in s.
int occurrences(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) n++;
  return n;
}

// The replies to the requests first .. first+n-1 and how many
// "turn/completed" went by, read until all replies and `completions` of those
// are in (or the output ends).
struct Seen {
  std::map<int, json> replies;
  int completed = 0;
};
Seen collect(KernelProcess& k, int first, int n, int completions) {
  Seen s;
  while (int(s.replies.size()) < n || s.completed < completions) {
    json f = k.Await([](const json&) { return true; });
    if (f.is_null()) break;
    if (f.value("method", "") == "turn/completed") {
      EXPECT_EQ(f["params"].value("error", ""), "") << f.dump();
      s.completed++;
    } else if (!f.contains("method") && f.contains("id") && f["id"].is_number_integer()) {
      int id = f["id"].get<int>();
      if (id >= first && id < first + n) s.replies[id] = f;
    }
  }
  return s;
}

// Commits are not synced one by one; a kernel killed at once after it
// acknowledged something still has it: the answer of a completed turn, and
// the input of a turn whose model call was under way. With n sessions their
// turns start at once.
void killedKernelKeepsWhatItAcknowledged(Restart& t, int n) {
  auto text = [](const char* what, int i) { return std::string(what) + " question " + std::to_string(i) + "."; };
  auto startTurns = [&](KernelProcess& k, const std::vector<std::string>& sessions, const char* what,
                        const char* request) {
    for (int i = 0; i < n; i++) {
      k.Send({{"jsonrpc", "2.0"}, {"id", 100 + i}, {"method", "turn/start"},
              {"params", {{"sessionId", sessions[i]}, {"text", text(what, i)},
                          {"requestId", std::string(request) + std::to_string(i)}}}});
    }
  };
  auto resume = [&](KernelProcess& k, const std::vector<std::string>& sessions) {
    for (const std::string& s : sessions) {
      k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/resume"}, {"params", {{"sessionId", s}}}});
      EXPECT_TRUE(k.Reply(1).contains("result")) << s;
    }
  };
  std::vector<std::string> sessions;
  size_t base = t.model().RequestCount();
  {
    KernelProcess k(t.data(), t.cache());
    sessions = t.startSessions(k, n);
    ASSERT_EQ(sessions.size(), size_t(n));
    for (int i = 0; i < n; i++) t.model().Enqueue(fake::chat::Text({"the first ", "answer"}));
    startTurns(k, sessions, "first", "kill-1-");
    Seen seen = collect(k, 100, n, n);
    ASSERT_EQ(int(seen.replies.size()), n);
    for (auto& [id, r] : seen.replies) ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_EQ(seen.completed, n);
    k.Kill();
  }
  std::map<int, std::string> secondTurns;
  {
    KernelProcess k(t.data(), t.cache());
    resume(k, sessions);
    for (int i = 0; i < n; i++) {
      std::string history = historyText(k, 2, sessions[i]);
      EXPECT_EQ(occurrences(history, text("first", i)), 1) << history;
      EXPECT_NE(history.find("the first answer"), std::string::npos) << history;
    }
    for (int i = 0; i < n; i++) {
      fake::Reply stall = fake::chat::Text({"never"});
      stall.stallBeforeHead = true;
      t.model().Enqueue(stall);
    }
    startTurns(k, sessions, "second", "kill-2-");
    Seen seen = collect(k, 100, n, 0);
    ASSERT_EQ(int(seen.replies.size()), n);
    for (auto& [id, r] : seen.replies) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      secondTurns[id - 100] = r["result"].value("turnId", "");
    }
    ASSERT_TRUE(t.model().WaitForRequests(base + 2 * n, Seconds(20)));
    k.Kill();
  }
  t.model().Release();
  size_t asked = t.model().RequestCount();
  {
    KernelProcess k(t.data(), t.cache());
    resume(k, sessions);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(occurrences(historyText(k, 2, sessions[i]), text("second", i)), 1) << sessions[i];
    }
    // The same request again is the same turn: its submission was kept.
    startTurns(k, sessions, "second", "kill-2-");
    Seen again = collect(k, 100, n, 0);
    ASSERT_EQ(int(again.replies.size()), n);
    for (auto& [id, r] : again.replies) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(r["result"].value("turnId", ""), secondTurns[id - 100]);
    }
    EXPECT_EQ(t.model().RequestCount(), asked);
    EXPECT_EQ(k.Stop(), 0);
  }
}

TEST_F(Restart, AKilledKernelKeepsWhatItAcknowledged) { killedKernelKeepsWhatItAcknowledged(*this, 1); }

TEST_F(Restart, AKilledKernelKeepsWhatItAcknowledgedOfTenSessionsAtOnce) {
  killedKernelKeepsWhatItAcknowledged(*this, 10);
}

// The kernel holding every started turn's submission at its commit point
// until the test lets it go on.
struct HeldSubmissions {
  int held[2] = {-1, -1}, goOn[2] = {-1, -1};
  std::string fds;
  HeldSubmissions() {
    EXPECT_EQ(pipe(held), 0);
    EXPECT_EQ(pipe(goOn), 0);
    fds = "NORVEL_HELD_FDS=" + std::to_string(held[1]) + "," + std::to_string(goOn[0]);
  }
  ~HeldSubmissions() {
    for (int fd : {held[0], held[1], goOn[0], goOn[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  KernelLaunch Launch() const {
    KernelLaunch l;
    l.program = "held_kernel";
    l.env = {fds};
    return l;
  }
  // The child has its ends: a child that dies ends the waits.
  void Started() {
    close(held[1]);
    close(goOn[0]);
    held[1] = goOn[0] = -1;
  }
  // Waits until n submissions are held.
  void WaitHeld(int n) {
    for (int i = 0; i < n; i++) {
      char b = 0;
      ASSERT_EQ(read(held[0], &b, 1), 1);
    }
  }
  void Release(int n) {
    std::string go(size_t(n), 'g');
    ASSERT_EQ(write(goOn[1], go.data(), go.size()), ssize_t(go.size()));
  }
};

// The executions the kernel has recorded in the session database at dbPath
// as it runs; -1 when they cannot be read yet.
int countRows(const std::string& dbPath, const char* sql) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Ten sessions start a turn at the same moment and their submissions are
// held where they become durable. Killed there, the kernel answered and
// showed nothing of their turns, each of which had committed its request,
// start and input together; let go, all ten reach the model together and,
// killed then, all ten come back once each.
TEST_F(Restart, TurnsStartedTogetherAreAcknowledgedOnlyOnceDurable) {
  const int n = 10;
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released, then killed" : "killed while held");
    data_ = root_ + (release ? "/released" : "/held");
    size_t base = model_.RequestCount();
    std::vector<std::string> sessions;
    std::map<std::string, std::string> turns;  // session -> acknowledged turn
    {
      HeldSubmissions h;
      KernelProcess k(data_, cache_, "", {}, h.Launch());
      h.Started();
      sessions = startSessions(k, n);
      ASSERT_EQ(sessions.size(), size_t(n));
      for (int i = 0; i < n; i++) {
        fake::Reply stall = fake::chat::Text({"never"});
        stall.stallBeforeHead = true;
        model_.Enqueue(stall);
      }
      for (int i = 0; i < n; i++) {
        k.Send({{"jsonrpc", "2.0"}, {"id", 100 + i}, {"method", "turn/start"},
                {"params", {{"sessionId", sessions[i]}, {"text", "question " + std::to_string(i) + "."},
                            {"requestId", "together-" + std::to_string(i)}}}});
      }
      h.WaitHeld(n);
      EXPECT_EQ(model_.RequestCount(), base);
      if (!release) {
        // Each turn's request went into the commit of its start and input,
        // not yet durable: no request without its start, or the reverse.
        const std::string db = data_ + "/sessions.db";
        EXPECT_EQ(countRows(db, "SELECT COUNT(*) FROM submissions"), n);
        EXPECT_EQ(countRows(db, "SELECT COUNT(*) FROM work_state WHERE kind = 'execution'"), n);
        k.Kill();
        // Nothing of a turn was answered or shown before the kill.
        json shown = k.Await([](const json& f) {
          if (f.contains("method")) return f.contains("params") && f["params"].contains("turnId");
          return f.contains("id") && f["id"].is_number_integer() && f["id"].get<int>() >= 100;
        });
        EXPECT_TRUE(shown.is_null()) << shown.dump();
      } else {
        h.Release(n);
        Seen seen = collect(k, 100, n, 0);
        ASSERT_EQ(int(seen.replies.size()), n);
        for (auto& [id, r] : seen.replies) {
          ASSERT_TRUE(r.contains("result")) << r.dump();
          turns[sessions[id - 100]] = r["result"].value("turnId", "");
        }
        ASSERT_TRUE(model_.WaitForRequests(base + n, Seconds(20)));
        k.Kill();
      }
    }
    model_.Release();
    size_t asked = model_.RequestCount();
    KernelProcess k(data_, cache_);
    for (int i = 0; i < n; i++) {
      const std::string& s = sessions[i];
      k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/resume"}, {"params", {{"sessionId", s}}}});
      ASSERT_TRUE(k.Reply(1).contains("result"));
      int seen = occurrences(historyText(k, 2, s), "question " + std::to_string(i) + ".");
      if (release) {
        EXPECT_EQ(seen, 1) << s;
        // The same request again is the same turn, not a second one.
        k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
                {"params", {{"sessionId", s}, {"text", "question " + std::to_string(i) + "."},
                            {"requestId", "together-" + std::to_string(i)}}}});
        json again = k.Reply(3);
        ASSERT_TRUE(again.contains("result")) << again.dump();
        EXPECT_EQ(again["result"].value("turnId", ""), turns[s]);
      } else {
        EXPECT_LE(seen, 1) << s;
      }
    }
    EXPECT_EQ(model_.RequestCount(), asked);
    EXPECT_EQ(k.Stop(), 0);
  }
}

// Input queued behind a running turn is claimed when that turn completes,
// and held where the claim becomes durable. Killed there, the input is kept
// once and not yet shown to the model; let go, it reaches the model and,
// killed then, comes back once. Either way the same request again is the
// turn it was acknowledged as.
TEST_F(Restart, QueuedInputClaimedAtTheTurnBeforeIsKeptOnce) {
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released, then killed" : "killed while held");
    data_ = root_ + (release ? "/released" : "/held");
    size_t base = model_.RequestCount();
    std::string session, queuedTurn;
    json queued = {{"text", "the queued question."}, {"mode", "queue"}, {"requestId", "queued-1"}};
    {
      HeldSubmissions h;
      KernelProcess k(data_, cache_, "", {}, h.Launch());
      h.Started();
      session = startSession(k);
      ASSERT_FALSE(session.empty());
      queued["sessionId"] = session;
      fake::Reply first = fake::chat::Text({"the first ", "answer"});
      first.stallAfter = 1;
      model_.Enqueue(first);
      k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "turn/start"},
              {"params", {{"sessionId", session}, {"text", "the first question."}, {"requestId", "first-1"}}}});
      h.WaitHeld(1);
      h.Release(1);
      ASSERT_TRUE(k.Reply(3).contains("result"));
      ASSERT_TRUE(model_.WaitForRequests(base + 1, Seconds(20)));
      k.Send({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "turn/start"}, {"params", queued}});
      json q = k.Reply(4);
      ASSERT_EQ(q["result"].value("queued", false), true) << q.dump();
      queuedTurn = q["result"].value("turnId", "");
      fake::Reply stall = fake::chat::Text({"never"});
      stall.stallBeforeHead = true;
      model_.Enqueue(stall);
      model_.Release();  // the first turn completes; the queued input is claimed
      h.WaitHeld(1);
      EXPECT_EQ(model_.RequestCount(), base + 1);
      if (release) {
        h.Release(1);
        ASSERT_TRUE(model_.WaitForRequests(base + 2, Seconds(20)));
      }
      k.Kill();
    }
    model_.Release();
    size_t asked = model_.RequestCount();
    KernelProcess k(data_, cache_);
    k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/resume"}, {"params", {{"sessionId", session}}}});
    ASSERT_TRUE(k.Reply(1).contains("result"));
    std::string history = historyText(k, 2, session);
    EXPECT_EQ(occurrences(history, "the first question."), 1) << history;
    EXPECT_EQ(occurrences(history, "the queued question."), release ? 1 : 0) << history;
    k.Send({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "turn/start"}, {"params", queued}});
    json again = k.Reply(5);
    ASSERT_TRUE(again.contains("result")) << again.dump();
    EXPECT_EQ(again["result"].value("turnId", ""), queuedTurn);
    EXPECT_EQ(model_.RequestCount(), asked);
    EXPECT_EQ(k.Stop(), 0);
  }
}

// A write of a file tool in a process of its own, held once its data are in
// the temporary file beside the target and before the rename: killed there,
// it leaves that file behind as a kernel killed in the middle of a write does.
class HeldWrite {
 public:
  HeldWrite(const std::string& target, const std::string& data) {
    std::string dir = fs::path(target).parent_path().string();
    std::set<std::string> before = temps(dir);
    EXPECT_EQ(pipe(held_), 0);
    EXPECT_EQ(pipe(goOn_), 0);
    gHeld = held_[1];
    gGoOn = goOn_[0];
    pid_ = fork();
    if (pid_ == 0) {
      norvel::fs::SetReplaceStepHook(holdAtWritten);
      _exit(tools::fs::WriteFile(target, data, 0644) ? 1 : 0);
    }
    char b = 0;
    EXPECT_EQ(read(held_[0], &b, 1), 1);
    for (const std::string& t : temps(dir)) {
      if (!before.count(t)) temp = t;
    }
    EXPECT_FALSE(temp.empty());
  }
  ~HeldWrite() {
    if (pid_ > 0) Kill();
    for (int fd : {held_[0], held_[1], goOn_[0], goOn_[1]}) close(fd);
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets the write finish; its exit status (0: written).
  int Finish() {
    char b = 1;
    EXPECT_EQ(write(goOn_[1], &b, 1), 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string temp;  // the temporary file's path

 private:
  static std::set<std::string> temps(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".norvel-", 0) == 0) out.insert(e.path().string());
    }
    return out;
  }
  static void holdAtWritten(const char* step) {
    if (std::string_view(step) != "written") return;
    char b = 1;
    if (write(gHeld, &b, 1) != 1) _exit(2);
    if (read(gGoOn, &b, 1) != 1) _exit(3);
  }
  static inline int gHeld = -1, gGoOn = -1;  // the child's ends

  pid_t pid_ = -1;
  int held_[2] = {-1, -1}, goOn_[2] = {-1, -1};
};

// The temporary files that killed writes left in a session's workspace go
// when a session starts there again; the user's files that look alike, a
// write still under way and other folders are left alone.
TEST_F(Restart, TemporariesOfKilledWritesGoWhenASessionStartsAgain) {
  std::string session;
  {
    KernelProcess k(data_, cache_);
    session = startSession(k);
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(k.Stop(), 0);
  }
  std::string other = root_ + "/other";
  for (const std::string& d : {workspace_ + "/sub/deeper", root_ + "/elsewhere", other}) fs::create_directories(d);
  std::vector<std::string> left;
  for (const std::string& target : {workspace_ + "/notes.txt", workspace_ + "/sub/deeper/report.docx",
                                    other + "/a.txt"}) {
    HeldWrite w(target, "half written");
    w.Kill();
    left.push_back(w.temp);
  }
  HeldWrite outside(root_ + "/elsewhere/x.txt", "x");
  outside.Kill();
  HeldWrite live(workspace_ + "/sub/live.txt", "the live write");
  std::ofstream(workspace_ + "/user.txt") << "mine";
  std::vector<std::string> theirs;
  for (const char* name : {".norvel-notes", ".norvel-0123456789ABCDEF", ".norvel-0123456789abcde",
                           ".norvel-0123456789abcdef0"}) {
    std::ofstream(workspace_ + "/" + name) << "mine";
    theirs.push_back(workspace_ + "/" + name);
  }
  theirs.push_back(workspace_ + "/.norvel-00112233445566aa");
  fs::create_directory(theirs.back());
  theirs.push_back(workspace_ + "/.norvel-00112233445566bb");
  fs::create_hard_link(workspace_ + "/user.txt", theirs.back());
  theirs.push_back(workspace_ + "/.norvel-00112233445566cc");
  fs::create_symlink(workspace_ + "/user.txt", theirs.back());

  KernelProcess k(data_, cache_);
  k.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/resume"}, {"params", {{"sessionId", session}}}});
  json resumed = k.Reply(1);
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  // The sweep runs after the reply; its log line says when it is done.
  ASSERT_TRUE(awaitSwept(workspace_));
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_FALSE(fs::exists(left[1]));
  EXPECT_TRUE(fs::exists(left[2]));  // another workspace: not this session's
  EXPECT_TRUE(fs::exists(outside.temp));
  EXPECT_TRUE(fs::exists(live.temp));
  for (const std::string& t : theirs) EXPECT_TRUE(fs::exists(fs::symlink_status(t))) << t;
  EXPECT_EQ(readAll(workspace_ + "/user.txt"), "mine");
  EXPECT_EQ(live.Finish(), 0);
  EXPECT_EQ(readAll(workspace_ + "/sub/live.txt"), "the live write");
  EXPECT_FALSE(fs::exists(live.temp));

  // A new session in the other workspace clears that one.
  k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "provider/list"}, {"params", json::object()}});
  json providers = k.Reply(2);
  ASSERT_FALSE(providers["result"]["providers"].empty()) << providers.dump();
  k.Send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/start"},
          {"params", {{"model", {{"providerId", providers["result"]["providers"][0]["id"]}, {"model", "fake-model"}}},
                      {"workdir", other}}}});
  json started = k.Reply(3);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  ASSERT_TRUE(awaitSwept(other));
  EXPECT_FALSE(fs::exists(left[2]));
  EXPECT_TRUE(fs::exists(outside.temp));
  EXPECT_EQ(k.Stop(), 0);
}

// One data directory, one kernel: whichever kernel comes first or second,
// and by whatever path or name the second reaches the first's files, the
// second is refused before it touches them, and the first's turn ends as
// it would have alone.
// Inline MCP servers keep their secrets out of the session database: the
// environment, header and query values given at the start are in none of
// its files, write-ahead log included, and a resume without new servers
// still connects with them.
TEST_F(Restart, InlineMCPSecretsAreSealedAndResumeStillConnects) {
  const std::string envValue = "env-value-Q7mXa", headerValue = "header-value-R2kZp",
                    queryValue = "query-value-T9vLw";
  // The stdio server starts only with its token, which it reads from a file
  // of the test: the command line stays free of it.
  fs::create_directories(root_);
  const std::string expected = root_ + "/expected-token";
  std::ofstream(expected) << envValue;
  json stdio = {
      {"command", "/bin/sh"},
      {"args",
       {"-c", "[ \"$MCP_TOKEN\" = \"$(cat '" + expected + "')\" ] && exec '" +
                  testenv::nodeProgram() + "' '" + testing::everythingEntry() + "' stdio"}},
      {"env", {{"MCP_TOKEN", envValue}}}};
  // The HTTP server answers only with the header and the query.
  fake::ModelServer web;
  web.SetCheck([&](const fake::RecordedRequest& r) -> std::optional<fake::Reply> {
    if (r.headers.Get("X-Api-Key") != headerValue ||
        r.path.find("key=" + queryValue) == std::string::npos) {
      return fake::ErrorReply(401, "");
    }
    if (r.method != "POST") return fake::ErrorReply(405, "");
    auto doc = json::parse(r.body);
    if (!doc.contains("id")) return fake::ErrorReply(202, "");
    json tools = json::array({{{"name", "lookup"},
                               {"description", "Looks up."},
                               {"inputSchema", {{"type", "object"}}}}});
    json result = doc["method"] == "tools/list" ? json({{"tools", tools}}) : json::object();
    return fake::Body(json({{"jsonrpc", "2.0"}, {"id", doc["id"]}, {"result", result}}).dump());
  });
  web.Start();
  json http = {{"url", web.BaseURL("/mcp") + "?key=" + queryValue},
               {"headers", {{"X-Api-Key", headerValue}}}};

  // Both servers mount: the tools of each are offered.
  auto mounted = [](const json& result) {
    std::set<std::string> tools;
    for (const auto& t : result["tools"]) tools.insert(t.get<std::string>());
    return tools.count("ev__get-env") == 1 && tools.count("web__lookup") == 1;
  };
  auto sealed = [&](const std::string& when) {
    const std::string db = data_ + "/sessions.db";
    for (const char* suffix : {"", "-wal"}) {
      std::string bytes = readAll(db + suffix);
      for (const std::string& v : {envValue, headerValue, queryValue}) {
        EXPECT_EQ(bytes.find(v), std::string::npos)
            << when << ": " << v << " in sessions.db" << suffix;
      }
    }
  };
  std::string session;
  {
    KernelProcess k(data_, cache_);
    json started = startWith(k, sessionParams(k, {{"mcpServers", {{"ev", stdio}, {"web", http}}}}));
    EXPECT_TRUE(mounted(started["result"])) << started.dump();
    session = started["result"].value("sessionId", "");
    model_.Enqueue(fake::chat::Text({"Hello."}));
    k.Send({{"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", "hi"}, {"requestId", "r-1"}}}});
    ASSERT_TRUE(k.Reply(3).contains("result"));
    ASSERT_FALSE(
        k.Await([](const json& f) { return f.value("method", "") == "turn/completed"; }).is_null());
    sealed("while the kernel runs");
    EXPECT_EQ(k.Stop(), 0);
  }
  sealed("after the kernel stopped");

  size_t asked = web.RequestCount();
  KernelProcess k(data_, cache_);
  k.Send({{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "session/resume"},
          {"params", {{"sessionId", session}}}});
  json resumed = k.Reply(1);
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  EXPECT_TRUE(mounted(resumed["result"])) << resumed.dump();
  EXPECT_GT(web.RequestCount(), asked);
  EXPECT_EQ(k.Stop(), 0);
  sealed("after the resume");
  web.Stop();
}

TEST_F(Restart, ASecondKernelOnTheSameDataIsRefused) {
  const std::string link = root_ + "/link", appLink = root_ + "/app-link", sessionsLink = root_ + "/sessions-link";
  ASSERT_EQ(::symlink(data_.c_str(), link.c_str()), 0);
  struct Kernel {
    const char* name;
    std::string dataDir;
    std::vector<std::string> extra;
  };
  const Kernel firsts[] = {
      {"the app's kernel", data_, {}},
      {"the plugin host", data_, {"--app-db", data_ + "/norvel.db"}},
  };
  const Kernel seconds[] = {
      {"the app's kernel on the directory", data_, {}},
      {"the plugin host on the directory", data_, {"--app-db", data_ + "/norvel.db"}},
      {"the plugin host on the database alone", root_ + "/host-a", {"--app-db", data_ + "/norvel.db"}},
      {"the app's kernel through a link", link, {}},
      {"the plugin host through a link", root_ + "/host-b", {"--app-db", link + "/norvel.db"}},
      {"the app's kernel on a hard link of the application database", appLink, {}},
      {"the plugin host on a hard link of the application database", root_ + "/host-c",
       {"--app-db", appLink + "/norvel.db"}},
      {"the app's kernel on a hard link of the session database", sessionsLink, {}},
  };
  int n = 0;
  for (const Kernel& f : firsts) {
    KernelProcess first(f.dataDir, cache_, "", f.extra);
    std::string session = startSession(first);
    ASSERT_FALSE(session.empty()) << f.name;
    const std::string requestId = "held-" + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(startHeldTurn(first, session, "hold on", requestId));
    if (!fs::exists(appLink)) {
      fs::create_directories(appLink);
      fs::create_directories(sessionsLink);
      ASSERT_EQ(::link((data_ + "/norvel.db").c_str(), (appLink + "/norvel.db").c_str()), 0);
      ASSERT_EQ(::link((data_ + "/sessions.db").c_str(), (sessionsLink + "/sessions.db").c_str()), 0);
    }
    for (const Kernel& c : seconds) {
      std::string errPath = root_ + "/stderr-" + std::to_string(++n);
      KernelProcess second(c.dataDir, root_ + "/cache-second", errPath, c.extra);
      EXPECT_EQ(second.Stop(), 1) << f.name << ", " << c.name;
      std::string err = readAll(errPath);
      EXPECT_NE(err.find("another kernel is already running on "), std::string::npos)
          << f.name << ", " << c.name << ": " << err;
    }
    model_.Release();
    json done = first.Await([](const json& m) { return m.value("method", "") == "turn/completed"; });
    ASSERT_FALSE(done.is_null()) << f.name;
    EXPECT_EQ(done["params"].value("error", ""), "") << f.name;
    EXPECT_EQ(first.Stop(), 0) << f.name;
    EXPECT_EQ(countRows(data_ + "/sessions.db", ("SELECT COUNT(*) FROM submissions WHERE request_id = '" +
                                                 requestId + "' AND state = 'completed'")
                                                    .c_str()),
              1)
        << f.name;
  }
  // Gone, they leave the way free, by any path.
  KernelProcess next(link, cache_);
  EXPECT_FALSE(startSession(next).empty());
  EXPECT_EQ(next.Stop(), 0);
}

// --- how a round's calls are answered, and what a resume repairs ---------------------------------

// Where the calls of a model message are not answered exactly once by the
// tool messages right after it, or an answer follows no call: empty when
// every call is. The messages as (calls, answers) read from a request or
// from the stored rows.
struct Exchange {
  std::multiset<std::string> calls;    // ids, or names where ids are not sent back
  std::multiset<std::string> answers;  // the same, of a tool message
};
std::string misPaired(const std::vector<Exchange>& xs) {
  for (size_t i = 0; i < xs.size(); i++) {
    if (xs[i].calls.empty()) continue;
    std::multiset<std::string> got;
    size_t j = i + 1;
    for (; j < xs.size() && xs[j].calls.empty() && !xs[j].answers.empty(); j++) {
      got.insert(xs[j].answers.begin(), xs[j].answers.end());
    }
    if (got != xs[i].calls) return "the calls of message " + std::to_string(i);
    i = j - 1;
  }
  for (size_t i = 0; i < xs.size(); i++) {
    if (xs[i].answers.empty()) continue;
    size_t k = i;
    while (k > 0 && xs[k - 1].calls.empty() && !xs[k - 1].answers.empty()) k--;
    if (k == 0 || xs[k - 1].calls.empty()) return "the answers of message " + std::to_string(i);
  }
  return "";
}

// A chat-completions request, or the stored rows, as exchanges.
std::vector<Exchange> chatExchanges(const json& messages, const char* calls, const char* answer) {
  std::vector<Exchange> out;
  for (const auto& m : messages) {
    Exchange x;
    if (m.contains(calls) && m[calls].is_array()) {
      for (const auto& c : m[calls]) x.calls.insert(c.value("id", ""));
    }
    if (m.value(m.contains("role") ? "role" : "Role", "") == "tool")
      x.answers.insert(m.value(answer, ""));
    out.push_back(std::move(x));
  }
  return out;
}

// A Gemini request: results of made-up ids go back by name alone.
std::vector<Exchange> geminiExchanges(const json& contents) {
  std::vector<Exchange> out;
  for (const auto& c : contents) {
    Exchange x;
    for (const auto& part : c.value("parts", json::array())) {
      if (part.contains("functionCall")) x.calls.insert(part["functionCall"].value("name", ""));
      if (part.contains("functionResponse"))
        x.answers.insert(part["functionResponse"].value("name", ""));
    }
    out.push_back(std::move(x));
  }
  return out;
}

std::string requestMisPaired(const fake::RecordedRequest& r) {
  json body = json::parse(r.body);
  if (body.contains("contents")) return misPaired(geminiExchanges(body["contents"]));
  return misPaired(chatExchanges(body["messages"], "tool_calls", "tool_call_id"));
}

// The session's history as stored, one message a row.
json storedHistory(const std::string& dbPath, const std::string& session) {
  json out = json::array();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 60000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM history WHERE session_id = ? ORDER BY position",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back(json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Runs one statement on the session database beside a running kernel.
void execSQL(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 60000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// A tool call that blocks on a pipe until the test lets it go: the writing
// end opens once the command reads.
class HeldCommand {
 public:
  explicit HeldCommand(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  ~HeldCommand() { Release(); }
  std::string Command() const { return "cat " + path_; }
  // Waits until the command reads (a bound only keeps a broken kernel from
  // hanging the test).
  bool AwaitReader() {
    for (int i = 0; i < 12000 && fd_ < 0; i++) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd_ >= 0;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// How a service gives its calls ids, with its answers.
struct IdStyle {
  std::string name;
  json provider;
  std::string model;
  // A call of the tool; id is the service's own, or ignored when it sends none.
  std::function<fake::Reply(const std::string& id, const std::string& tool, const json& args)> call;
  std::function<fake::Reply(const std::string& text)> text;
};

class Settling : public Restart {
 protected:
  std::vector<IdStyle> styles() {
    auto chatCall = [](bool ids) {
      return [ids](const std::string& id, const std::string& tool, const json& args) {
        return fake::chat::Stream({fake::chat::ToolCallChunk(0, ids ? id : "", tool, args.dump()),
                                   fake::chat::FinishChunk("tool_calls"),
                                   fake::chat::UsageChunk(20, 5, 25)});
      };
    };
    auto chatText = [](const std::string& t) { return fake::chat::Text({t}); };
    json chat = {{"type", "openai-compatible"}, {"baseUrl", model_.BaseURL()}};
    json gemini = {{"type", "openai-compatible"},
                   {"baseUrl", model_.BaseURL("/v1beta")},
                   {"routingMode", "manual"},
                   {"apiProtocol", "gemini"}};
    return {
        {"the service's ids", chat, "fake-model", chatCall(true), chatText},
        {"call_<index> in every round", chat, "fake-model", chatCall(false), chatText},
        {"Gemini's made-up ids", gemini, "gemini-x",
         [](const std::string&, const std::string& tool, const json& args) {
           return fake::gemini::Answer({fake::gemini::CallPart(tool, args.dump())});
         },
         [](const std::string& t) { return fake::gemini::Answer({fake::gemini::TextPart(t)}); }},
    };
  }

  // Sends a request; with `answered`, returns its reply, which holds a
  // result (frames before it go by unread).
  json call(KernelProcess& k, const std::string& method, const json& params, bool answered = true) {
    int id = ++calls_;
    k.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    if (!answered) return json();
    json r = k.Reply(id);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r;
  }
  // A session on the style's provider, with the file and command tools.
  std::string startOn(KernelProcess& k, const IdStyle& style) {
    json provider = style.provider;
    provider["name"] = "Loopback";
    provider["apiKey"] = "k";
    provider["models"] = {style.model};
    json created = call(k, "provider/create", provider);
    json params = {{"model", {{"providerId", created["result"]["id"]}, {"model", style.model}}},
                   {"workdir", workspace_},
                   {"approvalPolicy", "bypass"},
                   {"enabledBuiltins", {"read_file", "run_command"}}};
    return call(k, "session/start", params)["result"].value("sessionId", "");
  }
  // Starts a turn; returns its id.
  std::string startTurn(KernelProcess& k, const std::string& session, const std::string& text) {
    json params = {
        {"sessionId", session}, {"text", text}, {"requestId", "r-" + std::to_string(++calls_)}};
    return call(k, "turn/start", params)["result"].value("turnId", "");
  }
  json completion(KernelProcess& k, const std::string& turn) {
    return k.Await([&](const json& f) {
      return f.value("method", "") == "turn/completed" && f["params"].value("turnId", "") == turn;
    });
  }
  // Runs a turn to its end; returns its error ("" when none).
  std::string runTurn(KernelProcess& k, const std::string& session, const std::string& text) {
    json done = completion(k, startTurn(k, session, text));
    EXPECT_FALSE(done.is_null());
    return done["params"].value("error", "");
  }
  json resume(KernelProcess& k, const std::string& session) {
    return call(k, "session/resume", {{"sessionId", session}});
  }
  // Interrupts the turn; its reply may come after its end.
  void interrupt(KernelProcess& k, const std::string& session, const std::string& turn) {
    call(k, "turn/interrupt", {{"sessionId", session}, {"turnId", turn}}, false);
  }
  std::string sessionsDB() const { return data_ + "/sessions.db"; }

  int calls_ = 0;
};

// Every call of every model message is answered exactly once by the tool
// messages right after it, whatever ids the service gives and however the
// round ended: in the next request and in the stored rows.
TEST_F(Settling, EveryCallIsAnsweredRightAfterItsOwnMessage) {
  enum Ending { KilledInTheTool, FailedCheckpoint, Interrupted, ForkedAfter };
  const std::pair<Ending, std::string> endings[] = {{KilledInTheTool, "killed during the tool"},
                                                    {FailedCheckpoint, "a failed checkpoint"},
                                                    {Interrupted, "interrupted"},
                                                    {ForkedAfter, "forked after the round"}};
  int n = 0;
  for (const IdStyle& style : styles()) {
    for (const auto& [ending, endingName] : endings) {
      SCOPED_TRACE(style.name + ", " + endingName);
      data_ = root_ + "/data-" + std::to_string(++n);
      fs::create_directories(workspace_);
      std::ofstream(workspace_ + "/notes.txt") << "the word is tangerine\n";
      HeldCommand held(root_ + "/held-" + std::to_string(n));
      auto k = std::make_unique<KernelProcess>(data_, cache_);
      std::string session = startOn(*k, style);
      ASSERT_FALSE(session.empty());
      json read = {{"path", "notes.txt"}};
      model_.Enqueue(style.call("svc_1", "read_file", read));
      model_.Enqueue(style.text("It says tangerine."));
      ASSERT_EQ(runTurn(*k, session, "what does it say?"), "");

      // The round that ends, with calls whose ids may be those of the first.
      std::string next = session;
      if (ending == KilledInTheTool || ending == Interrupted) {
        model_.Enqueue(style.call("svc_2", "run_command", {{"command", held.Command()}}));
        std::string turn = startTurn(*k, session, "run it");
        ASSERT_TRUE(held.AwaitReader());
        if (ending == KilledInTheTool) {
          k->Kill();
          held.Release();
          k = std::make_unique<KernelProcess>(data_, cache_);
          resume(*k, session);
        } else {
          interrupt(*k, session, turn);
          ASSERT_FALSE(completion(*k, turn).is_null());
          held.Release();
        }
      } else if (ending == FailedCheckpoint) {
        fake::Reply call = style.call("svc_2", "read_file", read);
        call.stallBeforeHead = true;
        model_.Enqueue(call);
        size_t before = model_.RequestCount();
        std::string turn = startTurn(*k, session, "read it again");
        ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(60)));
        // The store refuses every message with calls from here on.
        execSQL(
            sessionsDB(),
            R"(CREATE TRIGGER refuse_calls BEFORE INSERT ON history WHEN NEW.body LIKE '%"ToolCalls":[{%' )"
            "BEGIN SELECT RAISE(ABORT, 'disk hiccup'); END");
        model_.Release();
        json done = completion(*k, turn);
        ASSERT_FALSE(done.is_null());
        EXPECT_NE(done["params"].value("error", ""), "");
        execSQL(sessionsDB(), "DROP TRIGGER refuse_calls");
      } else {
        model_.Enqueue(style.call("svc_2", "read_file", read));
        model_.Enqueue(style.text("Still tangerine."));
        ASSERT_EQ(runTurn(*k, session, "read it again"), "");
        // A turn holds its session a moment after it reported its end, and
        // a fork never waits: forked from a kernel started again.
        EXPECT_EQ(k->Stop(), 0);
        k = std::make_unique<KernelProcess>(data_, cache_);
        resume(*k, session);
        next = call(*k, "session/fork", {{"sessionId", session}})["result"].value("sessionId", "");
        ASSERT_FALSE(next.empty());
      }

      model_.Enqueue(style.text("Done."));
      size_t before = model_.RequestCount();
      ASSERT_EQ(runTurn(*k, next, "and now?"), "");
      ASSERT_EQ(model_.RequestCount(), before + 1);
      EXPECT_EQ(requestMisPaired(model_.Requests().back()), "") << model_.Requests().back().body;
      EXPECT_EQ(k->Stop(), 0);
      for (const std::string& id : {session, next}) {
        json rows = storedHistory(sessionsDB(), id);
        EXPECT_GT(rows.size(), 4u);
        EXPECT_EQ(misPaired(chatExchanges(rows, "ToolCalls", "ToolCallID")), "") << rows.dump();
      }
    }
  }
}

// Another program holding the session database for a while is no lasting
// failure: a lock given up in time costs nothing, and one held past every
// wait fails the turn that met it, which says why; once the lock is gone the
// open session goes on without a restart, its history paired and each
// message stored once.
TEST_F(Settling, ABusyDatabaseFailsOnlyTheTurnThatMetIt) {
  struct Case {
    std::string name;
    bool heldPastTheTurn;  // else given up as the tool ends
  };
  const Case cases[] = {{"given up as the tool ends", false},
                        {"held until the turn has ended", true}};
  const IdStyle style = styles()[0];
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = root_ + "/busy-" + std::to_string(++n);
    fs::create_directories(workspace_);
    std::ofstream(workspace_ + "/notes.txt") << "the word is tangerine\n";
    HeldCommand held(root_ + "/busy-held-" + std::to_string(n));
    KernelProcess k(data_, cache_);
    std::string session = startOn(k, style);
    ASSERT_FALSE(session.empty());
    model_.Enqueue(style.call("svc_1", "read_file", {{"path", "notes.txt"}}));
    model_.Enqueue(style.text("It says tangerine."));
    ASSERT_EQ(runTurn(k, session, "what does it say?"), "");

    model_.Enqueue(style.call("svc_2", "run_command", {{"command", held.Command()}}));
    if (!c.heldPastTheTurn) model_.Enqueue(style.text("It ran."));
    std::string turn = startTurn(k, session, "run it");
    ASSERT_TRUE(held.AwaitReader());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(sessionsDB().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    held.Release();
    if (!c.heldPastTheTurn) {
      EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    json done = completion(k, turn);
    ASSERT_FALSE(done.is_null());
    const std::string error = done["params"].value("error", "");
    if (c.heldPastTheTurn) {
      EXPECT_NE(error.find("会话库正被其他程序占用"), std::string::npos) << error;
      EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      EXPECT_EQ(error, "");
    }
    sqlite3_close(holder);

    for (int i = 0; i < 2; i++) {
      model_.Enqueue(style.text("Done."));
      size_t before = model_.RequestCount();
      ASSERT_EQ(runTurn(k, session, "and now?"), "");
      ASSERT_EQ(model_.RequestCount(), before + 1);
      EXPECT_EQ(requestMisPaired(model_.Requests().back()), "") << model_.Requests().back().body;
    }
    EXPECT_EQ(k.Stop(), 0);
    json rows = storedHistory(sessionsDB(), session);
    EXPECT_EQ(misPaired(chatExchanges(rows, "ToolCalls", "ToolCallID")), "") << rows.dump();
    std::set<std::string> ids;
    int asked = 0;
    for (const auto& m : rows) {
      EXPECT_TRUE(ids.insert(m.value("ID", "")).second) << rows.dump();
      asked += m.value("Content", "") == "run it";
    }
    EXPECT_EQ(asked, 1) << rows.dump();
  }
}

// A resume repairs only what a real stop left open: a stop the user chose
// is settled when it happens, a compacted history stays compacted, and a
// real stop is told once however often the kernel starts again.
TEST_F(Settling, AResumeRepairsOnlyWhatARealStopLeftOpen) {
  enum Step { Turn, Interrupt, Compact, Kill, Restart };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int interrupted, recovered;  // notes in the next request
    size_t pending;              // inputs left to review
  };
  const std::vector<Case> cases = {
      {"a deliberate interrupt, then turns, then a restart",
       {Interrupt, Turn, Turn, Restart},
       1,
       0,
       0},
      {"a crash in the middle of a turn", {Turn, Kill}, 0, 1, 1},
      {"an interrupt, a compaction, a restart", {Turn, Interrupt, Compact, Restart}, 1, 0, 0},
      {"two restarts in a row after a crash", {Turn, Kill, Restart}, 0, 1, 1},
  };
  const std::string contextError =
      R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error",)"
      R"("code":"context_length_exceeded"}})";
  const IdStyle style = styles()[0];
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_ = root_ + "/resume-" + std::to_string(++n);
    fs::create_directories(workspace_);
    auto k = std::make_unique<KernelProcess>(data_, cache_);
    std::string session = startOn(*k, style);
    ASSERT_FALSE(session.empty());
    bool compacted = false;
    for (Step step : c.steps) {
      if (step == Turn) {
        model_.Enqueue(style.text("ANSWER-MARK " + std::to_string(++n)));
        ASSERT_EQ(runTurn(*k, session, "a question"), "");
      } else if (step == Interrupt || step == Kill) {
        fake::Reply stall = fake::chat::Text({"never ", "finished"});
        stall.stallAfter = 1;
        model_.Enqueue(stall);
        size_t before = model_.RequestCount();
        std::string turn = startTurn(*k, session, "a long task");
        ASSERT_TRUE(model_.WaitForRequests(before + 1, Seconds(60)));
        if (step == Interrupt) {
          interrupt(*k, session, turn);
          ASSERT_FALSE(completion(*k, turn).is_null());
        } else {
          k->Kill();
          k = std::make_unique<KernelProcess>(data_, cache_);
          resume(*k, session);
        }
        model_.Release();
      } else if (step == Compact) {
        model_.Enqueue(fake::ErrorReply(400, contextError));
        model_.Enqueue(style.text("SUMMARY-MARK of the work so far."));
        model_.Enqueue(style.text("After the summary."));
        ASSERT_EQ(runTurn(*k, session, "once more"), "");
        compacted = true;
      } else {
        EXPECT_EQ(k->Stop(), 0);
        k = std::make_unique<KernelProcess>(data_, cache_);
        resume(*k, session);
      }
    }
    model_.Enqueue(style.text("Fine."));
    size_t before = model_.RequestCount();
    ASSERT_EQ(runTurn(*k, session, "how is it going?"), "");
    ASSERT_EQ(model_.RequestCount(), before + 1);
    const fake::RecordedRequest asked = model_.Requests().back();
    auto [interrupted, recovered] = stopNotes(asked);
    EXPECT_EQ(interrupted, c.interrupted);
    EXPECT_EQ(recovered, c.recovered);
    if (compacted) {
      EXPECT_NE(asked.body.find("SUMMARY-MARK"), std::string::npos) << asked.body;
      EXPECT_EQ(asked.body.find("ANSWER-MARK"), std::string::npos) << asked.body;
    }
    json work = call(*k, "session/work", {{"sessionId", session}});
    EXPECT_EQ(work["result"]["pending"].size(), c.pending) << work.dump();
    EXPECT_EQ(k->Stop(), 0);
  }
}

}  // namespace
}  // namespace norvel::server
