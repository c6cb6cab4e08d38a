// Figures the channel benchmarks read: latency percentiles and a process's
// memory and threads.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norvel::fake {}

namespace norvel::bench {

// Sets "<name>_p50_ms" and "<name>_p99_ms" from samples in milliseconds.
inline void percentiles(benchmark::State& st, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  st.counters[std::string(name) + "_p50_ms"] = v[v.size() / 2];
  st.counters[std::string(name) + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A line of /proc/<pid>/status as a number ("VmRSS" in kB, "Threads").
inline double statusValue(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// RSS and threads per idle connection of the process pid: after first()
// brought up the base (the plugin enabled with one connection), against
// after add(i) for i = 1..n-1 and held() saw all n holding their polls or
// sockets; each read a second after the connections settle. False, with
// the state's error set, when a step fails.
inline bool idleConnections(benchmark::State& st, pid_t pid, int n, const std::function<bool()>& first,
                            const std::function<bool(int)>& add, const std::function<bool()>& held) {
  if (!first()) return st.SkipWithError("connect failed"), false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double rss0 = statusValue(pid, "VmRSS"), threads0 = statusValue(pid, "Threads");
  for (int i = 1; i < n; i++) {
    if (!add(i)) return st.SkipWithError("connect failed"), false;
  }
  if (!held()) return st.SkipWithError("connections not held"), false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double rss1 = statusValue(pid, "VmRSS"), threads1 = statusValue(pid, "Threads");
  st.counters["rss_kib_per_connection"] = (rss1 - rss0) / (n - 1);
  st.counters["threads_per_connection"] = (threads1 - threads0) / (n - 1);
  st.counters["rss_mib_total"] = rss1 / 1024;
  st.counters["threads_total"] = threads1;
  return true;
}

// The names every channel benchmark uses; each opens with
// `using namespace norvel::bench::names;`.
namespace names {
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fake = norvel::fake;
using norvel::bench::idleConnections;
using norvel::bench::percentiles;
using norvel::bench::statusValue;
}  // namespace names

}  // namespace norvel::bench
