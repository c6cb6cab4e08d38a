// The script engine's library, opened on first use rather than at start:
// most sessions never run a script, and the library with its dependencies
// costs start-up time, memory and some sixty mappings.
#pragma once

#include "base/error.h"
#include "base/lazy_library.h"

namespace norvel::codemode {

// Opens the library once per process; later calls return at once, and
// callers that arrive during the first load wait for it. A failure (the
// library missing or incomplete) is returned to each of its callers and the
// next call tries again.
Error LoadEngine();
bool EngineLoaded();

// Test seams: LazyLibrary's, for the engine's library.
using EngineHooks = LazyLibrary::Hooks;
void SetEngineHooks(EngineHooks hooks);
// How many times the library was opened successfully.
int EngineLoads();

}  // namespace norvel::codemode
