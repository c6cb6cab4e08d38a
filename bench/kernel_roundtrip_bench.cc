// The round trip of "initialize": MobileSend to the frame at the host
// callback. Reports p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "norvel/mobile.h"

namespace {

std::mutex gMu;
std::condition_variable gCv;
// Counts frames without looking at their content, so the benchmark relies on each request
// producing one frame and nothing else arriving.
int gFrames = 0;

void onFrame(char*) {
  std::lock_guard<std::mutex> g(gMu);
  gFrames++;
  gCv.notify_all();
}

void BM_InitializeRoundTrip(benchmark::State& st) {
  auto root = std::filesystem::temp_directory_path() / ("norvel-bench-" + std::to_string(::getpid()));
  std::string data = (root / "data").string(), cache = (root / "cache").string();
  if (char* e = MobileStart(data.data(), cache.data(), const_cast<char*>("bench"), onFrame)) {
    st.SkipWithError(e);
    std::free(e);
    return;
  }
  std::string frame = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}";
  std::vector<double> us;
  for (auto _ : st) {
    int want;
    {
      std::lock_guard<std::mutex> g(gMu);
      // The target is fixed before sending. If the answer arrives before the wait begins, the
      // predicate already holds and the wait returns at once.
      want = gFrames + 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (char* e = MobileSend(frame.data())) std::free(e);
    std::unique_lock<std::mutex> lk(gMu);
    gCv.wait(lk, [&] { return gFrames >= want; });
    // Unlike a time stamped in the callback, this includes waking the waiting thread.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // The kernel is stopped before its data directory is deleted.
  MobileStop();
  std::filesystem::remove_all(root);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    st.counters["p50_us"] = us[us.size() / 2];
    // With 20,000 samples this is index 19,800; the index stays in range for any non-empty list.
    st.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

BENCHMARK(BM_InitializeRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
