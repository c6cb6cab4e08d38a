// Code mode: a cell that returns at once from start to observation against
// one direct recorded call, 200 tool calls through the bridge against 200
// direct ones, the exec description of 10,000 tools, how far a busy loop and
// a loop through await overshoot their budget, and preparing a script.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/test_support.h"
#include "codemode/catalog.h"
#include "codemode/instrument.h"
#include "codemode/runtime.h"
#include "tools/file_tools.h"

namespace {

using namespace norvel;
using BenchClock = std::chrono::steady_clock;

struct Fixture {
  sqlite::TempDir dir;
  std::shared_ptr<agent::Session> session;
  tools::Env env;
  tools::Tool clock;  // current_time, called directly
  tools::Tool exec;

  Fixture() {
    protocol::SessionStartParams p;
    p.Model.BaseURL = "http://127.0.0.1:9/v1";
    p.Model.Model = "bench";
    p.Workdir = dir.path();
    p.EnabledBuiltins = {"current_time"};
    p.CodeMode = true;
    auto s = agent::Session::New(Context::Background(), "s_bench", p, agent::StaticKey("k"),
                                 {agent::WithScratchRoot(dir.path())});
    if (!s.ok()) std::abort();
    session = *s;
    env.Workspace = dir.path();
    env.Policy = "bypass";
    tools::Registry builtins;
    if (tools::RegisterFileTools(builtins)) std::abort();
    clock = builtins.Get("current_time").first;
    exec = agent::SessionTestPeer::Registry(*session).Get("exec").first;
  }
  ~Fixture() { session->Close(); }

  std::string runExec(const std::string& code) {
    std::string args = "{\"title\":\"b\",\"code\":" + json::Quote(code) + "}";
    tools::ToolOutput out = exec.Handler(Context::Background(), args, env);
    if (out.error) std::abort();
    return out.text;
  }
  void direct() {
    auto rec = session->executeRecorded(
        Context::Background(), "", "current_time", "{}", env, nullptr, "",
        [&](const Context& c) { return session->invokeToolHandler(c, clock, "{}", env); });
    if (rec.err) std::abort();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Start to observation of `return 1`, and one direct recorded call.
void BM_CellReturnOne(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> cell, direct;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    benchmark::DoNotOptimize(f.runExec("return 1"));
    cell.push_back(ms(BenchClock::now() - t0));
    t0 = BenchClock::now();
    f.direct();
    direct.push_back(ms(BenchClock::now() - t0));
  }
  state.counters["cell_p50_ms"] = percentile(cell, 0.5);
  state.counters["cell_p99_ms"] = percentile(cell, 0.99);
  state.counters["direct_p50_ms"] = percentile(direct, 0.5);
  state.counters["direct_p99_ms"] = percentile(direct, 0.99);
}
BENCHMARK(BM_CellReturnOne)->Iterations(300)->Unit(benchmark::kMillisecond);

// 200 calls of current_time from one script against 200 direct ones.
void BM_BridgedCalls(benchmark::State& state) {
  Fixture& f = fixture();
  BenchClock::duration bridged{}, direct{}, empty{};
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    benchmark::DoNotOptimize(f.runExec("return 'ok'"));
    empty += BenchClock::now() - t0;
    t0 = BenchClock::now();
    benchmark::DoNotOptimize(
        f.runExec("for (let i = 0; i < 200; i++) await tools.current_time({}); return 'ok'"));
    bridged += BenchClock::now() - t0;
    t0 = BenchClock::now();
    for (int i = 0; i < 200; i++) f.direct();
    direct += BenchClock::now() - t0;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bridged_ms"] = ms(bridged) / n;
  state.counters["direct_ms"] = ms(direct) / n;
  state.counters["ratio"] = ms(bridged) / std::max(ms(direct), 1e-9);
  // Without the cell's own start (a fresh interpreter).
  state.counters["calls_only_ratio"] = (ms(bridged) - ms(empty)) / std::max(ms(direct), 1e-9);
}
BENCHMARK(BM_BridgedCalls)->Iterations(20)->Unit(benchmark::kMillisecond);

// The same 200 awaits on a bare runtime whose tool does nothing: the
// interpreter's share of a bridged call.
void BM_RuntimeCalls(benchmark::State& state) {
  auto rt = std::make_shared<codemode::Runtime>();
  codemode::Tool t;
  t.Name = t.Ident = "noop";
  t.ParallelSafe = true;
  t.Call = [](const Context&, std::string_view) { return tools::ToolOutput("x"); };
  rt->UpdateTools({t});
  for (auto _ : state) {
    auto out = rt->Run(Context::Background(),
                       "for (let i = 0; i < 200; i++) await tools.noop({}); return 'ok'");
    if (out.error) std::abort();
  }
}
BENCHMARK(BM_RuntimeCalls)->Unit(benchmark::kMillisecond);

void BM_Description10000(benchmark::State& state) {
  std::vector<codemode::Tool> catalog;
  for (int i = 0; i < 10000; i++) {
    codemode::Tool t;
    t.Name = "mcp__server__tool_" + std::to_string(i);
    t.Description = "Does thing number " + std::to_string(i) + " with the given options.\nMore.";
    t.Schema =
        R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"},"mode":{"enum":["a","b","c"]}},"required":["query"]})";
    catalog.push_back(std::move(t));
  }
  catalog = codemode::AssignIdentifiers(catalog);
  for (auto _ : state) benchmark::DoNotOptimize(codemode::Description(catalog));
}
BENCHMARK(BM_Description10000)->Unit(benchmark::kMillisecond);

// How long a busy loop (0) and a loop through await (1) run past a 1 s
// budget before they are stopped.
void BM_BudgetOvershoot(benchmark::State& state) {
  codemode::Limits l;
  l.Budget = std::chrono::seconds(1);
  auto rt = std::make_shared<codemode::Runtime>(l);
  const char* code = state.range(0) == 0 ? "for (;;) {}" : "for (;;) await null";
  std::vector<double> over;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    auto out = rt->Run(Context::Background(), code);
    if (!out.error) std::abort();
    over.push_back(ms(BenchClock::now() - t0) - 1000);
  }
  state.counters["overshoot_p50_ms"] = percentile(over, 0.5);
  state.counters["overshoot_max_ms"] = percentile(over, 1.0);
}
BENCHMARK(BM_BudgetOvershoot)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// Preparing a script with its stop checks: a typical 2 KB script and one of
// nearly 1 MiB (the largest a run takes).
void BM_PrepareScript(benchmark::State& state) {
  std::string unit =
      "{\n  const rows = await tools.query({sql: 'select * from t'});\n"
      "  for (const r of rows) { if (r.n > 2) text(r.name + '=' + r.n) }\n"
      "  const sum = rows.map(r => r.n).reduce((a, b) => a + b, 0);\n}\n";
  std::string body;
  while (body.size() + unit.size() < static_cast<size_t>(state.range(0))) body += unit;
  std::string code = "(async () => {\n" + body + "\n})()";
  for (auto _ : state) {
    auto out = codemode::Instrument(code, "$stop0");
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["script_bytes"] = static_cast<double>(code.size());
}
BENCHMARK(BM_PrepareScript)->Arg(2 << 10)->Arg(1000 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
