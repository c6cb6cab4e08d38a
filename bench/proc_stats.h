// Figures the channel benchmarks read: latency percentiles and a process's
// memory and threads.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace norvel::bench
