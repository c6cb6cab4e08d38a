// Code mode through frames: a session started with it offers exec and wait,
// a script's calls show in its history, and stored values survive a resume
// that rebuilds the session. Scripts run in workers, which the kernel ends
// for every way a script must stop; the kernel never maps the engine, and
// opens libcurl on first use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_loading.h"
#include "base/strings.h"
#include "codemode/worker.h"
#include "server/test_host.h"
#include "testing/fake_model.h"
#include "testing/fresh_process.h"
#include "testing/kernel_process.h"
#include "testing/non_ending.h"
#include "testing/processes.h"
#include "testing/service_fixture.h"

namespace norvel::server {
namespace {

using nlohmann::json;

fake::Reply execCall(const std::string& id, const std::string& code) {
  return fake::chat::Stream(
      {fake::chat::ToolCallChunk(0, id, "exec", json({{"title", "t"}, {"code", code}}).dump()),
       fake::chat::FinishChunk("tool_calls")});
}

// Nothing of a stopped script goes on: over a second the kernel and its
// workers use well under a second of CPU, and no worker runs but the one
// kept ready.
void expectIdle(const std::string& what, pid_t kernel = getpid()) {
  EXPECT_LT(testing::CPUOver(kernel, std::chrono::seconds(1)), std::chrono::milliseconds(500))
      << what;
  EXPECT_LE(testing::ChildrenNamed(kernel, testing::kWorkerName).size(), 1u) << what;
}

using testing::kNonEndingScripts;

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

// The script workers this process has started, once there are n (or after
// the wait).
std::vector<pid_t> awaitWorkers(size_t n, Duration wait = std::chrono::seconds(30)) {
  TimePoint until = Clock::now() + wait;
  for (;;) {
    auto w = testing::ChildrenNamed(getpid(), testing::kWorkerName);
    if (w.size() >= n || Clock::now() > until) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A session without code mode starts no worker; turning code mode on in the
// running session starts one, kept ready, and its first cell runs there.
// The kernel itself never maps the engine.
TEST_F(Service, TurningCodeModeOnStartsAWorkerAndTheKernelNeverMapsTheEngine) {
  InFreshProcess([&]() -> std::string {
    std::string failure;
    {
      Harness h;
      std::string id = start(h);
      model_.Enqueue(fake::chat::Text({"plain"}));
      json done = completed(h, turn(h, id, "hello"));
      if (done["params"].contains("error")) failure = "plain turn: " + done.dump();
      if (failure.empty() && !testing::ChildrenNamed(getpid(), testing::kWorkerName).empty()) {
        failure = "a worker runs without code mode";
      }
      json refresh = {{"enabledBuiltins", {"read_file", "list_dir"}}, {"codeMode", true}};
      json r = failure.empty() ? h.Call("session/resume", {{"sessionId", id}, {"refresh", refresh}}) : json();
      if (failure.empty() && !r.contains("result")) failure = "resume: " + r.dump();
      if (failure.empty() && awaitWorkers(1).size() != 1) failure = "code mode on, no worker ready";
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
      if (failure.empty() && engineMapped()) failure = "the kernel maps the engine";
    }
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

// Two sessions that turn code mode on at once share the one worker kept
// ready; a run takes it and another is started for the next.
TEST_F(Service, TwoSessionsTurningCodeModeOnAtOnceShareTheReadyWorker) {
  InFreshProcess([&]() -> std::string {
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
      std::vector<pid_t> before = awaitWorkers(1);
      // Long enough for a second one to show, were one started.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (testing::ChildrenNamed(getpid(), testing::kWorkerName).size() != 1) {
        failure += "not one worker ready for the two sessions\n";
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
      std::vector<pid_t> after = awaitWorkers(1);
      if (failure.empty() && (after.size() != 1 || (!before.empty() && after[0] == before[0]))) {
        failure = "the run's worker was not replaced by a fresh one";
      }
    }
    std::filesystem::remove_all(workspace_);
    return failure;
  });
}

// A missing worker fails the exec that needs it with a clear error, never a
// hang; sessions without code mode work, and a later exec runs once the
// worker is back.
TEST_F(Service, AMissingWorkerFailsOnlyTheExecThatNeedsIt) {
  InFreshProcess([&]() -> std::string {
    std::string failure;
    {
      Harness h;
      codemode::SetWorkerProgram(workspace_ + "/norvel-code-worker-missing");
      json p = startParams();
      p["codeMode"] = true;
      json r = h.Call("session/start", p);
      if (!r.contains("result")) failure = "code mode start: " + r.dump();
      std::string code = failure.empty() ? std::string(r["result"]["sessionId"]) : "";
      if (failure.empty()) {
        model_.Enqueue(execCall("call_1", "return 1"));
        model_.Enqueue(fake::chat::Text({"It failed."}));
        json done = completed(h, turn(h, code, "run it"));
        if (done.is_null()) failure = "the exec turn did not complete";
      }
      if (failure.empty() && !model_.WaitForRequests(2, Seconds(10))) failure = "no request after exec";
      if (failure.empty()) {
        std::string body = model_.Requests()[1].body;
        bool named = body.find("脚本引擎无法载入") != std::string::npos ||
                     body.find("script engine could not be loaded") != std::string::npos;
        if (!named || body.find("norvel-code-worker-missing") == std::string::npos) {
          failure = "exec's error: " + body.substr(0, 2000);
        }
      }
      std::string plain = start(h);
      model_.Enqueue(fake::chat::Text({"still fine"}));
      json done = completed(h, turn(h, plain, "hello"));
      if (done["params"].contains("error")) failure += "plain turn: " + done.dump();
      codemode::SetWorkerProgram("");
      model_.Enqueue(execCall("call_2", "return 'back ' + 'again'"));
      model_.Enqueue(fake::chat::Text({"Done."}));
      completed(h, turn(h, code, "once more"));
      if (!model_.WaitForRequests(5, Seconds(10)) ||
          model_.Requests()[4].body.find("back again") == std::string::npos) {
        failure += "exec after the fault did not run\n";
      }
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
  for (const auto& [name, code] : kNonEndingScripts) {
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
      json({{"title", "t"}, {"code", kNonEndingScripts[1].code}, {"yield_time_ms", 60000}}).dump()));
  model_.Enqueue(fake::chat::Text({"It ran too long."}));
  std::string t = turn(h, id, "and once more");
  // The budget is counted on the clock while the script runs, so however
  // busy the machine, it ends the cell before the exec's yield of 60 s.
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
  for (const auto& [name, code] : kNonEndingScripts) {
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
  for (const auto& [name, code] : kNonEndingScripts) {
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
    model_.Enqueue(execThatRuns("call_a", kNonEndingScripts[1].code));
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

// A worker killed from outside while a tool it called runs: the exec ends
// with a clear error, the call is not made again, and the session goes on.
TEST_F(Service, AWorkerKilledDuringAToolCallEndsOnlyItsRun) {
  Harness h;
  json p = startParams();
  p["codeMode"] = true;
  p["enabledBuiltins"] = {"read_file", "run_command"};
  json r = h.Call("session/start", p);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  std::string id = r["result"]["sessionId"];
  model_.Enqueue(execCall("call_1", "await tools.run_command({command: 'echo once >> calls.txt; sleep 30', "
                                    "reason: 'r'}); return 'no'"));
  model_.Enqueue(fake::chat::Text({"It broke."}));
  std::string t = turn(h, id, "run it");
  h.AwaitNotice("item/started", [&](const json& n) {
    return n["turnId"] == t && n["item"].value("toolName", "") == "run_command";
  });
  // The command has begun (its line is written) before its worker goes.
  for (int i = 0; i < 500 && !std::filesystem::exists(workspace_ + "/calls.txt"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only the run's worker: the next one may be starting meanwhile.
  for (pid_t w : testing::RunningWorkers(getpid())) kill(w, SIGKILL);
  EXPECT_FALSE(completion(h, t).is_null());
  ASSERT_TRUE(model_.WaitForRequests(2, Seconds(10)));
  std::string body = model_.Requests()[1].body;
  EXPECT_TRUE(body.find("The script couldn't run: the script worker was ended by signal 9") != std::string::npos ||
              body.find("脚本无法执行: the script worker was ended by signal 9") != std::string::npos)
      << body.substr(0, 3000);
  model_.Enqueue(execCall("call_2", "return (await tools.read_file({path: 'calls.txt'})).trim()"));
  model_.Enqueue(fake::chat::Text({"Done."}));
  EXPECT_FALSE(completed(h, turn(h, id, "what ran?"))["params"].contains("error"));
  ASSERT_TRUE(model_.WaitForRequests(4, Seconds(10)));
  std::string read = model_.Requests()[3].body;
  EXPECT_NE(read.find("once"), std::string::npos) << read.substr(0, 3000);
  EXPECT_EQ(read.find("once\\nonce"), std::string::npos) << read.substr(0, 3000);
}

// --- every way a script is stopped, through the kernel program --------------------------

// The ways a run that never ends by itself is stopped from outside it.
enum class Cause { Budget, Interrupt, SessionClose, Shutdown, Terminate, EndOfInput };

struct CauseCase {
  const char* name;
  Cause cause;
};

const CauseCase kCauses[] = {
    {"Budget", Cause::Budget},         {"Interrupt", Cause::Interrupt},
    {"SessionClose", Cause::SessionClose}, {"Shutdown", Cause::Shutdown},
    {"Terminate", Cause::Terminate},   {"EndOfInput", Cause::EndOfInput},
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

bool endsTheProcess(Cause c) {
  return c == Cause::Shutdown || c == Cause::Terminate || c == Cause::EndOfInput;
}

// norvel-kernel as a process serving code-mode sessions on the loopback
// model; launch() gives the one built with a budget of 1.5 s.
class CodeModeKernel {
 public:
  CodeModeKernel(const std::string& root, const std::string& modelURL,
                 const KernelLaunch& how = launch())
      : k(root + "/data", root + "/cache", root + "/stderr", {"--app-db", root + "/data/norvel.db"},
          how) {
    json created = call("provider/create", {{"name", "Loopback"},
                                            {"baseUrl", modelURL},
                                            {"apiKey", "k"},
                                            {"models", {"fake-model"}}});
    EXPECT_TRUE(created.contains("result")) << created.dump();
    if (created.contains("result")) provider = created["result"]["id"];
  }

  static KernelLaunch launch() {
    KernelLaunch l;
    l.program = "norvel-kernel-short-budget";
    return l;
  }

  json call(const std::string& method, const json& params) {
    int id = next++;
    k.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return k.Reply(id);
  }
  void notify(const std::string& method, const json& params) {
    k.Send({{"jsonrpc", "2.0"}, {"id", next++}, {"method", method}, {"params", params}});
  }

  std::string startSession(json p) {
    p["model"] = {{"providerId", provider}, {"model", "fake-model"}, {"baseUrl", ""}};
    p["codeMode"] = true;
    json r = call("session/start", p);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? std::string(r["result"]["sessionId"]) : "";
  }

  // The exit status once the process has ended by itself (-1 when it did
  // not within the bound, or was ended by a signal).
  int exited(int ms = kStopBound) { return k.ExitedWithin(ms); }

  KernelProcess k;
  json provider;
  int next = 1;
};

class CodeModeStops : public Service, public ::testing::WithParamInterface<CauseCase> {};

// Every script that never ends by itself is ended by every cause: the turn
// completes (interrupted, or with the budget's text in the script's result
// where the budget ended it), the kernel and its workers fall idle, no
// worker of the run is left, and a kernel asked to end exits 0 with nothing
// of its workers behind.
TEST_P(CodeModeStops, EveryNonEndingScriptForEveryCause) {
  const Cause cause = GetParam().cause;
  std::string root = tempDir();
  std::unique_ptr<CodeModeKernel> kernel;
  std::string session;
  int cell = 0, n = 0;
  for (const auto& [name, code] : kNonEndingScripts) {
    SCOPED_TRACE(name);
    if (!kernel || endsTheProcess(cause)) {
      kernel.reset();
      std::filesystem::remove_all(root);
      // Only the budget's own case runs into it: every other cause comes
      // well within the 30 s of the kernel as it is built, however slowly.
      kernel = std::make_unique<CodeModeKernel>(
          root, model_.BaseURL(),
          cause == Cause::Budget ? CodeModeKernel::launch() : KernelLaunch());
      session.clear();
    }
    if (session.empty() || cause == Cause::SessionClose) {
      session = kernel->startSession(startParams());
      cell = 0;
    }
    std::string i = std::to_string(++n);
    model_.Enqueue(execThatRuns("call_a" + i, code));
    model_.Enqueue(waitOn("call_w" + i, "cell_" + std::to_string(++cell)));
    if (cause == Cause::Budget) model_.Enqueue(fake::chat::Text({"It ran too long."}));
    json started = kernel->call("turn/start", {{"sessionId", session}, {"text", "run it"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    std::string turn = started["result"]["turnId"];
    json waiting = kernel->k.Await([&](const json& f) {
      return f.value("method", "") == "item/started" && f["params"]["turnId"] == turn &&
             f["params"]["item"].value("toolName", "") == "wait";
    });
    ASSERT_FALSE(waiting.is_null());
    std::vector<pid_t> workers = testing::ChildrenNamed(kernel->k.pid, testing::kWorkerName);
    EXPECT_FALSE(workers.empty());
    switch (cause) {
      case Cause::Budget:
        break;
      case Cause::Interrupt:
        kernel->notify("turn/interrupt", {{"sessionId", session}, {"turnId", turn}});
        break;
      case Cause::SessionClose:
        kernel->notify("session/archive", {{"sessionId", session}, {"archived", true}});
        break;
      case Cause::Shutdown:
        kernel->notify("shutdown", json::object());
        break;
      case Cause::Terminate:
        ASSERT_EQ(kill(kernel->k.pid, SIGTERM), 0);
        break;
      case Cause::EndOfInput:
        fclose(kernel->k.in);
        kernel->k.in = nullptr;
        break;
    }
    json done = kernel->k.Await([&](const json& f) {
      return f.value("method", "") == "turn/completed" && f["params"]["turnId"] == turn;
    });
    // The budget ends the script, and the turn goes on to its end; every
    // other cause interrupts the turn.
    ASSERT_FALSE(done.is_null());
    std::string error = done["params"].value("error", "");
    if (cause == Cause::Budget) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error == "已中断" || error == "Interrupted") << done.dump();
    }
    if (!endsTheProcess(cause)) {
      if (cause == Cause::Budget) {
        std::string items = kernel->call("session/history", {{"sessionId", session}}).dump();
        EXPECT_TRUE(items.find("The script ran longer than 1.5s and was stopped") != std::string::npos ||
                    items.find("脚本运行超过 1.5s，已中断") != std::string::npos)
            << items.substr(0, 3000);
      }
      expectIdle(name, kernel->k.pid);
      continue;
    }
    EXPECT_EQ(kernel->exited(), 0);
    for (pid_t w : workers) {
      EXPECT_TRUE(testing::GoneWithin(w, std::chrono::milliseconds(kStopBound))) << "worker " << w;
    }
  }
  kernel.reset();
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Causes, CodeModeStops, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<CauseCase>& i) { return std::string(i.param.name); });

// A worker holds nothing of the kernel's: not its environment (with the
// keys it may hold), not its files or connections, not its working
// directory; and it dies with the kernel, even one killed outright.
TEST_F(Service, AWorkerHoldsNothingOfTheKernelAndDiesWithIt) {
  std::string root = tempDir();
  {
    // The kernel as it is built: its budget leaves the script running while
    // its worker is looked at.
    KernelLaunch launch;
    launch.env = {"NORVEL_LLM_KEY=worker-must-not-see-this", "NORVEL_TEST_MARKER=kernel-only"};
    CodeModeKernel kernel(root, model_.BaseURL(), launch);
    std::string session = kernel.startSession(startParams());
    model_.Enqueue(execThatRuns("call_a", "for (;;) {}"));
    model_.Enqueue(waitOn("call_w", "cell_1"));
    json started = kernel.call("turn/start", {{"sessionId", session}, {"text", "run it"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    ASSERT_FALSE(kernel.k.Await([](const json& f) {
      return f.value("method", "") == "item/started" && f["params"]["item"].value("toolName", "") == "wait";
    }).is_null());
    std::vector<pid_t> workers = testing::ChildrenNamed(kernel.k.pid, testing::kWorkerName);
    ASSERT_FALSE(workers.empty());
    for (pid_t w : workers) {
      std::string proc = "/proc/" + std::to_string(w);
      std::ifstream envFile(proc + "/environ");
      std::string env((std::istreambuf_iterator<char>(envFile)), std::istreambuf_iterator<char>());
      for (const std::string& entry : str::Split(env, std::string(1, '\0'))) {
        if (entry.empty()) continue;
        EXPECT_TRUE(str::HasPrefix(entry, "JSC_") || str::Contains(entry.substr(0, entry.find('=')), "SAN_OPTIONS"))
            << "worker environment: " << entry;
      }
      for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        EXPECT_FALSE(str::HasPrefix(target, "socket:")) << fd.path() << " -> " << target;
        EXPECT_FALSE(str::HasPrefix(target, root)) << fd.path() << " -> " << target;
      }
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd", ec).string(), "/");
    }
    kill(kernel.k.pid, SIGKILL);
    waitpid(kernel.k.pid, nullptr, 0);
    kernel.k.pid = -1;
    for (pid_t w : workers) {
      EXPECT_TRUE(testing::GoneWithin(w, std::chrono::milliseconds(kStopBound))) << "worker " << w << " outlived the kernel";
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvel::server
