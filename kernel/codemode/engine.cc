#define NORVEL_JSC_UNREDIRECTED
#include "codemode/engine.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "base/mutex.h"
#include "codemode/jsc.h"
#include "i18n/i18n.h"

#ifndef NORVEL_JSC_LIBRARY
#error "NORVEL_JSC_LIBRARY names the engine's shared library"
#endif

namespace norvel::codemode {

namespace jsc {
Api api;
}  // namespace jsc

namespace {

struct Loader {
  Mutex mu;  // held through a load
  std::atomic<bool> loaded{false};
  int loads GUARDED_BY(mu) = 0;
  Mutex hooksMu;
  EngineHooks hooks GUARDED_BY(hooksMu);
};

Loader& loader() {
  static Loader* l = new Loader();
  return *l;
}

// By absolute path only: a search path (LD_LIBRARY_PATH, say) is the
// environment's to set, and the kernel holds keys.
Error open(const std::string& file) {
  if (file.empty() || file[0] != '/') return Error::New("no absolute path for " + file);
  dlerror();
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Error::New(why ? why : "dlopen " + file + " failed");
  }
  jsc::Api table;
  std::string missing;
#define NORVEL_JSC_FIND(name)                                                  \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(h, #name));       \
  if (!table.name) missing += std::string(missing.empty() ? "" : ", ") + #name;
  NORVEL_JSC_ENTRIES(NORVEL_JSC_FIND)
#undef NORVEL_JSC_FIND
  if (!missing.empty()) {
    dlclose(h);
    return Error::New(file + " lacks " + missing);
  }
  // The handle stays open for the life of the process.
  jsc::api = table;
  return Error();
}

}  // namespace

Error LoadEngine() {
  Loader& l = loader();
  if (l.loaded.load(std::memory_order_acquire)) return Error();
  EngineHooks hooks;
  {
    MutexLock g(l.hooksMu);
    hooks = l.hooks;
  }
  if (hooks.entered) hooks.entered();
  MutexLock g(l.mu);
  if (l.loaded.load(std::memory_order_relaxed)) return Error();
  if (hooks.loading) hooks.loading();
  std::string file = hooks.library.empty() ? std::string(NORVEL_JSC_LIBRARY) : hooks.library;
  if (Error e = open(file)) return i18n::E("脚本引擎无法载入：{error}", {"error", e.Message()});
  l.loads++;
  l.loaded.store(true, std::memory_order_release);
  return Error();
}

bool EngineLoaded() { return loader().loaded.load(std::memory_order_acquire); }

void SetEngineHooks(EngineHooks hooks) {
  Loader& l = loader();
  MutexLock g(l.hooksMu);
  l.hooks = std::move(hooks);
}

int EngineLoads() {
  Loader& l = loader();
  MutexLock g(l.mu);
  return l.loads;
}

}  // namespace norvel::codemode
