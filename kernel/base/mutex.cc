/*
 * Keeps a per-thread list of the ranked locks held and reports a new one that does not rank above
 * each of them. Mutex::lock calls Acquire before it blocks, so a wrong order is reported even
 * where the threads would then deadlock.
 */
#include "base/mutex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace norvel::lockorder {

namespace {

struct Held {
  int rank;
  const char* name;
};

thread_local std::vector<Held> tHeld;

std::mutex& handlerMu() {
  static std::mutex mu;
  return mu;
}
Handler& handler() {
  static Handler h;
  return h;
}

void report(const std::string& what) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(handlerMu());
    // Copied so that the handler runs without this mutex held and may call SetHandler itself.
    h = handler();
  }
  if (h) {
    h(what);
    return;
  }
  std::fprintf(stderr, "lock order violation: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void SetHandler(Handler h) {
  std::lock_guard<std::mutex> g(handlerMu());
  handler() = std::move(h);
}

void Acquire(int rank, const char* name) {
  for (const Held& h : tHeld) {
    if (h.rank >= rank) {
      report(std::string(name) + " taken while holding " + h.name);
      break;
    }
  }
  tHeld.push_back({rank, name});
}

void AcquireUnchecked(int rank, const char* name) { tHeld.push_back({rank, name}); }

void Release(int rank, const char* name) {
  // Searches from the newest entry, as locks may be released in any order.
  for (auto it = tHeld.rbegin(); it != tHeld.rend(); ++it) {
    if (it->rank == rank && it->name == name) {
      tHeld.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace norvel::lockorder
