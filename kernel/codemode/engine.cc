#define NORVEL_JSC_UNREDIRECTED
#include "codemode/engine.h"

#include <dlfcn.h>

#include <string>

#include "base/lazy_library.h"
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

Error bind(void* h, const std::string& file) {
  jsc::Api table;
  std::string missing;
#define NORVEL_JSC_FIND(name)                                                  \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(h, #name));       \
  if (!table.name) missing += std::string(missing.empty() ? "" : ", ") + #name;
  NORVEL_JSC_ENTRIES(NORVEL_JSC_FIND)
#undef NORVEL_JSC_FIND
  if (!missing.empty()) return Error::New(file + " lacks " + missing);
  jsc::api = table;
  return Error();
}

LazyLibrary& library() {
  static LazyLibrary* l = new LazyLibrary(NORVEL_JSC_LIBRARY, bind);
  return *l;
}

}  // namespace

Error LoadEngine() {
  if (Error e = library().Load()) return i18n::E("脚本引擎无法载入：{error}", {"error", e.Message()});
  return Error();
}

bool EngineLoaded() { return library().Loaded(); }

void SetEngineHooks(EngineHooks hooks) {
  library().SetHooks({std::move(hooks.library), std::move(hooks.entered), std::move(hooks.loading)});
}

int EngineLoads() { return library().Loads(); }

}  // namespace norvel::codemode
