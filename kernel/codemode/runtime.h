// The code-mode engine of one session: the catalog of tools that scripts
// reach through the global `tools`, the values scripts keep with store/load,
// and Run, which executes one script in a fresh interpreter of its own, in
// a worker process the kernel can always end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "codemode/worker_protocol.h"
#include "tools/env.h"
#include "tools/registry.h"

namespace norvel::codemode {

struct Limits {
  // Interpreter time one run may use (waiting for tools and timers is free).
  Duration Budget = std::chrono::seconds(30);
  // Tool calls one run may make.
  int64_t MaxCalls = 200;
  // Bytes of the run's own text shown, at most 24576.
  size_t MaxOutput = 32768;
  // Growth of the worker's address space that ends a run: a limit the
  // worker's system enforces, so no single allocation passes it.
  size_t MaxMemoryGrowth = size_t(512) << 20;
};

// A tool as scripts see it.
struct Tool {
  bool ParallelSafe = false;
  std::string Name;
  // The member of `tools` that reaches it (AssignIdentifiers).
  std::string Ident;
  std::string Description;
  // The argument object's JSON Schema; may be empty.
  std::string Schema;
  std::function<tools::ToolOutput(const Context&, std::string_view args)> Call;
};

// How a run reports to whoever started it; every field may be unset.
struct Hooks {
  std::function<Error(const OutputItem&)> Output;
  std::function<void()> Yield;
  std::function<Error(const std::string& key, const std::string& value)> Store;
  std::function<Result<std::optional<std::string>>(const std::string& key)> Load;
};
Context WithHooks(const Context& ctx, Hooks hooks);

using Catalog = std::vector<Tool>;

// A reader/writer gate whose waits end with a context: shared for tools that
// may overlap, exclusive for everything else, across all runs of a runtime.
class Gate {
 public:
  // False when ctx ended before the gate was taken.
  bool Lock(const Context& ctx, bool shared) EXCLUDES(mu_);
  void Unlock(bool shared) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int readers_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
  int writersWaiting_ GUARDED_BY(mu_) = 0;
};

class WorkerPool;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Has a worker started ahead, ready for the first run.
  explicit Runtime(Limits limits = Limits());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs one script to its end: (printed text as a preview, error).
  tools::ToolOutput Run(const Context& ctx, std::string_view code);

  void UpdateTools(std::vector<Tool> list) EXCLUDES(catalogMu);
  std::vector<Tool> Tools() const EXCLUDES(catalogMu);
  // ctx with the current catalog pinned (unchanged when one is pinned).
  Context snapshot(const Context& ctx) const;
  // The catalog pinned in ctx, else the current one.
  std::shared_ptr<const Catalog> toolsFor(const Context& ctx) const;

  // Replaces the stored values with a copy of other's.
  void CopyStateFrom(Runtime& other) EXCLUDES(storeMu);
  Error put(const std::string& key, std::string_view value) EXCLUDES(storeMu);
  // The stored value; none for a missing key.
  std::optional<std::string> get(const std::string& key) EXCLUDES(storeMu);

  // tool_search and tool_describe, bound to this runtime.
  std::vector<Tool> DiscoveryTools();

  const Limits& limits() const { return limits_; }
  Gate& gate() { return gate_; }

  // Keeps a long text and returns its output id; may be unset.
  tools::OutputSaver SaveOutput;

 private:
  Limits limits_;
  std::shared_ptr<WorkerPool> pool_;
  mutable SharedMutex catalogMu;
  std::shared_ptr<const Catalog> tools_ GUARDED_BY(catalogMu);
  Mutex storeMu;
  std::map<std::string, std::string> stored GUARDED_BY(storeMu);
  Gate gate_;
};

// Resident memory of this process in bytes (0 when unknown).
size_t ResidentBytes();

}  // namespace norvel::codemode
