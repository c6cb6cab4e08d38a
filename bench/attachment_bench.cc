// Saving a 20 MiB binary attachment as email_attachment does (the bytes in
// memory written into the workspace through Env::saveFile: a synced
// temporary file renamed into place) against cp of the same bytes from a
// file, measured in one run on the same disk. cp does not sync; "cp + sync"
// adds coreutils' sync of the copied file, the durability the save gives.
// The ratio counters are the save's time divided by cp's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/env.h"
#include "tools/fsutil.h"

extern char** environ;

namespace {

using namespace norvel;
using Clock = std::chrono::steady_clock;

// A fresh directory on the disk the build lives on (not a tmpfs), so that
// syncing costs what it costs in a workspace.
std::string diskDir() {
  std::string t = std::filesystem::current_path().string() + "/norvel-attach-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SaveAttachmentVsCp(benchmark::State& state) {
  std::string dir = diskDir();
  std::string data(20u << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string src = dir + "/source.bin";
  std::ofstream(src, std::ios::binary) << data;
  tools::Env env;
  env.Workspace = dir;
  (void)tools::fs::MkdirAll(dir + "/work", 0755);
  double save = 0, cp = 0, cpSync = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Error e = env.saveFile(Context::Background(), dir + "/work/saved.bin", data);
    auto t1 = Clock::now();
    int rc = run({"cp", src, dir + "/work/copied.bin"});
    auto t2 = Clock::now();
    int rcSync = run({"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", src, dir + "/work/synced.bin"});
    auto t3 = Clock::now();
    if (e || rc != 0 || rcSync != 0) {
      state.SkipWithError("a save or a copy failed");
      break;
    }
    save += std::chrono::duration<double>(t1 - t0).count();
    cp += std::chrono::duration<double>(t2 - t1).count();
    cpSync += std::chrono::duration<double>(t3 - t2).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save / n * 1e3;
  state.counters["cp_ms"] = cp / n * 1e3;
  state.counters["cp_sync_ms"] = cpSync / n * 1e3;
  state.counters["ratio_cp"] = cp > 0 ? save / cp : 0;
  state.counters["ratio_cp_sync"] = cpSync > 0 ? save / cpSync : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveAttachmentVsCp)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
