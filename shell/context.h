// The generated application context, built once at start-up on a thread of
// its own with an 8 MiB stack.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "assets.h"
#include "config.h"

namespace norvel::shell {

struct GeneratedContext {
  std::string productName;
  std::string version;
  std::string identifier;
  std::string packageName;
  WindowConfig window;
  std::string contentSecurityPolicy;
  std::vector<Permission> devicePermissions;
  std::vector<std::string> grants;
  Origins origins;
  const AssetDescriptor* assets = nullptr;
};

using ContextBuilder = GeneratedContext (*)(const AssetDescriptor&, const Origins&);

// The generated-context builder; it fails only by throwing.
GeneratedContext BuildContext(const AssetDescriptor& assets, const Origins& origins);

inline constexpr size_t kContextStack = 8u << 20;

enum class ContextOutcome { Built, ThreadRefused, BuilderFailed };

// Runs the builder on a new thread with the given stack and waits for it.
ContextOutcome BuildContextOnThread(const AssetDescriptor& assets, const Origins& origins,
                                    ContextBuilder builder, size_t stackSize,
                                    GeneratedContext* out);

// Start-up's use of it: the process ends with "unable to create thread with
// 8MiB stack" when the thread cannot be created, and with status 101 after
// one line on standard error when the builder fails.
GeneratedContext GenerateContext(const AssetDescriptor& assets, const Origins& origins,
                                 ContextBuilder builder = BuildContext,
                                 size_t stackSize = kContextStack);

}  // namespace norvel::shell
