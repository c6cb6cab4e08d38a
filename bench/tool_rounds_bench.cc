// One model answer of many tool calls, as a host sees it: `norvel-kernel` as
// a child process on stdio against the loopback fake model service.
//   - Rounds/Reads/N and Rounds/Unknown/N: an answer of N read_file calls,
//     or N calls of a tool that does not exist: the kernel's peak threads,
//     its CPU and the wall time from "turn/start" to "turn/completed";
//   - Rounds/InterruptReads/N: a command that sleeps, then N reads behind
//     it; "turn/interrupt" once the command started: the time to
//     "turn/completed" and the calls started after the interrupt;
//   - Rounds/InterruptUnknown/N: N calls of an unknown tool, interrupted
//     after the 100th has finished: the same figures.
// NORVEL_BENCH_KERNEL names another norvel-kernel (a build from before a
// change, say), to compare the two in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/fake_model.h"
#include "testing/kernel_process.h"
#include "testing/processes.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using norvel::server::KernelLaunch;
using norvel::server::KernelProcess;

double cpuSeconds(pid_t pid) {
  return std::chrono::duration<double>(norvel::testing::ReadStat(pid).cpu).count();
}

enum class Kind { Reads, Unknown, InterruptReads, InterruptUnknown };

void run(benchmark::State& st, Kind kind) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::string root =
      fs::temp_directory_path() / ("norvel-rounds-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root + "/work");
  std::ofstream(root + "/work/f.txt") << "the file\n";
  KernelLaunch launch;
  if (const char* other = std::getenv("NORVEL_BENCH_KERNEL")) launch.program = other;
  norvel::fake::ModelServer model;
  model.Start();
  for (auto _ : st) {
    fs::remove_all(root + "/data");
    fs::remove_all(root + "/cache");
    KernelProcess k(root + "/data", root + "/cache", root + "/stderr", {}, launch);
    int64_t provider = k.AddProvider(model.BaseURL());
    json params = {{"model", {{"providerId", provider}, {"model", "fake-model"}, {"baseUrl", ""}}},
                   {"workdir", root + "/work"},
                   {"approvalPolicy", "bypass"},
                   {"enabledBuiltins", {"read_file", "run_command"}}};
    k.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/start"}, {"params", params}});
    std::string session = k.Reply(2)["result"].value("sessionId", "");
    std::vector<std::string> pieces;
    size_t total = kind == Kind::InterruptReads ? n + 1 : n;
    for (size_t i = 0; i < total; i++) {
      bool unknown = kind == Kind::Unknown || kind == Kind::InterruptUnknown;
      std::string name = kind == Kind::InterruptReads && i == 0 ? "run_command"
                         : unknown                              ? "no_such_tool"
                                                                : "read_file";
      json args = name == "run_command" ? json{{"command", "sleep 600"}} : json{{"path", "f.txt"}};
      pieces.push_back(norvel::fake::chat::ToolCallChunk(
          static_cast<int>(i), "call_" + std::to_string(i), name, args.dump()));
    }
    pieces.push_back(norvel::fake::chat::FinishChunk("tool_calls"));
    model.Enqueue(norvel::fake::chat::Stream(std::move(pieces)));
    model.Enqueue(norvel::fake::chat::Text({"done"}));
    double cpu0 = cpuSeconds(k.pid);
    norvel::testing::ThreadPeak peak(k.pid);
    auto t0 = std::chrono::steady_clock::now();
    k.Send({{"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "turn/start"},
            {"params", {{"sessionId", session}, {"text", "go"}}}});
    std::string turn = k.Reply(3)["result"].value("turnId", "");
    auto isCompletion = [&](const json& f) {
      return f.value("method", "") == "turn/completed" && f["params"].value("turnId", "") == turn;
    };
    bool interrupt = kind == Kind::InterruptReads || kind == Kind::InterruptUnknown;
    size_t finished = 0, startedAfter = 0;
    if (interrupt) {
      k.Await([&](const json& f) {
        const json& item =
            f.contains("params") && f["params"].contains("item") ? f["params"]["item"] : json();
        if (!item.is_object() || item.value("kind", "") != "toolCall") return false;
        if (kind == Kind::InterruptReads) return f.value("method", "") == "item/started";
        return f.value("method", "") == "item/completed" && ++finished >= 100;
      });
      t0 = std::chrono::steady_clock::now();
      k.Send({{"jsonrpc", "2.0"},
              {"id", 4},
              {"method", "turn/interrupt"},
              {"params", {{"sessionId", session}, {"turnId", turn}}}});
    }
    k.Await([&](const json& f) {
      if (f.value("method", "") == "item/started" &&
          f["params"]["item"].value("kind", "") == "toolCall")
        startedAfter++;
      return isCompletion(f);
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters[interrupt ? "interrupt_to_completed_s" : "turn_s"] = secs;
    st.counters["peak_threads"] = peak.Stop();
    st.counters["kernel_cpu_s"] = cpuSeconds(k.pid) - cpu0;
    if (interrupt) st.counters["calls_started_after_interrupt"] = double(startedAfter);
    k.Kill();
  }
  model.Stop();
  fs::remove_all(root);
}

}  // namespace

BENCHMARK_CAPTURE(run, Reads, Kind::Reads)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run, Unknown, Kind::Unknown)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run, InterruptReads, Kind::InterruptReads)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(run, InterruptUnknown, Kind::InterruptUnknown)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
