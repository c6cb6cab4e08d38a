// libcurl is opened by the HTTP client's first request rather than at start
// (it brings two dozen libraries most runs never use); a request that finds
// it missing fails with an error that names it. What tests see of that.
#pragma once

#include "base/lazy_library.h"

namespace norvel::http {

bool TransportLoaded();

// Tests only: LazyLibrary's seams, for libcurl (library replaces its path).
using TransportHooks = LazyLibrary::Hooks;
void SetTransportHooksForTesting(TransportHooks hooks);
// How many times libcurl was opened successfully.
int TransportLoads();

}  // namespace norvel::http
