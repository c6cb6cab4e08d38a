/*
 * Holds what script runs share: the tool catalog, the gate that tool calls pass, and a bounded
 * key-value store. A run pins the current catalog in its context through snapshot, and toolsFor
 * then finds that one even after UpdateTools has swapped in another. Hooks travel in the context
 * in the same way. The catalog and the store each have their own mutex. A Lock that returned true
 * must be paired with an Unlock given the same shared flag.
 */
#include "codemode/runtime.h"

#include <unistd.h>

#include <cstdio>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codemode/internal.h"
#include "codemode/worker.h"

namespace norvel::codemode {

namespace {

constexpr size_t kMaxStoreKey = 256;
constexpr size_t kMaxStoreValue = 1 << 20;
constexpr size_t kMaxStoreTotal = 8 << 20;
constexpr size_t kMaxStoreKeys = 256;

const ContextKey<Hooks> kHooksKey{"codemode.hooks"};
const ContextKey<std::shared_ptr<const Catalog>> kCatalogKey{"codemode.catalog"};

}  // namespace

Context WithHooks(const Context& ctx, Hooks hooks) {
  return WithValue(ctx, kHooksKey, std::move(hooks));
}

Hooks hooksFrom(const Context& ctx) {
  const Hooks* h = ctx.Value(kHooksKey);
  return h ? *h : Hooks();
}

// --- the gate ---------------------------------------------------------------------

bool Gate::Lock(const Context& ctx, bool shared) {
  {
    MutexLock g(mu_);
    if (ctx.Done()) return false;
    if (shared && !writer_ && writersWaiting_ == 0) {
      readers_++;
      return true;
    }
    if (!shared && !writer_ && readers_ == 0) {
      writer_ = true;
      return true;
    }
  }
  // Wakes the waits below when the context ends. It is registered without holding mu_, which the
  // callback takes itself, and declared before the lock below so that mu_ is released before the
  // registration goes away.
  Registration reg = ctx.OnDone([this] {
    MutexLock g(mu_);
    cv_.NotifyAll();
  });
  MutexLock g(mu_);
  if (shared) {
    // Waiting writers go first, so a stream of reads cannot starve them.
    while ((writer_ || writersWaiting_ > 0) && !ctx.Done()) cv_.Wait(mu_);
    if (ctx.Done()) return false;
    readers_++;
    return true;
  }
  // From here on new readers hold back, so the readers still inside drain and the writer gets its
  // turn.
  writersWaiting_++;
  while ((writer_ || readers_ > 0) && !ctx.Done()) cv_.Wait(mu_);
  writersWaiting_--;
  if (ctx.Done()) {
    // Readers may be asleep only because this writer was waiting; without the wake-up they could
    // stay asleep after it gave up.
    cv_.NotifyAll();
    return false;
  }
  writer_ = true;
  return true;
}

void Gate::Unlock(bool shared) {
  MutexLock g(mu_);
  if (shared) {
    readers_--;
  } else {
    writer_ = false;
  }
  cv_.NotifyAll();
}

// --- the runtime ------------------------------------------------------------------

Runtime::Runtime(Limits limits)
    : limits_(limits), pool_(WorkerPool::Shared()), tools_(std::make_shared<const Catalog>()) {}

Runtime::~Runtime() = default;

void Runtime::UpdateTools(std::vector<Tool> list) {
  auto next = std::make_shared<const Catalog>(std::move(list));
  WriterLock g(catalogMu);
  tools_ = std::move(next);
}

std::vector<Tool> Runtime::Tools() const {
  ReaderLock g(catalogMu);
  return *tools_;
}

// A context that already carries a catalog is kept as it is, so a run started from within another
// sees the same tools.
Context Runtime::snapshot(const Context& ctx) const {
  if (ctx.Value(kCatalogKey)) return ctx;
  std::shared_ptr<const Catalog> cur;
  {
    ReaderLock g(catalogMu);
    cur = tools_;
  }
  return WithValue(ctx, kCatalogKey, std::move(cur));
}

std::shared_ptr<const Catalog> Runtime::toolsFor(const Context& ctx) const {
  if (const auto* c = ctx.Value(kCatalogKey)) return *c;
  ReaderLock g(catalogMu);
  return tools_;
}

// The two store locks are taken one after the other, never together, so two runtimes copying from
// each other cannot deadlock.
void Runtime::CopyStateFrom(Runtime& other) {
  if (&other == this) return;
  std::map<std::string, std::string> copy;
  {
    MutexLock g(other.storeMu);
    copy = other.stored;
  }
  MutexLock g(storeMu);
  stored.swap(copy);
}

Error Runtime::put(const std::string& key, std::string_view value) {
  if (key.empty() || key.size() > kMaxStoreKey) {
    return Error::New("store key must contain 1 to 256 bytes");
  }
  if (value.size() > kMaxStoreValue) return Error::New("store value exceeds 1 MiB");
  if (json::Validate(value)) return Error::New("store requires a JSON-serializable value");
  MutexLock g(storeMu);
  // The old value under the same key is left out of the sum: replacing 1 MiB with 10 bytes counts
  // only the 10.
  size_t total = key.size() + value.size();
  for (const auto& [k, v] : stored) {
    if (k != key) total += k.size() + v.size();
  }
  if (total > kMaxStoreTotal) return Error::New("session store exceeds 8 MiB");
  // A store with 256 keys still accepts new values for the keys it has.
  if (!stored.count(key) && stored.size() >= kMaxStoreKeys) {
    return Error::New("session store exceeds 256 keys");
  }
  stored[key] = std::string(value);
  return Error();
}

std::optional<std::string> Runtime::get(const std::string& key) {
  MutexLock g(storeMu);
  auto it = stored.find(key);
  if (it == stored.end()) return std::nullopt;
  return it->second;
}

// Returns 0 when the figure cannot be read. The second field of statm counts resident pages, so
// 2560 pages of 4096 bytes give 10485760.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace norvel::codemode
