// Code mode: a cell that returns at once from start to observation against
// one direct recorded call, a one-line script from its start to its first
// output, 200 tool calls through the bridge against 200 direct ones, 1,000
// tool calls of one script, the exec description of 10,000 tools, how far a
// busy loop and a loop through await overshoot their budget, what 3,000
// timer waits of 1 ms cost the worker in CPU, and what a session with code
// mode adds to the kernel's memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "agent/test_support.h"
#include "codemode/catalog.h"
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

// Milliseconds of CPU time of the children this process has reaped.
double reapedCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Resident memory a session with code mode adds to the kernel's process
// once its first cell has run, and what the process maps of the engine.
void BM_CodeModeSessionMemory(benchmark::State& state) {
  for (auto _ : state) {
    double before = static_cast<double>(codemode::ResidentBytes());
    Fixture& f = fixture();
    benchmark::DoNotOptimize(f.runExec("return 1"));
    double after = static_cast<double>(codemode::ResidentBytes());
    state.counters["rss_growth_mib"] = (after - before) / (1 << 20);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool engine = false;
    while (std::getline(maps, line)) engine |= line.find("libjavascriptcoregtk") != std::string::npos;
    state.counters["engine_mapped"] = engine ? 1 : 0;
    // The script workers beside it, once the one started ahead is there.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double workers = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string text;
      std::getline(stat, text);
      size_t close = text.rfind(')');
      if (text.find("(norvel-code-wor)") == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state_, ppid;
      rest >> state_ >> ppid;
      if (ppid != std::to_string(getpid())) continue;
      std::ifstream status(e.path() / "status");
      for (std::string l; std::getline(status, l);) {
        if (l.rfind("VmRSS:", 0) == 0) workers += std::stod(l.substr(6)) / 1024;
      }
    }
    state.counters["worker_rss_mib"] = workers;
  }
}
BENCHMARK(BM_CodeModeSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// A one-line script from the start of its run to its first output: back
// to back (0), and with a pause between runs as a model's turn gives (1).
void BM_FirstOutput(benchmark::State& state) {
  auto rt = std::make_shared<codemode::Runtime>();
  std::vector<double> first;
  BenchClock::time_point t0, t1;
  codemode::Hooks hooks;
  hooks.Output = [&](const codemode::OutputItem&) {
    if (t1 == BenchClock::time_point()) t1 = BenchClock::now();
    return Error();
  };
  Context ctx = codemode::WithHooks(Context::Background(), hooks);
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      state.ResumeTiming();
    }
    t1 = BenchClock::time_point();
    t0 = BenchClock::now();
    auto out = rt->Run(ctx, "text('hi')");
    if (out.error || t1 == BenchClock::time_point()) std::abort();
    first.push_back(ms(t1 - t0));
  }
  state.counters["first_output_p50_ms"] = percentile(first, 0.5);
  state.counters["first_output_p99_ms"] = percentile(first, 0.99);
}
BENCHMARK(BM_FirstOutput)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond);

// 1,000 calls of a tool that does nothing from one script: one after
// another (0) and all at once (1).
void BM_ThousandCalls(benchmark::State& state) {
  codemode::Limits l;
  l.MaxCalls = 1000;
  auto rt = std::make_shared<codemode::Runtime>(l);
  codemode::Tool t;
  t.Name = t.Ident = "noop";
  t.ParallelSafe = true;
  t.Call = [](const Context&, std::string_view) { return tools::ToolOutput("x"); };
  rt->UpdateTools({t});
  const char* code = state.range(0) == 0
                         ? "for (let i = 0; i < 1000; i++) await tools.noop({}); return 'ok'"
                         : "await Promise.all(Array.from({length: 1000}, () => tools.noop({}))); return 'ok'";
  double workerCPU = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu0 = reapedCPU();
    state.ResumeTiming();
    auto out = rt->Run(Context::Background(), code);
    if (out.error) std::abort();
    workerCPU += reapedCPU() - cpu0;
  }
  // The CPU time of the processes a run started and reaped (its worker).
  state.counters["worker_cpu_ms"] = workerCPU / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThousandCalls)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);


// 200 calls of current_time from one script against 200 direct ones.
void BM_BridgedCalls(benchmark::State& state) {
  Fixture& f = fixture();
  BenchClock::duration bridged{}, direct{}, empty{};
  // A pause before each cell, as a model's turn gives, so that neither
  // waits for its interpreter to start.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  for (auto _ : state) {
    pause();
    auto t0 = BenchClock::now();
    benchmark::DoNotOptimize(f.runExec("return 'ok'"));
    empty += BenchClock::now() - t0;
    pause();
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

// 3,000 waits of 1 ms: the wall time they take and the worker's CPU (with
// its start), which waiting should hardly add to.
void BM_TimerWaits(benchmark::State& state) {
  auto rt = std::make_shared<codemode::Runtime>(codemode::Limits{});
  auto childCPU = [] {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
           ru.ru_stime.tv_usec / 1e3;
  };
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    double c0 = childCPU();
    auto t0 = BenchClock::now();
    auto out = rt->Run(Context::Background(),
                       "for (let i = 0; i < 3000; i++) await new Promise(r => setTimeout(r, 1))");
    if (out.error) std::abort();
    wall.push_back(ms(BenchClock::now() - t0));
    cpu.push_back(childCPU() - c0);
  }
  state.counters["wall_p50_ms"] = percentile(wall, 0.5);
  state.counters["worker_cpu_p50_ms"] = percentile(cpu, 0.5);
}
BENCHMARK(BM_TimerWaits)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
