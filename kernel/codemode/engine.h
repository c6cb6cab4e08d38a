// The script engine's library, opened on first use rather than at start:
// most sessions never run a script, and the library with its dependencies
// costs start-up time, memory and some sixty mappings.
#pragma once

#include <functional>

#include "base/error.h"

namespace norvel::codemode {

// Opens the library once per process; later calls return at once, and
// callers that arrive during the first load wait for it. A failure (the
// library missing or incomplete) is returned to each of its callers and the
// next call tries again.
Error LoadEngine();
bool EngineLoaded();

// Test seams. library replaces the library's path when not empty; entered
// runs in every call that finds the engine not loaded yet, before it waits;
// loading runs in the one call that opens the library, before it does.
struct EngineHooks {
  std::string library;
  std::function<void()> entered;
  std::function<void()> loading;
};
void SetEngineHooks(EngineHooks hooks);
// How many times the library was opened successfully.
int EngineLoads();

}  // namespace norvel::codemode
