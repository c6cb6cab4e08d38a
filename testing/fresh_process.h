// For tests of what a process loads: a body run in a process started afresh
// (no earlier test has opened anything there), and a look at its mappings.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace norvel::testing {

// Whether this process maps a file whose path contains name.
inline bool Maps(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Runs body in a process of its own, started afresh: it passes when body
// returns an empty text, and fails with body's text otherwise.
inline void InFreshProcess(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Holds a library's first load until n callers are inside it, for the
// loaders' entered and loading hooks: every caller then finds the library
// not loaded yet, and the load has to serve them all.
class LoadGate {
 public:
  explicit LoadGate(int n) : n_(n) {}
  std::function<void()> Entered() {
    return [this] {
      std::lock_guard<std::mutex> g(mu_);
      entered_++;
      cv_.notify_all();
    };
  }
  std::function<void()> Loading() {
    return [this] {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return entered_ >= n_; });
    };
  }
  int entered() {
    std::lock_guard<std::mutex> g(mu_);
    return entered_;
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
};

}  // namespace norvel::testing
