// libcurl is opened by the HTTP client's first request rather than at start
// (it brings two dozen libraries most runs never use); a request that finds
// it missing fails with an error that names it. What tests see of that.
#pragma once

#include <functional>
#include <string>

namespace norvel::http {

bool TransportLoaded();

// Tests only. library replaces libcurl's path when not empty; entered runs in
// every request that finds libcurl not loaded yet, before it waits; loading
// runs in the one request that opens it, before it does.
struct TransportHooks {
  std::string library;
  std::function<void()> entered;
  std::function<void()> loading;
};
void SetTransportHooksForTesting(TransportHooks hooks);
// How many times libcurl was opened successfully.
int TransportLoads();

}  // namespace norvel::http
