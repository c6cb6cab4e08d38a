// Code mode through frames: a session started with it offers exec and wait,
// a script's calls show in its history, and stored values survive a resume
// that rebuilds the session. The engine and libcurl are opened on first use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <thread>

#include "base/http_loading.h"
#include "codemode/engine.h"
#include "server/kernel_process.h"
#include "server/service_fixture.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/fresh_process.h"

namespace norvel::server {
namespace {

using nlohmann::json;

fake::Reply execCall(const std::string& id, const std::string& code) {
  return fake::chat::Stream(
      {fake::chat::ToolCallChunk(0, id, "exec", json({{"title", "t"}, {"code", code}}).dump()),
       fake::chat::FinishChunk("tool_calls")});
}

// CPU time of the whole process.
Duration processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Nothing of a stopped script goes on: over a second the process uses well
// under a second of CPU.
void expectIdle(const std::string& what) {
  Duration cpu0 = processCPU();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(processCPU() - cpu0, std::chrono::milliseconds(500)) << what;
}

// Scripts that never end by themselves; the loops through await and then
// run as a stream of short promise jobs.
const std::pair<const char*, const char*> kNonEnding[] = {
    {"plain loop", "for (;;) {}"},
    {"await loop", "async function f() { for (;;) await null } await f()"},
    {"then chain", "function f() { Promise.resolve().then(f) } f()"},
    {"loop after an await", "await null; for (;;) {}"},
    {"sort comparator", "[3, 1, 2].sort(() => { for (;;) {} })"},
};

// A bound that only keeps a stuck script from hanging the test.
constexpr int kStopBound = 60000;

// The model's exec of a script that announces itself and then runs code,
// and its wait on the cell.
fake::Reply execThatRuns(const std::string& call, const std::string& code) {
  return fake::chat::ToolCall(
      call, "exec",
      json({{"title", "t"}, {"code", "notify('going'); " + code}, {"yield_time_ms", 60000}})
          .dump());
}
fake::Reply waitOn(const std::string& call, const std::string& cell) {
  return fake::chat::ToolCall(call, "wait",
                              json({{"cell_id", cell}, {"yield_time_ms", 60000}}).dump());
}

// The turn's completion frame, null when it did not come within ms.
json completion(Harness& h, const std::string& turn, int ms = kStopBound) {
  return h.Await(
      [&](const json& f) {
        return f.value("method", "") == "turn/completed" && f["params"]["turnId"] == turn;
      },
      ms);
}

// Whether this process maps the script engine's library.
bool engineMapped() { return testing::Maps("libjavascriptcoregtk"); }

using testing::InFreshProcess;

// libcurl, like the engine, is opened by its first use: a kernel that has
// answered "initialize" and started a session has not mapped it, and the
// session's first model request opens it, once.
TEST_F(Service, LibcurlLoadsWithTheFirstModelRequest) {
  InFreshProcess([&]() -> std::string {
    std::string failure;
    {
      Harness h;
      json init = h.Call("initialize", json::object());
      if (!init.contains("result")) failure = "initialize: " + init.dump();
      std::string id = failure.empty() ? start(h) : "";
      if (failure.empty() && (testing::Maps("libcurl") || http::TransportLoaded())) {
        failure = "libcurl is loaded before any request";
      }
      if (failure.empty()) {
        model_.Enqueue(fake::chat::Text({"plain"}));
        json done = completed(h, turn(h, id, "hello"));
        if (done["params"].contains("error")) failure = "turn: " + done.dump();
      }
      if (failure.empty() && !testing::Maps("libcurl")) failure = "no libcurl mapped after a model request";
      if (failure.empty() && http::TransportLoads() != 1) {
        failure = "libcurl opened " + std::to_string(http::TransportLoads()) + " times";
      }
    }
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

std::string firstError(const json& reply) {
  return reply.contains("error") ? reply["error"].value("message", "") : "";
}

// A session without code mode runs its turns without the engine; turning
// code mode on in the running session loads it, and its first cell runs.
TEST_F(Service, TheScriptEngineLoadsWhenASessionTurnsCodeModeOn) {
  InFreshProcess([&]() -> std::string {
    std::string failure;
    {
      Harness h;
      std::string id = start(h);
      model_.Enqueue(fake::chat::Text({"plain"}));
      json done = completed(h, turn(h, id, "hello"));
      if (done["params"].contains("error")) failure = "plain turn: " + done.dump();
      if (failure.empty() && (engineMapped() || codemode::EngineLoaded())) {
        failure = "the engine is loaded without a script";
      }
      json refresh = {{"enabledBuiltins", {"read_file", "list_dir"}}, {"codeMode", true}};
      json r = failure.empty() ? h.Call("session/resume", {{"sessionId", id}, {"refresh", refresh}}) : json();
      if (failure.empty() && !r.contains("result")) failure = "resume: " + r.dump();
      if (failure.empty() && !engineMapped()) failure = "code mode on, engine not mapped";
      if (failure.empty()) {
        model_.Enqueue(execCall("call_1", "return 'six times seven is ' + 6 * 7"));
        model_.Enqueue(fake::chat::Text({"Done."}));
        done = completed(h, turn(h, id, "compute"));
        if (done["params"].contains("error")) failure = "code turn: " + done.dump();
      }
      if (failure.empty() && (!model_.WaitForRequests(3, Seconds(10)) ||
                              model_.Requests()[2].body.find("six times seven is 42") == std::string::npos)) {
        failure = "the cell's result is not in the next request";
      }
      if (failure.empty() && codemode::EngineLoads() != 1) failure = "loaded more than once";
    }
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

// Two sessions that turn code mode on at once: the second waits for the
// load the first started, and the library is opened once.
TEST_F(Service, TwoSessionsTurningCodeModeOnAtOnceLoadTheEngineOnce) {
  InFreshProcess([&]() -> std::string {
    // The first load goes on only once both starts are inside.
    testing::LoadGate gate(2);
    codemode::EngineHooks hooks;
    hooks.entered = gate.Entered();
    hooks.loading = gate.Loading();
    codemode::SetEngineHooks(hooks);
    std::string failure;
    {
      Harness h;
      json p = startParams();
      p["codeMode"] = true;
      h.Send(json({{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "session/start"}, {"params", p}}).dump() + "\n");
      h.Send(json({{"jsonrpc", "2.0"}, {"id", "b"}, {"method", "session/start"}, {"params", p}}).dump() + "\n");
      std::vector<std::string> ids;
      for (const char* want : {"a", "b"}) {
        json r = h.Await([&](const json& f) { return f.value("id", json()) == want && !f.contains("method"); });
        if (!r.contains("result")) {
          failure += std::string(want) + ": " + r.dump() + "\n";
          continue;
        }
        ids.push_back(r["result"]["sessionId"]);
        json tools = r["result"]["tools"];
        if (std::find(tools.begin(), tools.end(), "exec") == tools.end()) failure += "no exec: " + r.dump() + "\n";
      }
      if (failure.empty()) {
        model_.Enqueue(execCall("call_1", "return 'from ' + 'the cell'"));
        model_.Enqueue(fake::chat::Text({"Done."}));
        json done = completed(h, turn(h, ids[1], "run it"));
        if (done["params"].contains("error")) failure = "code turn: " + done.dump();
      }
      if (failure.empty() && (!model_.WaitForRequests(2, Seconds(10)) ||
                              model_.Requests()[1].body.find("from the cell") == std::string::npos)) {
        failure = "the cell's result is not in the next request";
      }
      if (gate.entered() != 2) failure += "entered " + std::to_string(gate.entered()) + " times\n";
      if (codemode::EngineLoads() != 1) failure += "opened " + std::to_string(codemode::EngineLoads()) + " times\n";
    }
    codemode::SetEngineHooks({});
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

// An engine that cannot be loaded fails the request that turns code mode on
// with a clear error; sessions without it work, and a later start loads it.
TEST_F(Service, AnEngineThatCannotLoadFailsOnlyTheRequestThatNeedsIt) {
  InFreshProcess([&]() -> std::string {
    std::string failure;
    {
      Harness h;
      codemode::EngineHooks hooks;
      hooks.library = workspace_ + "/libjavascriptcoregtk-missing.so.0";
      codemode::SetEngineHooks(hooks);
      json p = startParams();
      p["codeMode"] = true;
      json r = h.Call("session/start", p);
      std::string err = firstError(r);
      bool named = err.find("脚本引擎无法载入") != std::string::npos ||
                   err.find("script engine could not be loaded") != std::string::npos;
      if (!named || err.find("libjavascriptcoregtk-missing") == std::string::npos) {
        failure = "code mode start: " + r.dump();
      }
      std::string id = start(h);
      model_.Enqueue(fake::chat::Text({"still fine"}));
      json done = completed(h, turn(h, id, "hello"));
      if (done["params"].contains("error")) failure += "plain turn: " + done.dump();
      codemode::SetEngineHooks({});
      r = h.Call("session/start", p);
      if (!r.contains("result")) failure += "code mode start after the fault: " + r.dump();
      if (codemode::EngineLoads() != 1) failure += "not loaded after the fault\n";
    }
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

TEST_F(Service, CodeModeSessionsRunScriptsAndKeepTheirValues) {
  Harness h;
  std::ofstream(workspace_ + "/notes.txt") << "plum\n";
  json p = startParams();
  p["codeMode"] = true;
  json r = h.Call("session/start", p);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["sessionId"];
  json tools = r["result"]["tools"];
  for (const char* t : {"exec", "wait"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), t), tools.end()) << t;
  }
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "read_file"), tools.end());
  json folded = r["result"]["foldedTools"];
  EXPECT_NE(std::find(folded.begin(), folded.end(), "read_file"), folded.end()) << r.dump();

  model_.Enqueue(execCall("call_1",
                          "store('fruit', (await tools.read_file({path: 'notes.txt'})).trim()); "
                          "return 'stored'"));
  model_.Enqueue(fake::chat::Text({"Stored."}));
  std::string t = turn(h, id, "remember the fruit");
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  std::string execID;
  bool nested = false;
  for (const auto& it : items) {
    if (it.value("toolName", "") == "exec") execID = it["id"];
    if (it.value("toolName", "") == "read_file") nested = it.value("parentId", "") == execID;
  }
  EXPECT_FALSE(execID.empty()) << items.dump();
  EXPECT_TRUE(nested) << items.dump();

  // A resume with other mounts rebuilds the session object.
  json refresh = {{"enabledBuiltins", {"read_file", "list_dir"}}, {"codeMode", true}};
  r = h.Call("session/resume", {{"sessionId", id}, {"refresh", refresh}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  model_.Enqueue(execCall("call_2", "return 'fruit=' + load('fruit')"));
  model_.Enqueue(fake::chat::Text({"Done."}));
  t = turn(h, id, "what was it?");
  EXPECT_FALSE(completed(h, t)["params"].contains("error"));
  ASSERT_TRUE(model_.WaitForRequests(4, Seconds(10)));
  EXPECT_NE(model_.Requests()[3].body.find("fruit=plum"), std::string::npos)
      << model_.Requests()[3].body;
}

TEST_F(Service, CodeModeScriptsThatNeverEndStopWithTheirTurn) {
  Harness h;
  json p = startParams();
  p["codeMode"] = true;
  json r = h.Call("session/start", p);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["sessionId"];
  int cell = 0;
  for (const auto& [name, code] : kNonEnding) {
    // The turn ends while the cell runs: exec returned at its first output.
    std::string n = std::to_string(++cell);
    model_.Enqueue(execThatRuns("call_a" + n, code));
    model_.Enqueue(fake::chat::Text({"Left it running."}));
    std::string t = turn(h, id, "run it");
    json done = completion(h, t);
    EXPECT_FALSE(done.is_null()) << name;
    expectIdle(std::string(name) + " after the turn's end");

    // An interrupt while wait watches the running cell.
    n = std::to_string(++cell);
    model_.Enqueue(execThatRuns("call_b" + n, code));
    model_.Enqueue(waitOn("call_w" + n, "cell_" + n));
    t = turn(h, id, "run it again");
    h.AwaitNotice("item/started", [&](const json& p) {
      return p["turnId"] == t && p["item"].value("toolName", "") == "wait";
    });
    EXPECT_EQ(h.Call("turn/interrupt", {{"sessionId", id}, {"turnId", t}})["result"]["interrupted"],
              true)
        << name;
    done = completion(h, t);
    EXPECT_FALSE(done.is_null()) << name;
    expectIdle(std::string(name) + " after an interrupt");
  }

  // The session's budget (30 s of script time) ends the cell with its error.
  model_.Enqueue(fake::chat::ToolCall(
      "call_budget", "exec",
      json({{"title", "t"}, {"code", kNonEnding[1].second}, {"yield_time_ms", 60000}}).dump()));
  model_.Enqueue(fake::chat::Text({"It ran too long."}));
  std::string t = turn(h, id, "and once more");
  json done = completion(h, t, 30000 + kStopBound);
  EXPECT_FALSE(done.is_null());
  json items = h.Call("session/history", {{"sessionId", id}})["result"]["items"];
  bool budget = false;
  for (const auto& it : items) {
    budget |=
        it.dump().find("The script ran longer than 30s and was stopped") != std::string::npos ||
        it.dump().find("脚本运行超过 30s，已中断") != std::string::npos;
  }
  EXPECT_TRUE(budget) << items.dump().substr(0, 4000);
  expectIdle("after the budget");
}

TEST_F(Service, CodeModeScriptsThatNeverEndStopAtShutdown) {
  for (const auto& [name, code] : kNonEnding) {
    Harness h;
    json p = startParams();
    p["codeMode"] = true;
    std::string id = h.Call("session/start", p)["result"]["sessionId"];
    model_.Enqueue(execThatRuns("call_a", code));
    model_.Enqueue(waitOn("call_w", "cell_1"));
    std::string t = turn(h, id, "run it");
    h.AwaitNotice("item/started", [&](const json& p) {
      return p["turnId"] == t && p["item"].value("toolName", "") == "wait";
    });
    h.Send("{\"id\":900,\"method\":\"shutdown\"}\n");
    EXPECT_TRUE(h.served.WaitFor(std::chrono::milliseconds(kStopBound))) << name;
    h.Stop();
    expectIdle(std::string(name) + " after shutdown");
  }
}

TEST_F(Service, CodeModeScriptsThatNeverEndStopWhenTheirSessionCloses) {
  Harness h;
  int call = 0;
  for (const auto& [name, code] : kNonEnding) {
    json p = startParams();
    p["codeMode"] = true;
    std::string id = h.Call("session/start", p)["result"]["sessionId"];
    std::string n = std::to_string(++call);
    model_.Enqueue(execThatRuns("call_a" + n, code));
    model_.Enqueue(waitOn("call_w" + n, "cell_1"));
    std::string t = turn(h, id, "run it");
    h.AwaitNotice("item/started", [&](const json& p) {
      return p["turnId"] == t && p["item"].value("toolName", "") == "wait";
    });
    // Archiving unloads the session, which closes it.
    json r = h.Call("session/archive", {{"sessionId", id}, {"archived", true}});
    EXPECT_TRUE(r.contains("result")) << name << ": " << r.dump();
    json done = completion(h, t);
    EXPECT_FALSE(done.is_null()) << name;
    expectIdle(std::string(name) + " after its session closed");
  }
}

// The kernel program quits on SIGTERM while a script of one of its sessions
// loops through await.
TEST_F(Service, CodeModeScriptsThatNeverEndStopWhenTheProcessIsTerminated) {
  std::string root = tempDir();
  {
    KernelProcess k(root + "/data", root + "/cache", root + "/stderr",
                    {"--app-db", root + "/data/norvel.db"});
    k.Send({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "provider/create"},
            {"params",
             {{"name", "Loopback"},
              {"baseUrl", model_.BaseURL()},
              {"apiKey", "k"},
              {"models", {"fake-model"}}}}});
    json created = k.Reply(1);
    ASSERT_TRUE(created.contains("result")) << created.dump();
    json p = startParams();
    p["model"] = {
        {"providerId", created["result"]["id"]}, {"model", "fake-model"}, {"baseUrl", ""}};
    p["codeMode"] = true;
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"}, {"params", p}});
    json started = k.Reply(2);
    ASSERT_TRUE(started.contains("result")) << started.dump();
    std::string id = started["result"]["sessionId"];
    model_.Enqueue(execThatRuns("call_a", kNonEnding[1].second));
    model_.Enqueue(waitOn("call_w", "cell_1"));
    k.Send({{"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "turn/start"},
            {"params", {{"sessionId", id}, {"text", "run it"}}}});
    json waiting = k.Await([](const json& f) {
      return f.value("method", "") == "item/started" &&
             f["params"]["item"].value("toolName", "") == "wait";
    });
    ASSERT_FALSE(waiting.is_null());
    ASSERT_EQ(kill(k.pid, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < kStopBound / 50 && ended == 0; i++) {
      ended = waitpid(k.pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ended, k.pid) << "still running after SIGTERM";
    k.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvel::server
