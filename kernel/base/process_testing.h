// Test support for code that starts child processes.
#pragma once

#include <chrono>
#include <thread>

#include "base/process.h"

namespace norvel::proc {

// Waits (generously, for loaded machines) until no live process of this
// session is left in group pgid.
inline bool GroupGoneWithin(pid_t pgid, Duration limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!GroupAlive(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace norvel::proc
