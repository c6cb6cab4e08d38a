// Sub-agents and the goal, measured through a served server and the loopback
// fake model:
//   FirstRequest/0   "session/start" and "turn/start" of a plain session
//                    until its model gets the first request
//   FirstRequest/1   a sub-agent spawned through the hub (what spawn_agent
//                    calls) until its model gets the first request
//   MailToWaitingAgent  a message through the hub (what send_message calls)
//                    to a sub-agent blocked in wait_agent, until the wait's
//                    tool item completes; p50 and p99 in the counters (µs)
//   GoalTurn/0 and /1  a turn of 50 model rounds with no goal and with an
//                    active goal (charged, carried in every request)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/session.h"
#include "server/collab.h"
#include "server/test_host.h"
#include "testing/fake_model.h"

namespace norvel::server {
namespace {

using json = nlohmann::json;

fake::Reply toolCall(std::string_view id, std::string_view name, const json& args) {
  return fake::chat::ToolCall(id, name, args.dump());
}

fake::Reply text(std::string_view t) {
  return fake::chat::Stream({fake::chat::TextChunk(t), fake::chat::FinishChunk("stop"),
                             fake::chat::UsageChunk(20, 5, 25)});
}

json startParams(const fake::ModelServer& model, const std::string& workdir) {
  return {{"model", {{"baseUrl", model.BaseURL()}, {"model", "fake-model"}, {"apiProtocol", "chat-completions"}}},
          {"workdir", workdir},
          {"approvalPolicy", "bypass"},
          {"enabledBuiltins", {"read_file", "list_dir"}}};
}

std::string startSession(Harness& h, const fake::ModelServer& model) {
  std::filesystem::create_directories(h.dir + "/work");
  json r = h.Call("session/start", startParams(model, h.dir + "/work"));
  return r["result"].value("sessionId", "");
}

bool turnDone(Harness& h, const std::string& session) {
  json f = h.AwaitNotice("turn/completed", [&](const json& p) { return p["sessionId"] == session; });
  return !f.is_null();
}

void BM_FirstRequest(benchmark::State& state) {
  const bool spawned = state.range(0) != 0;
  fake::ModelServer model;
  model.Start();
  model.SetDefault(text("done"));
  {
    Harness h;
    std::string parent = startSession(h, model);
    int n = 0;
    for (auto _ : state) {
      n++;
      size_t before = model.RequestCount();
      if (spawned) {
        agent::SpawnRequest req;
        req.TaskName = "task_" + std::to_string(n);
        req.Message = "work";
        auto r = h.srv().collab().Spawn(Context::Background(), *h.srv().session(parent), req);
        if (!r.ok()) {
          state.SkipWithError(r.error().Message().c_str());
          break;
        }
      } else {
        std::string id = startSession(h, model);
        h.Call("turn/start", {{"sessionId", id}, {"text", "work"}});
      }
      if (!model.WaitForRequests(before + 1, Seconds(60))) {
        state.SkipWithError("no request");
        break;
      }
      state.PauseTiming();
      // The child's answer wakes the parent: both turns end before the next
      // spawn, so the tree never reaches its limit.
      bool ok = true;
      if (spawned) {
        ok = !h.AwaitNotice("turn/completed", [&](const json& p) { return p["sessionId"] != parent; }).is_null() &&
             turnDone(h, parent);
      } else {
        ok = !h.AwaitNotice("turn/completed").is_null();
      }
      h.Drain(0);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("turn did not end");
        break;
      }
    }
    state.SetLabel(spawned ? "spawned sub-agent" : "session/start + turn/start");
  }
  model.Stop();
}
BENCHMARK(BM_FirstRequest)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MailToWaitingAgent(benchmark::State& state) {
  fake::ModelServer model;
  model.Start();
  // Whatever it is told, the sub-agent waits again.
  model.SetDefault(toolCall("w", "wait_agent", {{"timeout_ms", 1800000}}));
  std::vector<double> micros;
  {
    Harness h;
    std::string parent = startSession(h, model);
    auto parentSession = h.srv().session(parent);
    agent::SpawnRequest req;
    req.TaskName = "waiter";
    req.Message = "wait";
    auto r = h.srv().collab().Spawn(Context::Background(), *parentSession, req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto waitStarted = [&] {
      return !h.AwaitNotice("item/started", [&](const json& p) {
                return p["sessionId"] != parent && p["item"].value("kind", "") == "toolCall";
              }).is_null();
    };
    if (!waitStarted()) {
      state.SkipWithError("the sub-agent never waited");
      return;
    }
    for (auto _ : state) {
      state.PauseTiming();
      // The item starts just before the wait blocks.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      h.Drain(0);
      state.ResumeTiming();
      auto t0 = std::chrono::steady_clock::now();
      if (Error e = h.srv().collab().Send(Context::Background(), *parentSession, "waiter", "ping", false)) {
        state.SkipWithError(e.Message().c_str());
        break;
      }
      json done = h.AwaitNotice("item/completed", [&](const json& p) {
        return p["sessionId"] != parent && p["item"].value("kind", "") == "toolCall";
      });
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      state.PauseTiming();
      bool ok = !done.is_null() && waitStarted();
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("the wait did not end");
        break;
      }
    }
    h.srv().collab().InterruptTree(parent);
  }
  model.Stop();
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_MailToWaitingAgent)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GoalTurn(benchmark::State& state) {
  const bool goal = state.range(0) != 0;
  constexpr int kRounds = 50;
  fake::ModelServer model;
  model.Start();
  {
    Harness h;
    std::string id = startSession(h, model);
    std::ofstream(h.dir + "/work/a.txt") << "a small file\n";
    for (auto _ : state) {
      state.PauseTiming();
      if (goal) {
        json set = h.Call("goal/set", {{"sessionId", id}, {"goal", {{"objective", "read"}, {"acceptance", "read"}}}});
        if (!set.contains("result")) {
          state.SkipWithError(set.dump().c_str());
          break;
        }
      }
      // The same rounds either way: with a goal the last tool round marks
      // it complete, or the turn would go on pursuing it.
      for (int i = 0; i < kRounds - 1; i++) {
        if (goal && i == kRounds - 2) {
          model.Enqueue(toolCall("g", "update_goal", {{"status", "complete"}, {"evidence", "read"}}));
        } else {
          model.Enqueue(toolCall("r" + std::to_string(i), "read_file", {{"path", "a.txt"}}));
        }
      }
      model.Enqueue(text("done"));
      size_t before = model.RequestCount();
      state.ResumeTiming();
      h.Call("turn/start", {{"sessionId", id}, {"text", "go"}});
      bool ok = turnDone(h, id);
      state.PauseTiming();
      h.Drain(0);
      ok = ok && model.RequestCount() == before + kRounds;
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("the turn did not take its rounds");
        break;
      }
    }
    state.SetLabel(goal ? "active goal" : "no goal");
  }
  model.Stop();
}
BENCHMARK(BM_GoalTurn)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norvel::server

BENCHMARK_MAIN();
