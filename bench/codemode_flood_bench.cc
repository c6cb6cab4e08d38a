// What a script's flood of tool calls costs norvel-kernel, as a child
// process on stdio serving one code-mode session against an MCP server
// whose tool answers with as many bytes as asked:
//   - Flood/AtOnce, Flood/OneAfterAnother: 200 calls answering 8 MiB each,
//     all at once or one after another, and Flood/AtOnceSmall: 200 calls
//     at once answering 1 MiB each (which the script's worker holds out
//     for): the kernel's peak RSS, its peak
//     threads (sampled), the bytes it handed to write calls and sent to
//     storage over the turn, the data directory after it, the largest frame
//     of a call's item, the calls the MCP server got, whether the script
//     failed (its worker may run out of its memory holding results it has
//     dropped) and the turn's time;
//   - Flood/Writes/N: N calls one after another answering 31.5 KB each (kept
//     whole in the history), N = 50, 100, 200: bytes written per call;
//   - Flood/Search/N: N tool_search calls one after another, N = 50, 100,
//     200: bytes written per call.
// Every case runs on the build's norvel-kernel ("after") and, when
// NORVEL_BENCH_KERNEL names another one (a build from before a change),
// on that one too ("before"), so one run compares the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "testing/code_flood.h"
#include "testing/fake_model.h"

namespace {

using norvel::server::FloodKernel;
using norvel::server::FloodRun;

constexpr double kMiB = 1024.0 * 1024.0;

struct Kernel {
  std::string label;
  std::string program;  // empty: the build's
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> k = {{"after", ""}};
  if (const char* other = std::getenv("NORVEL_BENCH_KERNEL")) k.push_back({"before", other});
  return k;
}

// One turn of script on a fresh kernel; the figures go to the counters.
void flood(benchmark::State& st, const Kernel& which, const std::string& script, int calls,
           bool full) {
  norvel::fake::ModelServer model;
  model.Start();
  for (auto _ : st) {
    std::string root = norvel::bench::makeTempDir();
    {
      FloodKernel kernel(root, model, which.program);
      if (kernel.session.empty()) {
        st.SkipWithError("session not started");
        break;
      }
      const double stored0 = norvel::server::procValue(kernel.k.pid, "io", "write_bytes");
      auto t0 = std::chrono::steady_clock::now();
      FloodRun run = kernel.run(script);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!run.completed) st.SkipWithError("turn not completed");
      st.counters["written_mib"] = static_cast<double>(run.written) / kMiB;
      st.counters["written_kib_per_call"] = static_cast<double>(run.written) / 1024 / calls;
      if (full) {
        st.counters["peak_rss_mib"] = kernel.peakMiB();
        st.counters["peak_threads"] = run.peakThreads;
        st.counters["stored_mib"] =
            (norvel::server::procValue(kernel.k.pid, "io", "write_bytes") - stored0) / kMiB;
        st.counters["data_dir_mib"] =
            static_cast<double>(norvel::server::bytesUnder(root + "/data")) / kMiB;
        st.counters["largest_item_frame_kib"] = static_cast<double>(run.largestNested) / 1024;
        st.counters["turn_s"] = secs;
        st.counters["calls_made"] = static_cast<double>(kernel.callsReceived());
        st.counters["script_failed"] = run.execOK ? 0 : 1;
        if (!run.execOK) st.SetLabel(run.execTail.substr(run.execTail.rfind('\n') + 1));
      }
    }
    norvel::bench::removeTree(root);
  }
  model.Stop();
}

std::string searches(int n) {
  return "let n = 0; for (let i = 0; i < " + std::to_string(n) +
         "; i++) n += String(await tools.tool_search({query: 'big'})).length; return n + ' bytes';";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Kernel& k : kernels()) {
    struct Big {
      const char* name;
      size_t bytes;
      bool atOnce;
    };
    for (Big b : {Big{"AtOnce", 8 << 20, true}, Big{"OneAfterAnother", 8 << 20, false},
                  Big{"AtOnceSmall", 1 << 20, true}}) {
      benchmark::RegisterBenchmark(
          (std::string("Flood/") + b.name + "/" + k.label).c_str(),
          [k, b](benchmark::State& st) {
            flood(st, k, norvel::server::floodScript(200, b.bytes, b.atOnce), 200, true);
          })
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
    for (int n : {50, 100, 200}) {
      benchmark::RegisterBenchmark(("Flood/Writes/" + std::to_string(n) + "/" + k.label).c_str(),
                                   [k, n](benchmark::State& st) {
                                     flood(st, k, norvel::server::floodScript(n, 31500, false), n,
                                           false);
                                   })
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
    for (int n : {50, 100, 200}) {
      benchmark::RegisterBenchmark(
          ("Flood/Search/" + std::to_string(n) + "/" + k.label).c_str(),
          [k, n](benchmark::State& st) { flood(st, k, searches(n), n, false); })
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
