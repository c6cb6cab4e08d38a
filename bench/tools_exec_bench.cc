// Shell commands: run_command of `true` against spawning `sh -c true`
// directly, and a command in a persistent shell against a one-off command,
// each pair measured as a ratio within one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tools/env.h"
#include "tools/exec.h"
#include "tools/fsutil.h"
#include "tools/shell_pool.h"

// Times two pairs of ways to run a shell command, both sides of a pair back to back in every
// iteration, so that changes in machine load reach them about equally and the ratio stays
// comparable between runs. Each benchmark builds its own BenchEnv, adds up steady-clock time per
// side, and hands the sums to pairCounters after the loop. The framework's own time column covers
// both sides together; the split is only in the counters.
extern char** environ;

namespace {

using namespace norvel;
using BenchClock = std::chrono::steady_clock;

struct BenchEnv {
  std::string dir;
  tools::Env env;
  BenchEnv() {
    // mkdtemp replaces the X characters in this buffer, so dir must hold the template first and is
    // copied into env only afterwards.
    dir = "/tmp/norvel-exec-bench-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    env.Workspace = dir;
    env.Home = dir;
    env.Policy = "bypass";
    env.Shells = std::make_shared<tools::ShellPool>();
  }
  ~BenchEnv() {
    // The shells go before their workspace does. rmdir removes only an empty directory, so a
    // benchmarked command that leaves files behind would keep it on disk.
    env.Shells->Close();
    ::rmdir(dir.c_str());
  }
};

bool spawnTrue() {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid;
  // posix_spawn returns an error number instead of setting errno, so any nonzero value means no
  // child to wait for.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Waiting puts the child's whole life into the measured time and reaps it, so 300 iterations
  // leave no zombies.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Per-command milliseconds of both sides and their ratio.
void pairCounters(benchmark::State& state, const char* ours, double oursSeconds,
                  const char* theirs, double theirsSeconds) {
  double n = static_cast<double>(state.iterations());
  // Total seconds to milliseconds per command: 0.6 s over 300 iterations gives 0.6 / 300 * 1e3 = 2
  // ms.
  state.counters[ours] = oursSeconds / n * 1e3;
  state.counters[theirs] = theirsSeconds / n * 1e3;
  // Below 1 means our side was faster; 0 means the other side has no recorded time.
  state.counters["ratio"] = theirsSeconds > 0 ? oursSeconds / theirsSeconds : 0;
}

void BM_RunCommandVsDirectSpawn(benchmark::State& state) {
  BenchEnv b;
  double ours = 0, direct = 0;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    tools::ToolOutput r = tools::runCommand(Context::Background(), R"({"command":"true"})", b.env);
    auto t1 = BenchClock::now();
    bool ok = spawnTrue();
    auto t2 = BenchClock::now();
    // Checked after the last clock reading, so the check is not timed and a failed pair adds to
    // neither sum.
    if (r.error || !ok) {
      state.SkipWithError("command failed");
      break;
    }
    ours += seconds(t1 - t0);
    direct += seconds(t2 - t1);
  }
  pairCounters(state, "run_command_ms", ours, "spawn_ms", direct);
}
BENCHMARK(BM_RunCommandVsDirectSpawn)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_PersistentVsOneOff(benchmark::State& state) {
  BenchEnv b;
  // Opens the shell before the loop, so its start-up is not timed; the loop reuses it through
  // first.id.
  tools::ShellPool::Ran first =
      b.env.Shells->Run(Context::Background(), "new", "true", b.env, Seconds(10));
  if (first.err) {
    state.SkipWithError(first.err.Message().c_str());
    return;
  }
  double persistent = 0, oneOff = 0;
  for (auto _ : state) {
    auto t0 = BenchClock::now();
    tools::ShellPool::Ran r =
        b.env.Shells->Run(Context::Background(), first.id, "true", b.env, Seconds(10));
    auto t1 = BenchClock::now();
    tools::ToolOutput once =
        tools::runCommand(Context::Background(), R"({"command":"true"})", b.env);
    auto t2 = BenchClock::now();
    if (r.err || once.error) {
      state.SkipWithError("command failed");
      break;
    }
    persistent += seconds(t1 - t0);
    oneOff += seconds(t2 - t1);
  }
  pairCounters(state, "persistent_ms", persistent, "one_off_ms", oneOff);
}
BENCHMARK(BM_PersistentVsOneOff)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
