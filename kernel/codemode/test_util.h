// Fake tools for the code-mode tests: each records its calls and how many
// calls ran at the same time.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codemode/runtime.h"

namespace norvel::codemode {

struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int maxActive = 0;
  bool writeOverlapped = false;
  int writesActive = 0;
  std::vector<std::string> args;

  void enter(bool write) {
    std::lock_guard<std::mutex> g(mu);
    active++;
    maxActive = std::max(maxActive, active);
    if (write) {
      if (active > 1) writeOverlapped = true;
      writesActive++;
    } else if (writesActive > 0) {
      writeOverlapped = true;
    }
    cv.notify_all();
  }
  void leave(bool write) {
    std::lock_guard<std::mutex> g(mu);
    active--;
    if (write) writesActive--;
    cv.notify_all();
  }
  // Waits (at most 20 s) until n calls have run at once.
  bool waitActive(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return maxActive >= n; });
  }
  std::vector<std::string> Args() {
    std::lock_guard<std::mutex> g(mu);
    return args;
  }
};

using ToolBody = std::function<tools::ToolOutput(const Context&, std::string_view)>;

inline Tool FakeTool(std::string name, bool read, Probe* probe, ToolBody body) {
  Tool t;
  t.Name = name;
  t.Ident = name;
  t.ParallelSafe = read;
  t.Description = "fake " + name;
  t.Schema = "{\"type\":\"object\"}";
  t.Call = [probe, read, body](const Context& ctx, std::string_view args) -> tools::ToolOutput {
    if (probe) {
      {
        std::lock_guard<std::mutex> g(probe->mu);
        probe->args.emplace_back(args);
      }
      probe->enter(!read);
    }
    tools::ToolOutput out = body ? body(ctx, args) : tools::ToolOutput("ok");
    if (probe) probe->leave(!read);
    return out;
  };
  return t;
}

// A budget only the tests of the budget reach: a run stopped early prints
// and keeps less than the test expects.
inline Limits TestLimits() {
  Limits l;
  l.Budget = std::chrono::seconds(60);
  return l;
}

// A budget the tests of the budget run into. Some scripts that never end
// grow their memory without end too: the memory they may grow by is far
// past what a second of script reaches on any machine, so that the budget
// always comes first. The memory stop has tests of its own.
inline Limits ShortBudget() {
  Limits l;
  l.Budget = std::chrono::seconds(1);
  l.MaxMemoryGrowth = size_t(8) << 30;
  return l;
}

// CPU time of the children this process has reaped; a run reaps its worker
// before it returns.
inline Duration ReapedCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Threads that keep every core busy, perCore of them for each, while they
// live: a machine with more to run than it has cores.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned perCore) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency()) * perCore;
    for (unsigned i = 0; i < n; i++) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace norvel::codemode
